// The dependency-graph snapshot file "depgraph.bin": written periodically and at shutdown, read
// at start-up, so a restarted daemon knows its compile contexts at once. A 16-byte header ("KMDG",
// version, payload length) and a payload of fixed-size little-endian records that refer to their
// variable parts by signed 32-bit offsets, root record last (docs/formats.md has the layout).
// A payload is validated completely before any of it is used.
//
// Thread-safety: `save_to_file` may run while requests use the graph (it copies the maps entry by
// entry, each under its shard's lock only while it is copied, so the snapshot is no single
// instant's picture); saves of one graph are serialised by the graph's save mutex, each through
// a temporary file of its own renamed over the old one. The
// other functions are plain functions over their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrum-core/config.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "platform/io_error.hpp"

namespace kestrum_depgraph::snapshot {

inline constexpr std::string_view kMagic = "KMDG";
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::string_view kFileName = "depgraph.bin";

struct IncludeRecord {
  std::string path; // the name as written, or the macro name of a computed include
  std::uint32_t line = 0;
  std::uint8_t kind = 0; // 0 quoted, 1 angled, 2 computed

  friend bool operator==(const IncludeRecord&, const IncludeRecord&) = default;
};

struct FileRecord {
  std::string path;
  std::vector<IncludeRecord> includes;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

using HashRecord = std::pair<std::string, kestrum_hash::ContentHash>;

struct EnvDepRecord {
  std::string name;
  std::optional<std::string> value; // absent: the variable was unset

  friend bool operator==(const EnvDepRecord&, const EnvDepRecord&) = default;
};

// A place a header probe of the compile looked, and whether a file was there.
struct ProbeRecord {
  std::string path;
  bool existed = false;

  friend bool operator==(const ProbeRecord&, const ProbeRecord&) = default;
};

struct ContextRecord {
  kestrum_hash::ContentHash context_key;
  std::string source_file;
  std::vector<std::string> iquote, user, system, after;
  std::vector<std::string> defines, flags;
  std::vector<std::string> force_includes;
  std::vector<std::string> unknown_flags;
  std::vector<std::string> resolved_includes;
  std::vector<std::string> unresolved_includes;
  std::vector<HashRecord> last_file_hashes;
  std::uint8_t state = 0;
  std::optional<kestrum_hash::ContentHash> artifact_key;
  bool has_computed_includes = false;
  std::uint8_t kind = 0; // 0 C or C++, 1 rustc
  // A rustc context's env-deps; absent when none were recorded.
  std::optional<std::vector<EnvDepRecord>> env_deps;
  // Per resolved include, the search-list index of the directory that supplied it.
  std::vector<std::uint32_t> include_dirs;
  // The symbolic links on the inputs' paths, two texts each: the link and its target (empty: a
  // directory that must stay no link); and the inputs reached through them, two texts each: the
  // recorded path and the file it led to.
  std::vector<std::string> path_links;
  std::vector<std::string> linked_files;
  std::vector<ProbeRecord> probes;
  // Shadowing candidates that existed when the compile ran.
  std::vector<std::string> shadow_present;

  friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};

struct Snapshot {
  std::vector<FileRecord> files;
  std::vector<ContextRecord> contexts;
  std::uint64_t saved_at = 0; // Unix seconds; 0 when the clock is before the epoch
  std::uint64_t file_count = 0;
  std::uint64_t context_count = 0;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct SnapshotError {
  enum class Kind { Io, BadMagic, VersionMismatch, Corrupt };
  Kind kind = Kind::Corrupt;
  platform::IoError io;
  std::uint32_t found = 0;
  std::uint32_t expected = 0;
  std::string text;

  static SnapshotError from_io(platform::IoError e) { return {Kind::Io, std::move(e), 0, 0, {}}; }
  static SnapshotError corrupt(std::string t) { return {Kind::Corrupt, {}, 0, 0, std::move(t)}; }

  // "io error: {}", "bad magic bytes in depgraph file",
  // "depgraph version mismatch: file has v{}, expected v{}", "corrupt depgraph file: {}".
  std::string message() const;
};

// "depgraph.bin" in the snapshot directory of the cache root (by default the user's).
kestrum_core::NormalizedPath depgraph_file_path(
    const kestrum_core::NormalizedPath& cache_root = kestrum_core::config::default_cache_dir());

// Trims the graph (contexts unused for a day leave it), then writes its snapshot.
std::expected<void, SnapshotError> save_to_file(graph::DepGraph& graph,
                                                const kestrum_core::NormalizedPath& path);
std::expected<std::unique_ptr<graph::DepGraph>, SnapshotError>
load_from_file(const kestrum_core::NormalizedPath& path);

// The graph as records, stamped with `saved_at` (the current time when absent). Files and
// contexts holding text that is not UTF-8 are left out, to be rebuilt on first use.
Snapshot to_snapshot(const graph::DepGraph& graph, std::optional<std::uint64_t> saved_at = {});
// A fresh graph from the records, filled on the data-parallel pool; every last use is now.
std::unique_ptr<graph::DepGraph> from_snapshot(Snapshot snapshot);

// Encodes records one at a time into the file's one buffer (every file, then every context), so
// a save needs no copy of the whole graph as records. A value belongs to one thread.
class Encoder {
public:
  // `expected_size`: the payload bytes expected, reserved at once.
  explicit Encoder(std::size_t expected_size = 0);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void add_file(const FileRecord& file);
  void add_context(const ContextRecord& context);
  // The whole file: header and payload.
  std::expected<std::string, SnapshotError> finish(std::uint64_t saved_at, std::uint64_t file_count,
                                                   std::uint64_t context_count) &&;

private:
  struct State;
  std::unique_ptr<State> s_;
};

// The whole file: header and payload.
std::expected<std::string, SnapshotError> encode(const Snapshot& snapshot);
// Checks the header, validates the payload and decodes it.
std::expected<Snapshot, SnapshotError> decode(std::string_view file);

} // namespace kestrum_depgraph::snapshot

template <>
struct fmt::formatter<kestrum_depgraph::snapshot::SnapshotError> : fmt::formatter<std::string> {
  auto format(const kestrum_depgraph::snapshot::SnapshotError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
