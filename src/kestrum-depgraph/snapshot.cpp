#include "kestrum-depgraph/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/source_text.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::snapshot {
namespace {

using graph::ContextEntry;
using graph::ContextState;
using graph::DepGraph;
using graph::FileNode;
using kestrum_core::NormalizedPath;
using scanner::IncludeDirective;
using scanner::IncludeKind;

constexpr auto kMaxAge = std::chrono::seconds(86'400);

std::string text_of(const NormalizedPath& p) {
  return p.path();
}

std::vector<std::string> texts_of(const std::vector<NormalizedPath>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& p : v) out.push_back(text_of(p));
  return out;
}

// Option texts are written as they are; a record holding any text that is not UTF-8 is left out
// whole (see all_utf8), so the file stays valid and the graph rebuilds that entry on first use.
std::string utf8_text(std::string_view s) {
  return std::string(s);
}

std::vector<std::string> texts_of(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(utf8_text(s));
  return out;
}

// The same text in every record comes back as one shared path.
std::vector<NormalizedPath> paths_of(const std::vector<std::string>& v,
                                     kestrum_core::PathInterner& table) {
  std::vector<NormalizedPath> out;
  out.reserve(v.size());
  for (const auto& text : v) out.push_back(table.intern_text(text));
  return out;
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ContextRecord record_of(const kestrum_hash::ContentHash& key, const ContextEntry& e) {
  ContextRecord r;
  r.context_key = key;
  r.source_file = text_of(e.context.source_file);
  r.iquote = texts_of(e.context.iquote);
  r.user = texts_of(e.context.user);
  r.system = texts_of(e.context.system);
  r.after = texts_of(e.context.after);
  r.defines = texts_of(e.context.defines);
  r.flags = texts_of(e.context.flags);
  r.force_includes = texts_of(e.context.force_includes);
  r.unknown_flags = texts_of(e.context.unknown_flags);
  r.resolved_includes = texts_of(e.resolved_includes);
  r.unresolved_includes = texts_of(e.unresolved_includes);
  for (const auto& [path, hash] : e.last_file_hashes)
    r.last_file_hashes.emplace_back(text_of(path), hash);
  r.state = static_cast<std::uint8_t>(e.state);
  r.artifact_key = e.artifact_key;
  r.has_computed_includes = e.has_computed_includes;
  r.kind = static_cast<std::uint8_t>(e.kind);
  if (e.env_deps) {
    r.env_deps.emplace();
    for (const auto& d : *e.env_deps) {
      r.env_deps->push_back(EnvDepRecord{
          utf8_text(d.name), d.value ? std::optional(utf8_text(*d.value)) : std::nullopt});
    }
  }
  r.include_dirs = e.include_dirs;
  r.path_links = path_links::link_texts(e.links.links);
  r.linked_files = path_links::file_texts(e.links.files);
  for (const auto& p : e.probes) r.probes.push_back(ProbeRecord{text_of(p.path), p.existed});
  r.shadow_present = texts_of(e.shadow_present);
  return r;
}

// The file's text is UTF-8. A record holding other bytes is left out rather than shown with
// replacement characters: `inc\xFF` and `inc\xFE` would come back as one directory, or as a
// third one that really has that name, and a flag or define would make the whole file invalid.
// The graph rebuilds what it leaves out on first use.
bool all_utf8(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(),
                     [](const std::string& t) { return platform::is_valid_utf8(t); });
}

bool all_utf8(const FileRecord& f) {
  return platform::is_valid_utf8(f.path) &&
         std::all_of(f.includes.begin(), f.includes.end(),
                     [](const IncludeRecord& i) { return platform::is_valid_utf8(i.path); });
}

bool all_utf8(const ContextRecord& r) {
  for (const auto* list : {&r.iquote, &r.user, &r.system, &r.after, &r.defines, &r.flags,
                           &r.force_includes, &r.unknown_flags, &r.resolved_includes,
                           &r.unresolved_includes, &r.path_links, &r.linked_files,
                           &r.shadow_present})
    if (!all_utf8(*list)) return false;
  for (const auto& p : r.probes)
    if (!platform::is_valid_utf8(p.path)) return false;
  if (r.env_deps) {
    for (const auto& d : *r.env_deps)
      if (!platform::is_valid_utf8(d.name) || (d.value && !platform::is_valid_utf8(*d.value)))
        return false;
  }
  return platform::is_valid_utf8(r.source_file) &&
         std::all_of(r.last_file_hashes.begin(), r.last_file_hashes.end(),
                     [](const HashRecord& h) { return platform::is_valid_utf8(h.first); });
}

ContextEntry entry_of(ContextRecord& r, graph::MonoClock::time_point now,
                      kestrum_core::PathInterner& table) {
  ContextEntry e;
  e.context.source_file = table.intern_text(r.source_file);
  e.context.iquote = paths_of(r.iquote, table);
  e.context.user = paths_of(r.user, table);
  e.context.system = paths_of(r.system, table);
  e.context.after = paths_of(r.after, table);
  e.context.defines = std::move(r.defines);
  e.context.flags = std::move(r.flags);
  e.context.force_includes = paths_of(r.force_includes, table);
  e.context.unknown_flags = std::move(r.unknown_flags);
  e.resolved_includes = paths_of(r.resolved_includes, table);
  e.unresolved_includes = std::move(r.unresolved_includes);
  for (const auto& [path, hash] : r.last_file_hashes)
    e.last_file_hashes.emplace_back(table.intern_text(path), hash);
  e.last_used = now;
  e.has_computed_includes = r.has_computed_includes;
  e.artifact_key = r.artifact_key;
  e.state = r.state == 0   ? ContextState::Cold
            : r.state == 1 ? ContextState::Updated
                           : ContextState::Drifted;
  // Any other value is no C context either; read as rustc it needs its env-deps to be trusted.
  e.kind = r.kind == 0 ? graph::ContextKind::C : graph::ContextKind::Rustc;
  if (r.env_deps) {
    e.env_deps.emplace();
    for (auto& d : *r.env_deps)
      e.env_deps->push_back(graph::EnvDep{std::move(d.name), std::move(d.value)});
  }
  e.include_dirs = std::move(r.include_dirs);
  // The decoder let only whole pairs through.
  e.links = path_links::from_texts(r.path_links, r.linked_files).value_or(path_links::PathLinks{});
  for (auto& p : r.probes)
    e.probes.push_back(has_include::ProbeRecord{table.intern_text(p.path), p.existed});
  e.shadow_present = std::move(r.shadow_present);
  // Files may have appeared in include directories while no daemon watched them.
  e.shadow = graph::ShadowCheck::Unchecked;
  return e;
}

// Writes `bytes` to a fresh file at `path`; a failure removes what was written.
std::expected<void, platform::IoError> write_new_file(const std::string& path,
                                                      std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::IoError::last());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = n < 0 ? platform::IoError::last() : platform::IoError::write_zero();
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    auto err = platform::IoError::last();
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::atomic<std::uint64_t> save_counter{0};

} // namespace

std::string SnapshotError::message() const {
  switch (kind) {
  case Kind::Io:
    return "io error: " + io.message();
  case Kind::BadMagic:
    return "bad magic bytes in depgraph file";
  case Kind::VersionMismatch:
    return fmt::format("depgraph version mismatch: file has v{}, expected v{}", found, expected);
  case Kind::Corrupt:
    break;
  }
  return "corrupt depgraph file: " + text;
}

NormalizedPath depgraph_file_path(const NormalizedPath& cache_root) {
  return kestrum_core::config::depgraph_dir(cache_root).join(kFileName);
}

namespace {

// Calls on_file for every file node's record, then on_context for every context's, each made
// under the entry's lock and handed over outside it. Each shard's lock is held only to list its
// keys, each entry's only while it is copied, so checks wait for one entry at most (an entry
// removed meanwhile is left out).
template <typename OnFile, typename OnContext>
void for_each_record(const DepGraph& g, OnFile on_file, OnContext on_context) {
  std::vector<NormalizedPath> paths;
  paths.reserve(g.files().size());
  g.files().for_each([&](const NormalizedPath& path, const FileNode&) { paths.push_back(path); });
  for (const auto& path : paths) {
    // Two such paths would come back as one.
    if (!platform::is_valid_utf8(path.path())) continue;
    auto record = g.files().read(path, [&](const FileNode& node) {
      FileRecord f{text_of(path), {}};
      f.includes.reserve(node.includes.size());
      for (const auto& d : node.includes)
        f.includes.push_back(
            IncludeRecord{utf8_text(d.name), d.line, static_cast<std::uint8_t>(d.kind)});
      return f;
    });
    if (record && all_utf8(*record)) on_file(std::move(*record));
  }
  std::vector<kestrum_hash::ContentHash> keys;
  keys.reserve(g.contexts().size());
  g.contexts().for_each(
      [&](const kestrum_hash::ContentHash& key, const ContextEntry&) { keys.push_back(key); });
  for (const auto& key : keys) {
    auto record = g.contexts().read(key, [&](const ContextEntry& e) { return record_of(key, e); });
    if (record && all_utf8(*record)) on_context(std::move(*record));
  }
}

} // namespace

Snapshot to_snapshot(const DepGraph& g, std::optional<std::uint64_t> saved_at) {
  Snapshot s;
  s.files.reserve(g.files().size());
  s.contexts.reserve(g.contexts().size());
  for_each_record(
      g, [&](FileRecord f) { s.files.push_back(std::move(f)); },
      [&](ContextRecord c) { s.contexts.push_back(std::move(c)); });
  s.saved_at = saved_at.value_or(unix_now());
  s.file_count = s.files.size();
  s.context_count = s.contexts.size();
  return s;
}

std::unique_ptr<DepGraph> from_snapshot(Snapshot s) {
  auto g = std::make_unique<DepGraph>();
  const auto now = graph::MonoClock::now();
  tbb::parallel_for(std::size_t{0}, s.files.size(), [&](std::size_t i) {
    FileRecord& f = s.files[i];
    FileNode node{{}, now};
    for (auto& inc : f.includes) {
      auto kind = inc.kind == 0   ? IncludeKind::Quoted
                  : inc.kind == 1 ? IncludeKind::Angled
                                  : IncludeKind::Computed;
      node.includes.push_back(IncludeDirective{std::move(inc.path), kind, inc.line});
    }
    g->files().insert(g->paths().intern_text(f.path), std::move(node));
  });
  tbb::parallel_for(std::size_t{0}, s.contexts.size(), [&](std::size_t i) {
    ContextRecord& r = s.contexts[i];
    g->contexts().insert(r.context_key, entry_of(r, now, g->paths()));
  });
  return g;
}

std::expected<void, SnapshotError> save_to_file(DepGraph& g, const NormalizedPath& path) {
  // The periodic save and the shutdown save may overlap; one finishes before the next starts.
  std::lock_guard lock(g.save_mutex());
  g.trim(kMaxAge);
  // Each record goes into the file's buffer as soon as it is copied: no second copy of the
  // whole graph.
  Encoder encoder;
  std::uint64_t files = 0, contexts = 0;
  for_each_record(
      g,
      [&](const FileRecord& f) {
        encoder.add_file(f);
        ++files;
      },
      [&](const ContextRecord& c) {
        encoder.add_context(c);
        ++contexts;
      });
  auto bytes = std::move(encoder).finish(unix_now(), files, contexts);
  if (!bytes) return std::unexpected(bytes.error());

  if (auto parent = kestrum_core::path_util::parent(path.path()); parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::string(*parent), ec);
    if (ec)
      return std::unexpected(SnapshotError::from_io(platform::IoError::from_errno(ec.value())));
  }
  // A name of this save's own: a save of another process or one left over never collides.
  std::string tmp = fmt::format("{}.{}.{}.tmp", path.path(), ::getpid(), save_counter.fetch_add(1));
  if (auto written = write_new_file(tmp, *bytes); !written)
    return std::unexpected(SnapshotError::from_io(written.error()));
  // rename replaces the old snapshot atomically: a crash leaves either file whole.
  if (std::rename(tmp.c_str(), path.path().c_str()) != 0) {
    auto err = platform::IoError::last();
    ::unlink(tmp.c_str());
    return std::unexpected(SnapshotError::from_io(err));
  }
  return {};
}

std::expected<std::unique_ptr<DepGraph>, SnapshotError> load_from_file(const NormalizedPath& path) {
  auto bytes = source_text::read_whole_file(path.path());
  if (!bytes) return std::unexpected(SnapshotError::from_io(bytes.error()));
  auto snapshot = decode(*bytes);
  if (!snapshot) return std::unexpected(snapshot.error());
  return from_snapshot(std::move(*snapshot));
}

} // namespace kestrum_depgraph::snapshot
