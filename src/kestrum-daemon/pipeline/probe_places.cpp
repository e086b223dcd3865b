#include "kestrum-daemon/pipeline/probe_places.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/pipeline/pch_source.hpp"
#include "kestrum-depgraph/shadow.hpp"
#include "kestrum-depgraph/source_text.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace hi = kestrum_depgraph::has_include;
namespace shadow = kestrum_depgraph::shadow;

// The whole file when it is a regular one (a FIFO would block the read).
std::optional<std::string> read_regular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = kestrum_depgraph::source_text::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether files are there, for one compile's places: most shadowing candidates of the compiler's
// own headers lie below directories the user's do not have (a `bits/` beside the source), and a
// path whose directory cannot be looked up cannot be found either, whatever the file system. So
// each directory is stat'ed once, and a path below one that is not there costs nothing more.
class PlaceLookups {
public:
  bool file_exists(const std::string& path) {
    const auto parent = kestrum_core::path_util::parent(path);
    if (parent && !parent->empty() && !directory_present(*parent)) return false;
    return probe_file_exists(path);
  }

  bool directory_present(std::string_view dir) {
    if (auto it = dirs_.find(absl::string_view(dir.data(), dir.size())); it != dirs_.end())
      return it->second;
    const bool present = is_directory(std::string(dir));
    dirs_.emplace(std::string(dir), present);
    return present;
  }

  // `nearest_existing_dir` through the same answers.
  std::string nearest_existing_dir(const std::string& path) {
    std::string_view at = path;
    for (;;) {
      const auto parent = kestrum_core::path_util::parent(at);
      if (!parent || parent->empty()) return "/";
      if (directory_present(*parent)) return std::string(*parent);
      at = *parent;
    }
  }

private:
  absl::flat_hash_map<std::string, bool> dirs_;
};

} // namespace

bool probe_file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string nearest_existing_dir(const std::string& path) {
  std::string_view at = path;
  for (;;) {
    const auto parent = kestrum_core::path_util::parent(at);
    if (!parent || parent->empty()) return "/";
    if (is_directory(std::string(*parent))) return std::string(*parent);
    at = *parent;
  }
}

std::shared_ptr<const hi::ProbeScan> ProbeOperands::of(const std::string& path,
                                                       const kestrum_hash::ContentHash* hashed) {
  if (hashed) {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(*hashed); it != known_.end()) return it->second;
  }
  const std::optional<std::string> bytes = read_regular(path);
  if (!bytes) {
    hi::ProbeScan unread;
    unread.unresolvable = fmt::format("{} could not be read for its header probes", path);
    return std::make_shared<const hi::ProbeScan>(std::move(unread));
  }
  auto scan = std::make_shared<const hi::ProbeScan>(hi::scan_probes(*bytes));
  const kestrum_hash::ContentHash read = kestrum_hash::hash_bytes(*bytes);
  std::lock_guard lock(mutex_);
  if (known_.size() >= kCapacity) known_.clear();
  known_.insert_or_assign(read, scan);
  return scan;
}

std::size_t ProbeOperands::size() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

ProbeOperands& probe_operands() {
  static ProbeOperands table;
  return table;
}

ProbesSeen look_at_places(std::span<const NormalizedPath> files,
                          const kestrum_depgraph::graph::CurrentHashes& hashes,
                          const kestrum_depgraph::context::CompileContext& context,
                          std::span<const NormalizedPath> includes) {
  ProbesSeen seen;
  PlaceLookups places;
  const auto exists = [&places](const std::string& path) { return places.file_exists(path); };
  auto& records = seen.observed.probes;
  auto& dirs = seen.observed.probe_dirs;
  for (const NormalizedPath& f : files) {
    // A precompiled header was hashed as its header source: its own bytes are read.
    const auto hashed = hashes.find(f);
    const bool known = hashed != hashes.end() && !is_precompiled_header(f.path());
    const auto scan = probe_operands().of(f.path(), known ? &hashed->second : nullptr);
    if (scan->unresolvable) {
      seen.unresolvable = fmt::format("{}: {}", f.path(), *scan->unresolvable);
      return seen;
    }
    for (const hi::ProbeOperand& op : scan->operands) {
      for (hi::ProbeRecord& r : hi::resolve_probe(op, f, context, exists)) {
        if (std::find(records.begin(), records.end(), r) != records.end()) continue;
        NormalizedPath dir(places.nearest_existing_dir(r.path.path()));
        seen.places.push_back({dir});
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
        records.push_back(std::move(r));
      }
    }
  }
  const shadow::SearchList list = shadow::SearchList::of(context);
  const std::vector<std::uint32_t> supplied = shadow::supplying_dirs(list, includes);
  for (std::string& candidate : shadow::candidates(list, includes, supplied))
    if (places.file_exists(candidate)) seen.observed.shadow_present.push_back(std::move(candidate));
  // Where a shadowing or a precompiled header would appear is watched as a probe's place is: in
  // the directory it would lie in, or the nearest existing one above.
  for (const std::string& parent :
       shadow::place_parents(list, includes, supplied, context.force_includes)) {
    NormalizedPath dir(places.directory_present(parent) ? parent
                                                        : places.nearest_existing_dir(parent));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return seen;
}

void verify_context_places(kestrum_depgraph::graph::DepGraph& graph,
                           const kestrum_hash::ContentHash& key) {
  graph.verify_shadowing(key, probe_file_exists, nearest_existing_dir);
}

} // namespace kestrum_daemon::pipeline
