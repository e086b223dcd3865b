#include "kestrum-daemon/pipeline/compile_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/pipeline/new_artifact.hpp"
#include "kestrum-daemon/pipeline/place_memory.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/compared_files.hpp"
#include "kestrum-daemon/toolchain/compile_hash.hpp"
#include "kestrum-daemon/toolchain/includer_places.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "kestrum-hash/hash_file.hpp"

namespace kestrum_daemon::pipeline {
namespace {

// Whether the file may have been written at or after `started`: its modification time is not
// older, or its change time is not, which no tool can set back (a file rewritten and given its
// old times again, as `touch -d` or `cp -p` leave it). A vanished file counts.
// With `follow` false a symbolic link's own times are asked: a link retargeted, or moved over
// another, gets a new change time although every file it may lead to is older.
bool modified_since(const std::string& path, std::chrono::system_clock::time_point started,
                    bool follow = true) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return true;
  return time_point_of(st.st_mtim) >= started || time_point_of(st.st_ctim) >= started;
}

std::optional<std::uint32_t> mode_of(const NormalizedPath& path) {
  struct stat st {};
  if (::stat(path.path().c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_mode) & kestrum_artifact::kModeMask;
}

// Whether the path, or an entry on its way below `dir`, was reported changed after `clock`.
bool reported_below(const kestrum_fscache::ChangeJournal& journal, const NormalizedPath& path,
                    std::string_view dir, std::uint64_t clock) {
  for (std::string_view at = path.path(); at.size() > dir.size();) {
    if (journal.change_recorded_since(NormalizedPath(at), clock)) return true;
    const auto parent = kestrum_core::path_util::parent(at);
    if (!parent || parent->size() >= at.size()) break;
    at = *parent;
  }
  return false;
}

// A header probe answered otherwise while the compiler ran than now: the object may have been
// made with a header that is gone, or without one that came. The watcher's report of the place
// (or of a folder on its way) since the run started tells it, as a file written there since does
// (`appeared_since` below).
// Whether the watcher vouches that nothing touched the path, or an entry on its way below `dir`,
// while the compiler ran: a report of one may be of an entry made just before the request.
bool quiet_below(const RunWindow& window, const NormalizedPath& path, std::string_view dir) {
  for (std::string_view at = path.path(); at.size() > dir.size();) {
    if (!window.quiet(NormalizedPath(at), RunWindow::Entry::Itself)) return false;
    const auto parent = kestrum_core::path_util::parent(at);
    if (!parent || parent->size() >= at.size()) break;
    at = *parent;
  }
  return true;
}

std::optional<std::string> probe_changed_during_run(const server::ServerState& state,
                                                    const ProbesSeen& seen, const BeforeRun& before,
                                                    const RunWindow& window) {
  const auto& journal = state.cache_system.changes;
  const auto& probes = seen.observed.probes;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const std::string_view dir = seen.places[i].dir.path();
    if (reported_below(journal, probes[i].path, dir, before.clock) &&
        !quiet_below(window, probes[i].path, dir))
      return fmt::format("{} came or went while it compiled", probes[i].path.path());
  }
  return std::nullopt;
}

// Places a tool looked at by name join the probes: each with whether a file is there now and
// the nearest existing directory, which tells of one coming or going.
void add_places(std::span<const NormalizedPath> places, ProbesSeen& seen) {
  auto& records = seen.observed.probes;
  auto& dirs = seen.observed.probe_dirs;
  for (const NormalizedPath& p : places) {
    kestrum_depgraph::has_include::ProbeRecord r{p, probe_file_exists(p.path())};
    if (std::find(records.begin(), records.end(), r) != records.end()) continue;
    NormalizedPath dir(nearest_existing_dir(p.path()));
    seen.places.push_back({dir});
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    records.push_back(std::move(r));
  }
}

} // namespace

bool output_depends_on_clock(kestrum_hash::ClockMacros named,
                             std::span<const kestrum_depgraph::context::EnvVar> run_env,
                             kestrum_compiler::CompilerFamily family) {
  if (!named.any() || family == kestrum_compiler::CompilerFamily::Rustc) return false;
  std::optional<std::string_view> epoch;
  for (const auto& [name, value] : run_env)
    if (name == "SOURCE_DATE_EPOCH") epoch = value;
  return kestrum_hash::output_depends_on_clock(named, epoch,
                                               family == kestrum_compiler::CompilerFamily::Gcc
                                                   ? kestrum_hash::SourceDateEpoch::Honoured
                                                   : kestrum_hash::SourceDateEpoch::Ignored);
}

InputsAfterRun hash_inputs_after_run(server::ServerState& state, const NormalizedPath& source,
                                     const kestrum_depgraph::scanner::ScanResult& deps,
                                     const std::vector<NormalizedPath>& force_includes,
                                     std::uint64_t since, const BeforeRun& before,
                                     const kestrum_depgraph::context::CompileContext& context,
                                     std::span<const NormalizedPath> places) {
  InputsAfterRun in;
  // Every write made while the compiler ran is counted once this returns.
  RunWindow window = before.window;
  window.close();
  in.files.push_back(source);
  in.files.insert(in.files.end(), deps.resolved_includes.begin(), deps.resolved_includes.end());
  in.files.insert(in.files.end(), force_includes.begin(), force_includes.end());
  // Files the watcher reported changed after the clock read just before the run. The report of
  // an edit made before the run can come in while the compiler runs: such a file still counts as
  // unchanged when it was hashed before the run and hashes the same now; a rewrite put back
  // while the compiler ran is still told by the file's times below, as is a file not reported.
  auto& journal = state.cache_system.changes;
  std::vector<NormalizedPath> reported;
  for (const NormalizedPath& f : in.files)
    if (journal.change_recorded_since(f, before.clock)) reported.push_back(f);
  // What the depfile's walk found at each file, after the run: it stands for the stat that
  // tracking and hashing would each make.
  const auto looked = [&](const NormalizedPath& f) -> const struct stat* {
    const auto it = deps.looked_at.find(f);
    return it == deps.looked_at.end() ? nullptr : &it->second;
  };
  std::vector<const struct stat*> walked(in.files.size());
  std::transform(in.files.begin(), in.files.end(), walked.begin(), looked);
  state.cache_system.register_tracked(in.files, walked);
  for (const auto& l : deps.links.links) in.link_entries.push_back(l.path);
  for (const auto& f : deps.links.files) in.link_entries.push_back(f.resolved);
  std::vector<const struct stat*> links_seen(in.link_entries.size());
  std::transform(in.link_entries.begin(), in.link_entries.end(), links_seen.begin(), looked);
  state.cache_system.register_tracked(in.link_entries, links_seen);
  // The stat each hash was proven against, taken after the run: its times tell whether the file
  // was written since the compile started, as a stat of its own would.
  std::vector<std::optional<kestrum_fscache::FileStamp>> stamps(in.files.size());
  for (std::size_t i = 0; i < in.files.size(); ++i) {
    const NormalizedPath& f = in.files[i];
    const std::optional<kestrum_fscache::FileStat> stat =
        walked[i] ? std::optional(kestrum_fscache::file_stat_of(*walked[i])) : std::nullopt;
    auto h =
        hash_input(state.cache_system, state.pch_sources, f.path(), since, stat ? &*stat : nullptr);
    if (!h) {
      ++in.failures;
      continue;
    }
    stamps[i] = h->stamp;
    in.hashes.insert_or_assign(f, h->hash);
    // A system header's clock macro stamps the object as a user header's does. The names come
    // from the metadata cache, which scanned the bytes once when it hashed them.
    in.clock_macros.bits |= h->clock_macros.bits;
  }
  const auto same_as_before = [&](const NormalizedPath& f) {
    if (!before.hashed) return false;
    const auto then = before.hashed->find(f);
    const auto now = in.hashes.find(f);
    return then != before.hashed->end() && now != in.hashes.end() && then->second == now->second;
  };
  // The stat data the file was hashed against before the run, and after it, agree: nobody wrote
  // it in between (a write moves its change time, or its size, or its inode).
  const auto stamped_as_before = [&](const NormalizedPath& f, std::size_t i) {
    if (!before.stamps || !stamps[i] || !same_as_before(f)) return false;
    const auto then = before.stamps->find(f);
    return then != before.stamps->end() && then->second == *stamps[i];
  };
  // A report applied after the clock was read may be of a write made before the request: the
  // watcher tells whether it came while the compiler ran.
  for (const NormalizedPath& f : reported) {
    if (!same_as_before(f) && !window.quiet(f)) {
      in.changed_during_run = fmt::format("{} changed while it compiled", f.path());
      return in;
    }
  }
  // What the header probes looked at is recorded with the context; a probe the text cannot
  // describe keeps the compile from being stored.
  // Read before the places are looked at: a watcher batch applied after it may tell of a change
  // the look missed, and the graph holds it against the places recorded.
  const kestrum_depgraph::graph::LookStart start = look_start(state);
  WatchedPlaces memory(state, start.armed_by);
  ProbesSeen seen = look_at_places(in.files, in.hashes, context, deps.resolved_includes, &memory);
  add_places(places, seen);
  if (seen.unresolvable) {
    in.changed_during_run = std::move(*seen.unresolvable);
    return in;
  }
  // A file appearing beside a header under a name it includes with quotes would be read instead
  // of the one found along the search list: those places are watched and checked as probes are.
  add_includer_places(seen, std::span<const NormalizedPath>(in.files).subspan(1), in.hashes,
                      &memory);
  // A link found at a place that leads nowhere yet: where it leads is looked at as a probe's
  // place is, so that a file appearing there is seen.
  add_places(memory.links_to_nowhere(), seen);
  in.compares_files = compared_files(in.files, in.hashes, &seen.absent);
  if (auto why = probe_changed_during_run(state, seen, before, window)) {
    in.changed_during_run = std::move(*why);
    return in;
  }
  in.observed = std::move(seen.observed);
  in.observed.looked_at = start.looked_at;
  in.observed.armed_by = start.armed_by;
  // A candidate that is there now but that the compiler did not take may only have come too late
  // for it (another step of the build writing it while this one ran): the next run would take
  // it, so it must not be recorded as one that was always there. The same for a probe answered
  // by a file that appeared meanwhile.
  const auto appeared_since = [&](const std::string& path) {
    return (modified_since(path, before.started, false) || modified_since(path, before.started)) &&
           !window.quiet(NormalizedPath(path));
  };
  for (const std::string& candidate : in.observed.shadow_present) {
    if (appeared_since(candidate)) {
      in.changed_during_run = fmt::format("{} appeared while it compiled", candidate);
      return in;
    }
  }
  for (const auto& probe : in.observed.probes) {
    if (probe.existed && appeared_since(probe.path.path())) {
      in.changed_during_run = fmt::format("{} appeared while it compiled", probe.path.path());
      return in;
    }
  }
  // The compiler read these files while it ran: a change in that time means the object may come
  // from other contents than the hashes say.
  auto source_now = in.hashes.find(source);
  if (!before.source_hash || source_now == in.hashes.end() ||
      source_now->second != *before.source_hash) {
    in.changed_during_run = fmt::format("{} changed while it compiled", source.path());
    return in;
  }
  for (std::size_t i = 0; i < in.files.size(); ++i) {
    const NormalizedPath& f = in.files[i];
    const auto& stamp = stamps[i];
    const bool recent = stamp ? time_point_of(stamp->mtime) >= before.started ||
                                    time_point_of(stamp->ctime) >= before.started
                              : modified_since(f.path(), before.started);
    // Written within the clock tick the run started in: before the request, or while it ran.
    if (recent && !stamped_as_before(f, i) && !window.quiet(f)) {
      in.changed_during_run = fmt::format("{} was modified after the compile started", f.path());
      return in;
    }
  }
  // The link texts were read after the run: one retargeted while the compiler ran may name
  // another file than the one it read.
  for (const auto& l : deps.links.links) {
    if (!l.target.empty() && modified_since(l.path.path(), before.started, false) &&
        !window.quiet(l.path, RunWindow::Entry::Itself)) {
      in.changed_during_run =
          fmt::format("the link {} was retargeted after the compile started", l.path.path());
      return in;
    }
  }
  // The compiler read the response files again: the key was made from their earlier contents.
  if (before.response_files) {
    for (std::size_t i = 0; i < before.response_files->size(); ++i) {
      const auto& [path, hash] = (*before.response_files)[i];
      auto now = kestrum_hash::hash_file(path);
      if (!now || now->hash != hash) {
        in.changed_during_run = fmt::format("{} changed while it compiled", path);
        return in;
      }
      // A build tool writes a response file right before it runs the line.
      const auto then =
          i < before.response_stamps.size() ? before.response_stamps[i] : std::nullopt;
      const auto after = kestrum_fscache::stat_path(path);
      const bool untouched = then && after && after->stamp == *then;
      if (modified_since(path, before.started) && !untouched &&
          !window.quiet(NormalizedPath(path))) {
        in.changed_during_run = fmt::format("{} changed while it compiled", path);
        return in;
      }
    }
  }
  return in;
}

asio::awaitable<std::uint64_t> store_artifact(server::ServerState& state,
                                              const kestrum_hash::ContentHash& key,
                                              NewArtifact artifact) {
  kestrum_protocol::ArtifactData data;
  std::vector<std::uint32_t> modes;
  bool modes_known = true;
  for (std::size_t i = 0; i < artifact.outputs.size(); ++i) {
    data.outputs.push_back({artifact.outputs[i].first, artifact.outputs[i].second});
    auto m = i < artifact.output_paths.size() ? mode_of(artifact.output_paths[i]) : std::nullopt;
    modes_known = modes_known && m.has_value();
    modes.push_back(m.value_or(0));
  }
  data.stdout_bytes = artifact.stdout_bytes;
  data.stderr_bytes = artifact.stderr_bytes;
  data.exit_code = 0;
  artifacts::CachedArtifact cached = artifacts::CachedArtifact::from_artifact_data(
      data, modes_known ? std::optional(std::move(modes)) : std::nullopt);
  cached.index.dependencies = std::move(artifact.dependencies);
  const std::uint64_t total = cached.total_size();
  const std::string key_text = key.to_hex();

  // The one store path of compiles and links: the entry now, the files and the record in a job
  // on the server's task set.
  store_new_artifact(state, key_text, std::move(cached), artifacts::PersistVariant::Compile);
  co_return total;
}

} // namespace kestrum_daemon::pipeline
