// The table of inotify watches behind `FileEventSource`: which watch id reports which watched
// directories, which directories were lost (deleted, moved away, unmounted), the guard watches on
// their nearest existing ancestors that tell when they come back, and the ancestor watches that
// tell when a directory above a watched one is moved, taking the watched one along silently.
// Not thread-safe: the owning source holds its mutex around every call, so a watch is in the
// table before any record for it can be looked up.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_events.hpp"
#include "platform/io_error.hpp"

namespace platform {

// A kernel watch: the watched directories it reports (several only when bind mounts give two
// canonical paths one directory), the lost directories waiting below it, and the paths it stands
// on as an ancestor of watched or guarding directories (a move of it moves everything below).
struct InotifyWatch {
  std::vector<std::string> roots;
  std::vector<std::string> guards;
  std::vector<std::string> ancestors;
};

class InotifyWatches {
public:
  explicit InotifyWatches(int inotify_fd)
      : fd_(inotify_fd), armed_(std::make_shared<ArmedDirectories>()) {}

  // Arms a watched directory (canonical path) and guards the directories above it. A directory
  // that had been lost is re-armed as when it reappears: its entries are reported as created into
  // `out`. A directory already armed is checked against the kernel: when its path, or the path of
  // a directory above it, now names another directory (moved or covered by a mount without an
  // event having arrived), that is a move: a rescan, and everything below is armed again.
  std::expected<void, IoError> add_root(const std::string& root,
                                        std::vector<FileNotification>& out);

  const InotifyWatch* find(int wd) const;

  // The watch is gone or no longer at its path (deleted, moved away, unmounted): its directories
  // are lost and re-armed as soon as they exist again; its guards move up to a live ancestor.
  // Watched directories anywhere below its paths stood on directories that went with it: they
  // are lost too and re-armed by path, and a move of a watched directory (its own or one above
  // it) sends a rescan. `dropped` tells whether the kernel already dropped the watch (IN_IGNORED)
  // or it is still armed on a directory that moved away (then it is removed here).
  enum class Dropped { ByKernel, StillArmed };
  void lose(int wd, Dropped dropped, std::vector<FileNotification>& out);

  // The entry `name` was deleted from, or renamed over in, the directory of watch `wd`: when a
  // watched or ancestor path runs through it and no longer names the directory armed for it (a
  // directory held open somewhere gets no record of its own deletion; a link retargeted gets
  // none at all), that watch is lost and its path armed again as when it reappears.
  // A link is no directory of its own: the path moved (a rescan). `mask` is the record's.
  void on_entry_unlinked(int wd, const std::string& name, std::uint32_t mask,
                         std::vector<FileNotification>& out);

  // Whether a directory guarded by watch `wd` has a path component named `name`.
  bool guards_through(int wd, const std::string& name) const;

  // A directory appeared in the directory of watch `wd`: lost directories guarded there may
  // exist again.
  void on_directory_appeared(int wd, std::vector<FileNotification>& out);

  // The kernel queue overflowed: the records that told of lost watches (IN_IGNORED, a move) may
  // be among those dropped. Every ancestor and watched directory is looked up again and re-armed
  // where its watch is gone or now stands on another directory; every lost one is guarded anew.
  void revalidate(std::vector<FileNotification>& out);

  bool is_lost(const std::string& root) const { return lost_.contains(root); }
  // Mirrors the armed watched directories for readers outside the source's lock.
  const std::shared_ptr<ArmedDirectories>& armed() const { return armed_; }

private:
  // What forgetting a watch left to do: the directories to arm again, and whether a watched one
  // was moved (then a rescan is due).
  struct Forgotten {
    std::vector<std::string> rearm;
    bool moved = false;
  };
  Forgotten forget(int wd, Dropped dropped);
  void detach_below(const std::vector<std::string>& places, Forgotten& f);
  void rearm_all(const std::vector<std::string>& roots, std::vector<FileNotification>& out);
  // Checks that `path` still names the directory of watch `recorded`; when it does not, forgets
  // that watch and arms again what stood on it. Returns whether it did.
  enum class Notice { Rescan, Quiet };
  bool replaced(const std::string& path, int recorded, std::uint32_t mask, Notice notice,
                std::vector<FileNotification>& out);
  void rearm(const std::string& root, std::vector<FileNotification>& out);
  void attach_root(int wd, const std::string& root);
  void guard_ancestors(std::string from);
  void add_ancestor(const std::string& path, int wd);
  void release_if_unused(int wd);
  void drop_guard(const std::string& root);
  // Every change of `root_wd_` goes through these two, so `armed_` stays its mirror.
  void set_armed(const std::string& root, int wd);
  void set_disarmed(const std::string& root);

  int fd_;
  std::unordered_map<int, InotifyWatch> by_wd_;
  std::unordered_map<std::string, int> root_wd_; // armed watched directories
  std::map<std::string, int> ancestor_wd_;       // guarded ancestors, parents before children
  std::set<std::string> lost_;                   // watched directories not armed now
  std::shared_ptr<ArmedDirectories> armed_;
};

// The events every watched directory is armed with: never reads or opens, which compilers do
// constantly and which would flood the queue.
std::uint32_t inotify_root_mask();

// Texts of kernel failures, naming the limit when one was hit.
IoError inotify_init_error(int err);
IoError inotify_watch_error(int err);

} // namespace platform
