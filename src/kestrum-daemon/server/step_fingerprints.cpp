#include "kestrum-daemon/server/step_fingerprints.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::server {

using kestrum_core::NormalizedPath;
using kestrum_fingerprint::FileLook;
using kestrum_fingerprint::look_at;
using kestrum_fingerprint::record_after;
using kestrum_fingerprint::record_file;

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::fingerprint";

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

NormalizedPath canonical_or_given(const std::string& path) {
  auto real = real_path(path);
  return NormalizedPath(real ? *real : path);
}

FingerprintCheckResult run(std::string reason, std::vector<std::string> changed = {}) {
  return FingerprintCheckResult{"run", std::move(reason), std::move(changed)};
}

std::string join_under(const NormalizedPath& root, const std::string& rel) {
  return root.path().ends_with('/') ? root.path() + rel : root.path() + "/" + rel;
}

// The part of `p` below `root`, when `p` lies strictly below it.
std::optional<std::string_view> part_below(const NormalizedPath& root, const NormalizedPath& p) {
  const std::string_view r = root.path();
  const std::string_view path = p.path();
  const std::size_t skip = r.ends_with('/') ? r.size() : r.size() + 1;
  if (path.size() <= skip || !path.starts_with(r) || path[skip - 1] != '/') return std::nullopt;
  return path.substr(skip);
}

// The path below `root` as "/"-separated text, when `p` lies strictly below it. A backslash is
// an ordinary file-name character here and stays as it is.
std::optional<std::string> relative_below(const NormalizedPath& root, const NormalizedPath& p) {
  if (auto part = part_below(root, p)) return platform::utf8_lossy(*part);
  return std::nullopt;
}

// A re-verification that keeps finding its watch changed under it gives up looking afresh.
constexpr int kVerifyAttempts = 4;

// Records a change found by a check: the watch is dirty, and a run decided before it can no
// longer clear it. The watch becomes pending either way.
void mark_changed(WatchState& w, const std::set<std::string>& changed) {
  if (!changed.empty()) {
    w.generation += 1;
    w.dirty = true;
    w.dirty_files.insert(changed.begin(), changed.end());
  }
  w.state = WatchStatus::Pending;
  w.pending_generation = w.generation;
}

std::expected<std::vector<kestrum_fingerprint::ScanEntry>, kestrum_fingerprint::FingerprintError>
scan(const NormalizedPath& root, const FingerprintQuery& q) {
  if (!q.include_globs.empty())
    return kestrum_fingerprint::walk_files_glob(root.path(), q.include_globs, q.exclude);
  return kestrum_fingerprint::walk_files(root.path(), q.extensions, q.exclude);
}

bool is_absolute(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

// The stat shows something other than a regular file (a directory, a named pipe, a socket, a
// device): never read, and never an input.
bool is_no_file(const FileLook& look) {
  return look.stat && !S_ISREG(look.stat->mode);
}

FingerprintCheckResult scan_failed(const kestrum_fingerprint::FingerprintError& e) {
  const std::string text = e.message();
  platform::log::warn(kTarget, fmt::format("fingerprint scan failed: {}", text));
  return run("scan error: " + text);
}

} // namespace

std::string FingerprintRequestError::message() const {
  switch (kind) {
  case Kind::RelativeRoot:
    return fmt::format("fingerprint root must be an absolute path: {}", platform::utf8_lossy(path));
  case Kind::RelativeCacheFile:
    return fmt::format("fingerprint cache file must be an absolute path: {}",
                       platform::utf8_lossy(path));
  }
  return {};
}

std::optional<FingerprintRequestError>
FingerprintManager::refuse_relative(std::string_view root, std::string_view cache_file) {
  using Kind = FingerprintRequestError::Kind;
  if (!is_absolute(root)) return FingerprintRequestError{Kind::RelativeRoot, std::string(root)};
  if (!is_absolute(cache_file))
    return FingerprintRequestError{Kind::RelativeCacheFile, std::string(cache_file)};
  return std::nullopt;
}

NormalizedPath FingerprintManager::canonical_watch_path(std::string_view path) {
  const std::string text(path);
  if (auto real = real_path(text)) return NormalizedPath(*real);
  const auto slash = text.rfind('/');
  if (slash != std::string::npos) {
    const std::string parent = slash == 0 ? "/" : text.substr(0, slash);
    if (auto real = real_path(parent)) return NormalizedPath(*real).join(text.substr(slash + 1));
  }
  return NormalizedPath(text);
}

// A watch's records as a re-verification copies them out of the map.
struct FingerprintManager::Snapshot {
  bool dirty = false;
  NormalizedPath root;
  std::map<std::string, FileFingerprint> files;
  std::uint64_t revision = 0;
};

// What a re-verification found, to be written back onto the records it looked at.
struct FingerprintManager::Findings {
  std::set<std::string> changed;
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, FileFingerprint>> records; // new content or new stamps
};

FingerprintManager::Snapshot FingerprintManager::snapshot_of(const WatchState& w) {
  return Snapshot{w.dirty, w.root, w.files, w.revision};
}

std::expected<FingerprintCheckResult, FingerprintRequestError>
FingerprintManager::check(const FingerprintQuery& q) {
  if (auto refused = refuse_relative(q.root, q.cache_file)) return std::unexpected(*refused);
  const WatchKey key{canonical_or_given(q.root), canonical_watch_path(q.cache_file)};

  struct Seen {
    WatchStatus state;
    bool dirty;
    std::uint64_t generation;
    std::vector<std::string> dirty_files;
  };
  const auto seen = watches_.read(key, [](const WatchState& w) {
    return Seen{w.state, w.dirty, w.generation, {w.dirty_files.begin(), w.dirty_files.end()}};
  });
  if (!seen) return initial_scan(key, q);

  auto start_run = [&] {
    watches_.write(key, [&](WatchState& w) {
      w.state = WatchStatus::Pending;
      w.pending_generation = seen->generation;
    });
  };
  if (seen->dirty) {
    start_run();
    KESTRUM_DEBUG(kTarget, "fingerprint check: run (dirty)");
    return run("content changed", seen->dirty_files);
  }
  switch (seen->state) {
  case WatchStatus::Success:
    if (auto verdict = reverify(key, q)) return *verdict;
    return initial_scan(key, q); // the watch went away meanwhile
  case WatchStatus::Failure:
    start_run();
    KESTRUM_DEBUG(kTarget, "fingerprint check: run (previous failure)");
    return run("previous failure");
  case WatchStatus::Pending:
    break;
  }
  KESTRUM_DEBUG(kTarget, "fingerprint check: run (pending)");
  return run("pending");
}

FingerprintCheckResult FingerprintManager::initial_scan(const WatchKey& key,
                                                        const FingerprintQuery& q) {
  KESTRUM_DEBUG(kTarget, fmt::format("fingerprint check: initial scan for {}", key.root));
  auto listed = scan(key.root, q);
  if (!listed) return scan_failed(listed.error());
  WatchState w;
  w.cache_type = q.cache_type;
  w.root = key.root;
  for (const auto& e : *listed) w.files.emplace(e.rel, record_file(env_, e.path.path()));
  w.revision = next_revision();
  // The watch first, then the index: an `invalidate` in between then either removes both or
  // leaves both, never an unindexed watch.
  watches_.insert(key, std::move(w));
  index_root(key.cache_file, key.root);
  return run("no cache file");
}

FingerprintManager::Findings
FingerprintManager::verify(const Snapshot& snap,
                           std::span<const kestrum_fingerprint::ScanEntry> listed) {
  Findings found;
  for (const auto& [rel, recorded] : snap.files) {
    const std::string path = join_under(snap.root, rel);
    const FileLook look = look_at(env_, path);
    if (kestrum_fingerprint::is_gone(look) || is_no_file(look)) {
      // Gone, or no regular file any more: a change once, and no longer an input.
      found.changed.insert(rel);
      found.gone.push_back(rel);
      continue;
    }
    if (kestrum_fingerprint::proves_unchanged(recorded, look)) continue;
    FileFingerprint now = record_after(env_, path, look);
    if (now.hash_hex.empty() || !look.stat) {
      found.changed.insert(rel); // the record stays as it was
      continue;
    }
    if (now.hash_hex != recorded.hash_hex) found.changed.insert(rel);
    found.records.emplace_back(rel, std::move(now));
  }
  for (const auto& e : listed) {
    if (snap.files.contains(e.rel)) continue;
    found.records.emplace_back(e.rel, record_file(env_, e.path.path()));
    found.changed.insert(e.rel);
  }
  return found;
}

std::optional<FingerprintCheckResult> FingerprintManager::reverify(const WatchKey& key,
                                                                   const FingerprintQuery& q) {
  // Watches are per directory, so a file added deep below the root may never have been
  // reported: list the tree again (nothing is hashed for the listing).
  auto listed = scan(key.root, q);
  if (!listed) {
    const bool present = watches_.write(key, [&](WatchState& w) {
      w.state = WatchStatus::Pending;
      w.pending_generation = w.generation;
    });
    if (!present) return std::nullopt;
    return scan_failed(listed.error());
  }

  enum class Outcome { Skip, Run, Retry };
  std::set<std::string> changed;
  for (int attempt = 1;; ++attempt) {
    const auto snap = watches_.read(key, snapshot_of);
    if (!snap) return std::nullopt;
    Findings found = snap->dirty ? Findings{} : verify(*snap, *listed);
    changed = std::move(found.changed);
    const auto outcome = watches_.write(key, [&](WatchState& w) {
      if (w.dirty) {
        // A batch marked the watch after this check first read it. Its records may already
        // carry the new state, so what this look found may be nothing: the marks decide too.
        changed.insert(w.dirty_files.begin(), w.dirty_files.end());
        mark_changed(w, {});
        return Outcome::Run;
      }
      if (!snap->dirty && w.revision == snap->revision) {
        for (const auto& rel : found.gone) w.files.erase(rel);
        for (auto& [rel, record] : found.records) w.files.insert_or_assign(rel, std::move(record));
        if (!found.gone.empty() || !found.records.empty()) w.revision = next_revision();
        if (changed.empty()) return Outcome::Skip;
        mark_changed(w, changed);
        return Outcome::Run;
      }
      // The records moved under this look (a batch or another check wrote them), or the marks
      // it skipped looking for were cleared. Finding nothing changed in files that were all as
      // recorded still proves them; anything else is looked at again, and when the watch keeps
      // moving, marked without touching the records (at worst one more run).
      if (!snap->dirty && changed.empty()) return Outcome::Skip;
      if (attempt < kVerifyAttempts) return Outcome::Retry;
      mark_changed(w, changed);
      return Outcome::Run;
    });
    if (!outcome) return std::nullopt;
    if (*outcome == Outcome::Retry) continue;
    if (*outcome == Outcome::Skip) {
      KESTRUM_DEBUG(kTarget, "fingerprint check: skip (verified, not dirty)");
      return FingerprintCheckResult{"skip", std::nullopt, {}};
    }
    break;
  }
  KESTRUM_DEBUG(kTarget, "fingerprint check: run (verified, content changed)");
  return run("content changed", {changed.begin(), changed.end()});
}

std::expected<NormalizedPath, FingerprintRequestError>
FingerprintManager::cache_file_key(std::string_view cache_file) {
  if (!is_absolute(cache_file))
    return std::unexpected(FingerprintRequestError{FingerprintRequestError::Kind::RelativeCacheFile,
                                                   std::string(cache_file)});
  return canonical_watch_path(cache_file);
}

void FingerprintManager::index_root(const NormalizedPath& cache_file, const NormalizedPath& root) {
  auto add = [&](std::vector<NormalizedPath>& roots) {
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  };
  // The entry may go between the two calls (an `invalidate`); then try again.
  while (!roots_by_cache_file_.write(cache_file, add)) {
    if (roots_by_cache_file_.try_insert(cache_file, {root})) return;
  }
}

bool FingerprintManager::update_first(const NormalizedPath& cache_file,
                                      const std::function<void(WatchState&)>& f) {
  const auto roots = roots_by_cache_file_.get(cache_file);
  if (!roots) return false;
  for (const auto& root : *roots)
    if (watches_.write(WatchKey{root, cache_file}, f)) return true;
  return false;
}

std::expected<void, FingerprintRequestError>
FingerprintManager::mark_success(std::string_view cache_file) {
  auto target = cache_file_key(cache_file);
  if (!target) return std::unexpected(std::move(target.error()));
  // The inputs are looked at once more: one that no longer matches its record changed while the
  // client ran. Its batch may still be on the way, and an edit undone before that batch is
  // applied would leave the records matching the files again, though the run read the edit.
  std::optional<Snapshot> snap;
  if (const auto roots = roots_by_cache_file_.get(*target))
    for (const auto& root : *roots)
      if ((snap = watches_.read(WatchKey{root, *target}, snapshot_of))) break;
  const Findings seen = snap ? verify(*snap, {}) : Findings{};
  const bool found = update_first(*target, [&](WatchState& w) {
    if (snap && w.revision == snap->revision && (!seen.gone.empty() || !seen.records.empty())) {
      for (const auto& rel : seen.gone) w.files.erase(rel);
      for (const auto& [rel, record] : seen.records) w.files.insert_or_assign(rel, record);
      w.revision = next_revision();
    }
    // Only when no change arrived since the run was decided; otherwise the watch stays dirty
    // and the next check runs again.
    if (w.generation == w.pending_generation && seen.changed.empty()) {
      w.dirty = false;
      w.dirty_files.clear();
    }
    if (!seen.changed.empty()) {
      w.generation += 1;
      w.dirty = true;
      w.dirty_files.insert(seen.changed.begin(), seen.changed.end());
    }
    w.state = WatchStatus::Success;
  });
  if (found) {
    KESTRUM_DEBUG(kTarget, fmt::format("fingerprint mark-success: {}", cache_file));
  } else {
    KESTRUM_DEBUG(kTarget, fmt::format("fingerprint mark-success: no watch for {}", cache_file));
  }
  return {};
}

std::expected<void, FingerprintRequestError>
FingerprintManager::mark_failure(std::string_view cache_file) {
  auto target = cache_file_key(cache_file);
  if (!target) return std::unexpected(std::move(target.error()));
  if (update_first(*target, [](WatchState& w) { w.state = WatchStatus::Failure; }))
    KESTRUM_DEBUG(kTarget, fmt::format("fingerprint mark-failure: {}", cache_file));
  return {};
}

std::expected<void, FingerprintRequestError>
FingerprintManager::invalidate(std::string_view cache_file) {
  auto target = cache_file_key(cache_file);
  if (!target) return std::unexpected(std::move(target.error()));
  // The index first, then the watches: a watch made meanwhile is indexed again by its scan.
  if (auto roots = roots_by_cache_file_.remove(*target))
    for (const auto& root : *roots) watches_.remove(WatchKey{root, *target});
  KESTRUM_DEBUG(kTarget, fmt::format("fingerprint invalidate: {}", cache_file));
  return {};
}

void FingerprintManager::on_batch(std::span<const NormalizedPath> changed,
                                  std::span<const NormalizedPath> removed) {
  if (changed.empty() && removed.empty()) return;

  // Each changed path is resolved, stat'ed and hashed at most once per batch, and only when it
  // lies below some watch's root; all of it before any watch is locked for writing.
  struct Changed {
    NormalizedPath path;
    bool looked = false;
    bool gone = false;      // vanished since it was reported: handled as a removal
    bool directory = false; // directories are no input files
    bool special = false;   // a pipe, socket or device: a change, never read nor recorded
    FileFingerprint fp;
  };
  std::vector<Changed> changes;
  changes.reserve(changed.size());
  for (const auto& p : changed) {
    Changed c;
    c.path = canonical_or_given(p.path());
    changes.push_back(std::move(c));
  }
  std::vector<NormalizedPath> removals;
  removals.reserve(removed.size());
  for (const auto& p : removed) removals.push_back(canonical_watch_path(p.path()));

  if (!changes.empty()) {
    std::vector<NormalizedPath> roots;
    watches_.for_each([&](const WatchKey& k, const WatchState&) { roots.push_back(k.root); });
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (auto& c : changes) {
      if (std::none_of(roots.begin(), roots.end(),
                       [&](const NormalizedPath& r) { return part_below(r, c.path).has_value(); }))
        continue;
      c.looked = true;
      const FileLook look = look_at(env_, c.path.path());
      c.gone = kestrum_fingerprint::is_gone(look);
      c.directory = look.stat && S_ISDIR(look.stat->mode);
      c.special = is_no_file(look) && !c.directory;
      if (!c.gone && !c.directory && !c.special) c.fp = record_after(env_, c.path.path(), look);
    }
  }

  auto mark = [](WatchState& w, const std::string& rel) {
    w.dirty = true;
    w.dirty_files.insert(rel);
    w.generation += 1;
  };
  auto drop = [&](WatchState& w, const std::string& rel) {
    if (w.files.erase(rel) == 0) return false;
    mark(w, rel);
    return true;
  };
  watches_.for_each_mut([&](const WatchKey&, WatchState& w) {
    bool moved = false;
    for (const auto& c : changes) {
      // A path nobody looked at lies below no root watched when the batch began; a watch made
      // since compares its records with a fresh stat on its next check.
      if (!c.looked || c.directory) continue;
      const auto rel = relative_below(w.root, c.path);
      if (!rel) continue;
      if (c.gone) {
        moved |= drop(w, *rel);
        continue;
      }
      moved = true;
      if (c.special) {
        w.files.erase(*rel);
        mark(w, *rel);
        continue;
      }
      auto it = w.files.find(*rel);
      if (it != w.files.end() && !c.fp.hash_hex.empty() && it->second.hash_hex == c.fp.hash_hex) {
        it->second = c.fp; // same content: only the stamp moves on
        continue;
      }
      mark(w, *rel);
      w.files.insert_or_assign(*rel, c.fp);
    }
    for (const auto& r : removals) {
      if (auto rel = relative_below(w.root, r)) moved |= drop(w, *rel);
    }
    if (moved) w.revision = next_revision();
  });
}

} // namespace kestrum_daemon::server
