// File-system notifications on inotify: one non-recursive watch per canonical directory, a thread
// of its own that turns kernel records into `FileEvent`s in kernel order and hands each to the
// handler at once, and lost watches (the directory, or one above it, deleted, moved or unmounted)
// re-armed when their path names a directory again.
// `EventQueueProbe` tells any thread, without waiting, whether records are still unread or being
// handed over (so a change made before now may not have reached the handler yet).
// Thread-safety: `watch` and `feed_records` may be called from any thread; the handler runs only
// on the event thread, one notification at a time. Destroying the source stops and joins the
// thread, so the handler is never called afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "platform/io_error.hpp"

namespace platform {

// What happened, in the shape of a general notification facility: a kind, and for a
// modification what kind of modification and, for a name change, which half of a rename.
enum class FileEventKind { Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };
enum class RenameMode { Any, To, From, Both, Other };
// Rescan: the kernel lost events (queue overflow) or a watched directory moved or went away with
// its file system; nothing below the watches can be trusted.
enum class FileEventFlag { None, Rescan };

// A path as the kernel reported it: the watched directory and the entry's name in it (empty for
// the directory itself).
struct EventPath {
  std::string dir;
  std::string name;

  std::string full() const;
  friend bool operator==(const EventPath&, const EventPath&) = default;
};

struct FileEvent {
  FileEventKind kind = FileEventKind::Other;
  ModifyKind modify = ModifyKind::Any;
  RenameMode rename = RenameMode::Any;
  FileEventFlag flag = FileEventFlag::None;
  std::vector<EventPath> paths; // a rename reported with both names: from, then to
};

// An error of the notification machinery itself (reading the kernel queue, re-arming a watch).
struct FileEventError {
  std::string text;
};

using FileNotification = std::expected<FileEvent, FileEventError>;

// The watched directories whose watch is armed right now (canonical paths), published by the
// source for readers on any thread: a path below a directory missing here gets no events. Each
// arming is numbered, so a reader can tell a directory armed all along since some moment from
// one armed (again) after it: `generation` read then, `armed_at` no later than that number.
class ArmedDirectories {
public:
  bool contains(const std::string& dir) const {
    std::shared_lock lock(mu_);
    return dirs_.contains(dir);
  }
  // The number of the arming the directory's watch dates from; none when it is not armed.
  std::optional<std::uint64_t> armed_at(const std::string& dir) const {
    std::shared_lock lock(mu_);
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return std::nullopt;
    return it->second;
  }
  // The number of the last arming so far.
  std::uint64_t generation() const {
    std::shared_lock lock(mu_);
    return armings_;
  }
  void insert(const std::string& dir) {
    std::unique_lock lock(mu_);
    dirs_.insert_or_assign(dir, ++armings_);
  }
  void erase(const std::string& dir) {
    std::unique_lock lock(mu_);
    dirs_.erase(dir);
  }

private:
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<std::string, std::uint64_t> dirs_;
  std::uint64_t armings_ = 0;
};
using FileEventHandler = std::function<void(FileNotification)>;

// What the event thread has not handed to the handler yet. It owns the inotify descriptor, so
// asking stays safe after the source is gone (then records pile up unread and it stops reporting
// drained once one arrives).
// Thread-safety: every member may be called from any thread; the setters are the event thread's
// and the test seam's.
class EventQueueProbe {
public:
  explicit EventQueueProbe(int inotify_fd) : fd_(inotify_fd) {}
  ~EventQueueProbe();
  EventQueueProbe(const EventQueueProbe&) = delete;
  EventQueueProbe& operator=(const EventQueueProbe&) = delete;

  int fd() const { return fd_; }

  // True from the moment the event thread wakes to read until every record it read has been
  // handed to the handler.
  bool in_flight() const { return in_flight_.load(std::memory_order_seq_cst); }
  void set_in_flight(bool on) { in_flight_.store(on, std::memory_order_seq_cst); }

  // Whether the kernel holds no unread record (FIONREAD == 0); a failed query counts as unread.
  bool kernel_queue_empty() const;

  // What other threads gave the event thread and it has not handed to the handler yet: bytes
  // given to `feed_records`, and notifications `watch` found (a directory replaced without a
  // record of its own, such as a mount over it). Counted before they are put where the event
  // thread takes them, uncounted only once the handler had them.
  void add_handed(std::size_t n) { handed_.fetch_add(n, std::memory_order_seq_cst); }
  void handed_done(std::size_t n) { handed_.fetch_sub(n, std::memory_order_seq_cst); }
  bool handed_pending() const { return handed_.load(std::memory_order_seq_cst) != 0; }

  // Waits until every record the kernel had queued when it was called, and every notification
  // handed over by then, has reached the handler (records queued meanwhile may be waited for
  // too); false when `limit` passed first. Unlike `drained` it does not need the queue to be
  // empty at any moment, so a steady stream of events elsewhere does not hold it up.
  bool wait_handled(std::chrono::milliseconds limit) const;
  // The event thread's counts of the bytes it read from the kernel, and of those it handed to
  // the handler (each added once the handler had every record of one read).
  // `begin_read` just before each read of the descriptor, `on_read` just after it (0 for a read
  // that got nothing): a waiter that finds a read begun and not yet counted waits for its count.
  void begin_read() { reads_begun_.fetch_add(1, std::memory_order_seq_cst); }
  void on_read(std::size_t n) {
    read_.fetch_add(n, std::memory_order_seq_cst);
    reads_counted_.fetch_add(1, std::memory_order_seq_cst);
  }
  void on_handled(std::size_t n);

  // Nothing unread and nothing being handed over: every record queued by the kernel, and every
  // notification `watch` found, before the call has reached the handler. The loads are ordered so
  // that a record cannot slip between them: in flight, then the kernel queue, then in flight again.
  // A record read before the kernel queue was seen empty was read after the flag was raised for
  // that read, and the flag is lowered only after its records were handed over; so the second load
  // sees it raised, or sees it lowered after the handler ran (every store and load here is
  // seq_cst).
  bool drained() const;

private:
  int fd_;
  std::atomic<bool> in_flight_{false};
  std::atomic<std::size_t> handed_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> reads_begun_{0};
  std::atomic<std::uint64_t> reads_counted_{0};
  std::atomic<std::uint64_t> handled_{0};
  mutable std::mutex wait_mu_;
  mutable std::condition_variable handled_cv_;
  mutable std::atomic<int> waiters_{0};
};

class FileEventSource {
public:
  // Creates the inotify instance and starts the event thread. Nothing is watched yet. A failure
  // names the kernel limit when one was hit.
  static std::expected<std::unique_ptr<FileEventSource>, IoError> start(FileEventHandler handler);

  ~FileEventSource();
  FileEventSource(const FileEventSource&) = delete;
  FileEventSource& operator=(const FileEventSource&) = delete;

  // Watches the directory's direct entries and the directory itself; returns its canonical path.
  // The directories above it are watched for moves: moving one takes the watched directory along,
  // which counts as a move of the watched directory itself (a rescan; the path is armed again
  // whenever it names a directory), and so does a link on the way to it being replaced. Watching a
  // directory already watched changes nothing unless its path, or that of a directory above it, now
  // names another directory (a move whose record has not been read yet, a mount over it): then that
  // is the same move.
  std::expected<std::string, IoError> watch(const std::string& dir);

  // Test seam: raw inotify records (the kernel's `struct inotify_event` layout, each followed by
  // its padded name) decoded on the event thread exactly like records read from the kernel, in
  // order with them. A record for a watch id nobody holds is dropped, as the kernel's are.
  void feed_records(std::span<const std::byte> records);

  // The directories armed now; the handle outlives the source.
  std::shared_ptr<const ArmedDirectories> armed() const;

  // Whether records are unread or in flight; the handle outlives the source.
  std::shared_ptr<const EventQueueProbe> probe() const;

  struct State;

private:
  explicit FileEventSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Encodes one record in the kernel's layout (for `feed_records`).
std::vector<std::byte> encode_inotify_record(int wd, std::uint32_t mask, std::uint32_t cookie,
                                             std::string_view name);

} // namespace platform
