// The records that protocol messages carry (artifacts, statistics, the status figures, lookup
// and store outcomes). Field order is the wire order of protocol version 6.
//
// Every type lists its fields once, in `each(self, visitor)`; the encoder, the decoder and the
// diagnostic text form walk that list. Plain values; the SharedBytes buffers inside them are
// immutable and may be shared between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum-core/path.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_protocol {

using kestrum_core::NormalizedPath;
using platform::SharedBytes;

// The client's environment as (name, value) pairs in its order; absent when none was sent.
using Env = std::optional<std::vector<std::pair<std::string, std::string>>>;

// A compile-time name for the field-less variants.
template <std::size_t N> struct VariantName {
  constexpr VariantName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

// A variant without fields: its number alone on the wire, its name in the diagnostic form.
template <VariantName Name> struct Unit {
  static constexpr std::string_view kName = Name.view();
  template <typename Self, typename V> static void each(Self&, V&) {}
  bool operator==(const Unit&) const = default;
};

struct ArtifactOutput {
  static constexpr std::string_view kName = "ArtifactOutput";
  std::string name;
  SharedBytes data;
  template <typename Self, typename V> static void each(Self& s, V& v) {
    v("name", s.name);
    v("data", s.data);
  }
  bool operator==(const ArtifactOutput&) const = default;
};

// An artifact as a message record; also the body of the legacy ".meta" files.
struct ArtifactData {
  static constexpr std::string_view kName = "ArtifactData";
  std::vector<ArtifactOutput> outputs;
  SharedBytes stdout_bytes; // "stdout" on the wire and in the diagnostic form
  SharedBytes stderr_bytes; // "stderr"
  std::int32_t exit_code = 0;
  template <typename Self, typename V> static void each(Self& s, V& v) {
    v("outputs", s.outputs);
    v("stdout", s.stdout_bytes);
    v("stderr", s.stderr_bytes);
    v("exit_code", s.exit_code);
  }
  bool operator==(const ArtifactData&) const = default;
};

struct SessionStats {
  static constexpr std::string_view kName = "SessionStats";
  std::uint64_t duration_ms = 0;
  std::uint64_t compilations = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t non_cacheable = 0;
  std::uint64_t errors = 0;
  std::uint64_t time_saved_ms = 0;
  std::uint64_t unique_sources = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  template <typename Self, typename V> static void each(Self& s, V& v) {
    v("duration_ms", s.duration_ms);
    v("compilations", s.compilations);
    v("hits", s.hits);
    v("misses", s.misses);
    v("non_cacheable", s.non_cacheable);
    v("errors", s.errors);
    v("time_saved_ms", s.time_saved_ms);
    v("unique_sources", s.unique_sources);
    v("bytes_read", s.bytes_read);
    v("bytes_written", s.bytes_written);
  }
  bool operator==(const SessionStats&) const = default;
};

struct DaemonStatus {
  static constexpr std::string_view kName = "DaemonStatus";
  std::string version;
  std::uint64_t artifact_count = 0;
  std::uint64_t cache_size_bytes = 0;
  std::uint64_t metadata_entries = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t total_compilations = 0;
  std::uint64_t non_cacheable = 0;
  std::uint64_t compile_errors = 0;
  std::uint64_t time_saved_ms = 0;
  std::uint64_t total_links = 0;
  std::uint64_t link_hits = 0;
  std::uint64_t link_misses = 0;
  std::uint64_t link_non_cacheable = 0;
  std::uint64_t dep_graph_contexts = 0;
  std::uint64_t dep_graph_files = 0;
  std::uint64_t sessions_total = 0;
  std::uint64_t sessions_active = 0;
  NormalizedPath cache_dir;
  std::uint32_t dep_graph_version = 0;
  std::uint64_t dep_graph_disk_size = 0;
  // Whether every file event the kernel had queued when the reply was built has been applied:
  // what a client that just wrote a file waits for before it asks about that file.
  bool watcher_settled = false;
  template <typename Self, typename V> static void each(Self& s, V& v) {
    v("version", s.version);
    v("artifact_count", s.artifact_count);
    v("cache_size_bytes", s.cache_size_bytes);
    v("metadata_entries", s.metadata_entries);
    v("uptime_secs", s.uptime_secs);
    v("cache_hits", s.cache_hits);
    v("cache_misses", s.cache_misses);
    v("total_compilations", s.total_compilations);
    v("non_cacheable", s.non_cacheable);
    v("compile_errors", s.compile_errors);
    v("time_saved_ms", s.time_saved_ms);
    v("total_links", s.total_links);
    v("link_hits", s.link_hits);
    v("link_misses", s.link_misses);
    v("link_non_cacheable", s.link_non_cacheable);
    v("dep_graph_contexts", s.dep_graph_contexts);
    v("dep_graph_files", s.dep_graph_files);
    v("sessions_total", s.sessions_total);
    v("sessions_active", s.sessions_active);
    v("cache_dir", s.cache_dir);
    v("dep_graph_version", s.dep_graph_version);
    v("dep_graph_disk_size", s.dep_graph_disk_size);
    v("watcher_settled", s.watcher_settled);
  }
  bool operator==(const DaemonStatus&) const = default;
};

struct RustArtifactInfo {
  static constexpr std::string_view kName = "RustArtifactInfo";
  std::string cache_key;
  std::vector<std::string> output_names;
  std::uint64_t payload_count = 0;
  template <typename Self, typename V> static void each(Self& s, V& v) {
    v("cache_key", s.cache_key);
    v("output_names", s.output_names);
    v("payload_count", s.payload_count);
  }
  bool operator==(const RustArtifactInfo&) const = default;
};

// A variant's number on the wire is its position in `value`.
struct LookupOutcome {
  static constexpr std::string_view kName = "LookupOutcome";
  struct Hit {
    static constexpr std::string_view kName = "Hit";
    ArtifactData artifact;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("artifact", s.artifact);
    }
    bool operator==(const Hit&) const = default;
  };
  using Miss = Unit<"Miss">;
  std::variant<Hit, Miss> value;
  bool operator==(const LookupOutcome&) const = default;
};

struct StoreOutcome {
  static constexpr std::string_view kName = "StoreOutcome";
  using Stored = Unit<"Stored">;
  using AlreadyExists = Unit<"AlreadyExists">;
  std::variant<Stored, AlreadyExists> value;
  bool operator==(const StoreOutcome&) const = default;
};

} // namespace kestrum_protocol
