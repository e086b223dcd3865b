// `Response`: the 15 kinds of reply the daemon sends, one per request. The variant number on the
// wire is the alternative's position in `Response::Variant`. Plain values, moved between tasks.
#pragma once

#include "kestrum-protocol/records.hpp"

namespace kestrum_protocol {

// A default-constructed Response holds Pong, the first alternative, which gives the decoder an
// object to fill. Having a variant `value` as well as `kName`, it counts as a VariantWrapper and
// not as a Record.
struct Response {
  static constexpr std::string_view kName = "Response";

  using Pong = Unit<"Pong">;
  using ShuttingDown = Unit<"ShuttingDown">;
  // Variants with one unnamed payload (kUnnamed): "Status(DaemonStatus { .. })".
  struct Status {
    static constexpr std::string_view kName = "Status";
    // The Unnamed concept looks for the presence of this member, not its value, so setting it to
    // false would not turn it off there.
    static constexpr bool kUnnamed = true;
    DaemonStatus status;
    // The payload has no field name to show, so the visitor gets an empty one.
    template <typename Self, typename V> static void each(Self& s, V& v) { v("", s.status); }
    bool operator==(const Status&) const = default;
  };
  // Two variant numbers follow one another on the wire: a Miss is 3 for LookupResult, then 1 for
  // its position in LookupOutcome.
  struct LookupResult {
    static constexpr std::string_view kName = "LookupResult";
    static constexpr bool kUnnamed = true;
    LookupOutcome outcome;
    template <typename Self, typename V> static void each(Self& s, V& v) { v("", s.outcome); }
    bool operator==(const LookupResult&) const = default;
  };
  struct StoreResult {
    static constexpr std::string_view kName = "StoreResult";
    static constexpr bool kUnnamed = true;
    StoreOutcome outcome;
    template <typename Self, typename V> static void each(Self& s, V& v) { v("", s.outcome); }
    bool operator==(const StoreResult&) const = default;
  };
  struct SessionStarted {
    static constexpr std::string_view kName = "SessionStarted";
    std::string session_id;
    std::optional<NormalizedPath> journal_path;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      // The order of these calls is the wire order in both directions, so swapping two lines
      // changes the protocol even though encoder and decoder still agree with each other.
      v("session_id", s.session_id);
      v("journal_path", s.journal_path);
    }
    bool operator==(const SessionStarted&) const = default;
  };
  // With both outputs empty the payload is 25 bytes: 4 for the variant number, 4 for the exit
  // code, 8 for the length of either output and 1 for `cached`.
  struct CompileResult {
    static constexpr std::string_view kName = "CompileResult";
    std::int32_t exit_code = 0;
    SharedBytes stdout_bytes; // "stdout"
    SharedBytes stderr_bytes; // "stderr"
    bool cached = false;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("exit_code", s.exit_code);
      v("stdout", s.stdout_bytes);
      v("stderr", s.stderr_bytes);
      v("cached", s.cached);
    }
    bool operator==(const CompileResult&) const = default;
  };
  // SessionEnded and SessionStatsResult carry the same optional statistics.
  template <VariantName Name> struct WithStats {
    // The name as template argument makes the two aliases distinct types. `is` and `get_if` need
    // that, since std::holds_alternative and std::get_if compile only for a type that occurs once
    // in the variant.
    static constexpr std::string_view kName = Name.view();
    // The statistics record at namespace level; Response declares no SessionStats of its own,
    // whereas Request does.
    std::optional<SessionStats> stats;
    template <typename Self, typename V> static void each(Self& s, V& v) { v("stats", s.stats); }
    bool operator==(const WithStats&) const = default;
  };
  using SessionEnded = WithStats<"SessionEnded">;
  struct LinkResult {
    static constexpr std::string_view kName = "LinkResult";
    std::int32_t exit_code = 0;
    SharedBytes stdout_bytes; // "stdout"
    SharedBytes stderr_bytes; // "stderr"
    bool cached = false;
    std::optional<std::string> warning;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("exit_code", s.exit_code);
      v("stdout", s.stdout_bytes);
      v("stderr", s.stderr_bytes);
      v("cached", s.cached);
      // Comes after the four fields shared with CompileResult. An absent warning still takes one
      // tag byte, 0; a present one is tag 1 followed by the text.
      v("warning", s.warning);
    }
    bool operator==(const LinkResult&) const = default;
  };
  struct Error {
    static constexpr std::string_view kName = "Error";
    std::string message;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("message", s.message);
    }
    bool operator==(const Error&) const = default;
  };
  struct Cleared {
    static constexpr std::string_view kName = "Cleared";
    std::uint64_t artifacts_removed = 0;
    std::uint64_t metadata_cleared = 0;
    std::uint64_t dep_graph_contexts_cleared = 0;
    std::uint64_t on_disk_bytes_freed = 0;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("artifacts_removed", s.artifacts_removed);
      v("metadata_cleared", s.metadata_cleared);
      v("dep_graph_contexts_cleared", s.dep_graph_contexts_cleared);
      v("on_disk_bytes_freed", s.on_disk_bytes_freed);
    }
    bool operator==(const Cleared&) const = default;
  };
  using SessionStatsResult = WithStats<"SessionStatsResult">;
  struct FingerprintCheckResult {
    static constexpr std::string_view kName = "FingerprintCheckResult";
    std::string decision;
    std::optional<std::string> reason;
    std::vector<std::string> changed_files;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("decision", s.decision);
      v("reason", s.reason);
      v("changed_files", s.changed_files);
    }
    bool operator==(const FingerprintCheckResult&) const = default;
  };
  using FingerprintAck = Unit<"FingerprintAck">;
  struct RustArtifactList {
    static constexpr std::string_view kName = "RustArtifactList";
    std::vector<RustArtifactInfo> artifacts;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("artifacts", s.artifacts);
    }
    bool operator==(const RustArtifactList&) const = default;
  };

  using Variant =
      std::variant<Pong, ShuttingDown, Status, LookupResult, StoreResult, SessionStarted,
                   CompileResult, SessionEnded, LinkResult, Error, Cleared, SessionStatsResult,
                   FingerprintCheckResult, FingerprintAck, RustArtifactList>;
  // Inserting or reordering alternatives renumbers those after the change and breaks peers built
  // with the old order; one added at the end leaves the existing numbers alone.
  Variant value;

  template <typename T> bool is() const { return std::holds_alternative<T>(value); }
  // Null when another alternative is held. The pointer refers into this Response, so it must not
  // be used after the Response is gone or holds another alternative.
  template <typename T> const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T> T* get_if() { return std::get_if<T>(&value); }
  bool operator==(const Response&) const = default;
};

} // namespace kestrum_protocol
