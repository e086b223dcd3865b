/*
 * Measures the artifacts directory in one scan, adding each entry's size to a group under its key,
 * and then deletes groups, oldest first, until enough is freed. On a first run, leftovers of ended
 * processes are set apart during the scan and deleted even when the budget is met. The keys of
 * deleted groups are removed from the map here and also returned, so that the caller can deal with
 * their index records.
 */
#include "kestrum-daemon/artifacts/disk_eviction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for_each.h>

#include "kestrum-daemon/artifacts/payload_files.hpp"
#include "platform/process_alive.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::artifacts {

namespace {

namespace fs = std::filesystem;
using kestrum_core::NormalizedPath;
using Clock = std::chrono::system_clock;

// `newest` starts at the clock's epoch, so a group with no readable file sorts before groups with
// ordinary file times.
struct Group {
  std::string key;
  std::uint64_t size = 0;
  Clock::time_point newest{};
  std::vector<NormalizedPath> files;
};

// Length and modification time, following symbolic links; none when unreadable.
std::optional<struct stat> stat_entry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Clock::time_point mtime_of(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A name without a process id in it is not a temporary at all, and one whose process still runs
// may be in the middle of a write.
bool stale_temporary(std::string_view name) {
  const std::optional<std::uint32_t> pid = artifacts::temporary_payload_pid(name);
  return pid && !platform::is_process_alive(*pid);
}

// Results of `unlink` are ignored: a file that is already gone or cannot be removed does not stop
// the others.
void delete_all(const std::vector<NormalizedPath>& files) {
  tbb::parallel_for_each(files.begin(), files.end(),
                         [](const NormalizedPath& p) { ::unlink(p.path().c_str()); });
}

} // namespace

// For example 1000 gives 900, and 15 gives 13, from 13.5.
std::uint64_t ninety_percent(std::uint64_t budget) {
  return static_cast<std::uint64_t>(static_cast<double>(budget) * 0.9);
}

std::optional<std::string> disk_group_key(std::string_view name) {
  constexpr std::string_view kMeta = ".meta";
  // Tested before the underscore, so "a_1.meta" gives "a_1" and not "a", while "a_b_0" gives
  // "a_b".
  if (name.ends_with(kMeta)) return std::string(name.substr(0, name.size() - kMeta.size()));
  const std::size_t underscore = name.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, underscore));
}

DiskCollected evict_disk_artifacts(const NormalizedPath& dir, artifacts::ArtifactMap& map,
                                   std::uint64_t budget, DiskRun run) {
  DiskCollected out;
  std::error_code ec;
  fs::directory_iterator it(dir.fs_path(), ec);
  if (ec) return out;

  absl::flat_hash_map<std::string, Group> groups;
  std::vector<NormalizedPath> temporaries;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!platform::is_valid_utf8(name)) continue;
    NormalizedPath path(it->path());
    // Other temporaries go on to be grouped: the last underscore stands before the output index,
    // so they count towards their artifact's size.
    if (run == DiskRun::First && stale_temporary(name)) {
      temporaries.push_back(std::move(path));
      continue;
    }
    std::optional<std::string> key = disk_group_key(name);
    if (!key) continue;
    const std::optional<struct stat> st = stat_entry(path.path());
    // An entry that cannot be measured counts as 0 bytes but still joins its group, and is deleted
    // with it.
    const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    auto [slot, fresh] = groups.try_emplace(*key);
    Group& g = slot->second;
    if (fresh) g.key = *key;
    g.size += size;
    if (const std::optional<struct stat> again = stat_entry(path.path()))
      g.newest = std::max(g.newest, mtime_of(*again));
    g.files.push_back(std::move(path));
    total += size;
  }
  delete_all(temporaries);
  out.temporaries_removed = temporaries.size();
  if (total <= budget) return out;

  // With a budget of 1000 and a total of 1200 this is 1200 - 900 = 300. The `min` keeps the
  // unsigned subtraction from wrapping.
  std::uint64_t to_free = total - std::min(total, ninety_percent(budget));
  std::vector<Group*> order;
  order.reserve(groups.size());
  // The pointers stay valid because nothing is added to `groups` from here on.
  for (auto& [key, g] : groups) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(),
                   [](const Group* a, const Group* b) { return a->newest < b->newest; });
  std::vector<NormalizedPath> doomed;
  // Whole groups go, so more than asked may be freed: 300 to free with groups of 200 and 250
  // leaves 100 after the first and 0 after the second, 450 bytes in all.
  for (Group* g : order) {
    if (to_free == 0) break;
    out.freed_bytes += g->size;
    to_free = to_free > g->size ? to_free - g->size : 0;
    ++out.artifacts_removed;
    out.removed_keys.push_back(g->key);
    doomed.insert(doomed.end(), g->files.begin(), g->files.end());
  }
  delete_all(doomed);
  for (const std::string& key : out.removed_keys) map.remove(key);
  return out;
}

} // namespace kestrum_daemon::artifacts
