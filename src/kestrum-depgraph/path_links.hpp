// Symbolic links on the way to a compile's inputs. A file the compiler opened is recorded under
// the path it searched, together with every link met on that path (its own target text) and the
// file the links led to: retargeting a link changes what the compiler reads although no file it
// read before changed, so the links are inputs too.
// Thread-safety: values and plain functions on any thread; a `LinkWalker` belongs to one thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path.hpp"

namespace kestrum_depgraph::path_links {

using kestrum_core::NormalizedPath;

// A symbolic link met on the way to an input and its target text; or, with an empty target (no
// link has one), a directory that a ".." stepped out of, which must stay a directory that is no
// link. The path is physical: every directory above the entry is resolved, so the watcher
// reports a change of the entry under this spelling.
struct PathLink {
  NormalizedPath path;
  std::string target;

  friend bool operator==(const PathLink&, const PathLink&) = default;
};

// An input whose recorded path goes through links, and the file the links led to when recorded.
struct LinkedFile {
  NormalizedPath recorded;
  NormalizedPath resolved;

  friend bool operator==(const LinkedFile&, const LinkedFile&) = default;
};

struct PathLinks {
  std::vector<PathLink> links;   // each once, in the order met
  std::vector<LinkedFile> files; // each once

  bool empty() const { return links.empty() && files.empty(); }
  // The file `recorded` led to, when it went through links.
  const NormalizedPath* resolved_of(const NormalizedPath& recorded) const;
  friend bool operator==(const PathLinks&, const PathLinks&) = default;
};

// What the walk's lstat(2) said of each file it resolved to, under its physical path: the file
// itself (the walk follows every link), looked at once after the compiler closed it, so whoever
// tracks or hashes it next need not stat it again.
using EntryStats = absl::flat_hash_map<NormalizedPath, struct stat>;

// Records the paths of one dependency list, resolving each directory once.
class LinkWalker {
public:
  // The path to record for `path`, which names a file the compiler opened: the path itself,
  // lexically normalised; or, when it holds "..", its resolved form (".." after a link leaves
  // the link's target, not the directory holding the link). The links met resolving it join
  // `links()`. A relative path, or one that cannot be resolved, is taken lexically.
  NormalizedPath record(std::string_view path);
  // Everything recorded so far; the walker starts afresh.
  PathLinks take();
  // The stat data of the files resolved since the last call.
  EntryStats take_stats() { return std::exchange(stats_, {}); }

private:
  struct Dir {
    std::optional<std::string> resolved;
    std::vector<PathLink> met;
  };
  absl::flat_hash_map<std::string, Dir> dirs_;
  PathLinks out_;
  absl::flat_hash_set<NormalizedPath> seen_links_, seen_files_;
  EntryStats stats_;
};

// Whether every link still has its target text and every directory entry without a target is
// still no link (one lstat each, one readlink per link).
bool links_hold(std::span<const PathLink> links);

// The link records as a flat list of texts, two per record (path, target), and back; none when
// the list is malformed. The snapshot stores them so.
std::vector<std::string> link_texts(std::span<const PathLink> links);
std::vector<std::string> file_texts(std::span<const LinkedFile> files);
std::optional<PathLinks> from_texts(std::span<const std::string> links,
                                    std::span<const std::string> files);

} // namespace kestrum_depgraph::path_links
