// `Request`: the 17 kinds of message a client sends. The variant number on the wire is the
// alternative's position in `Request::Variant`. Plain values, moved between tasks.
#pragma once

#include "kestrum-protocol/records.hpp"

namespace kestrum_protocol {

// The process that sent a tool request, as the daemon's end of the connection learns it from the
// kernel when the request arrives; never on the wire. Its umask decides the modes of the files the
// request writes, and its id names the launcher's own link to an archive the line changes.
struct Peer {
  std::uint32_t pid = 0; // 0: not known
  std::optional<std::uint32_t> umask;
  bool operator==(const Peer&) const = default;
};

struct Request {
  static constexpr std::string_view kName = "Request";

  using Ping = Unit<"Ping">;
  using Shutdown = Unit<"Shutdown">;
  using Status = Unit<"Status">;
  struct Lookup {
    static constexpr std::string_view kName = "Lookup";
    std::string cache_key;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("cache_key", s.cache_key);
    }
    bool operator==(const Lookup&) const = default;
  };
  struct Store {
    static constexpr std::string_view kName = "Store";
    std::string cache_key;
    ArtifactData artifact;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("cache_key", s.cache_key);
      v("artifact", s.artifact);
    }
    bool operator==(const Store&) const = default;
  };
  struct SessionStart {
    static constexpr std::string_view kName = "SessionStart";
    std::uint32_t client_pid = 0;
    NormalizedPath working_dir;
    std::optional<NormalizedPath> log_file;
    bool track_stats = false;
    std::optional<NormalizedPath> journal_path;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("client_pid", s.client_pid);
      v("working_dir", s.working_dir);
      v("log_file", s.log_file);
      v("track_stats", s.track_stats);
      v("journal_path", s.journal_path);
    }
    bool operator==(const SessionStart&) const = default;
  };
  struct Compile {
    static constexpr std::string_view kName = "Compile";
    std::string session_id;
    std::vector<std::string> args;
    NormalizedPath cwd;
    NormalizedPath compiler;
    Env env;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("session_id", s.session_id);
      v("args", s.args);
      v("cwd", s.cwd);
      v("compiler", s.compiler);
      v("env", s.env);
    }
    Peer peer; // not sent: set by the daemon
    bool operator==(const Compile&) const = default;
  };
  struct SessionEnd {
    static constexpr std::string_view kName = "SessionEnd";
    std::string session_id;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("session_id", s.session_id);
    }
    bool operator==(const SessionEnd&) const = default;
  };
  using Clear = Unit<"Clear">;
  struct CompileEphemeral {
    static constexpr std::string_view kName = "CompileEphemeral";
    std::uint32_t client_pid = 0;
    NormalizedPath working_dir;
    NormalizedPath compiler;
    std::vector<std::string> args;
    NormalizedPath cwd;
    Env env;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("client_pid", s.client_pid);
      v("working_dir", s.working_dir);
      v("compiler", s.compiler);
      v("args", s.args);
      v("cwd", s.cwd);
      v("env", s.env);
    }
    Peer peer; // not sent: set by the daemon
    bool operator==(const CompileEphemeral&) const = default;
  };
  struct LinkEphemeral {
    static constexpr std::string_view kName = "LinkEphemeral";
    std::uint32_t client_pid = 0;
    NormalizedPath tool;
    std::vector<std::string> args;
    NormalizedPath cwd;
    Env env;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("client_pid", s.client_pid);
      v("tool", s.tool);
      v("args", s.args);
      v("cwd", s.cwd);
      v("env", s.env);
    }
    Peer peer; // not sent: set by the daemon
    bool operator==(const LinkEphemeral&) const = default;
  };
  // Asks for a session's statistics (not the `kestrum_protocol::SessionStats` record).
  struct SessionStats {
    static constexpr std::string_view kName = "SessionStats";
    std::string session_id;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("session_id", s.session_id);
    }
    bool operator==(const SessionStats&) const = default;
  };
  struct FingerprintCheck {
    static constexpr std::string_view kName = "FingerprintCheck";
    NormalizedPath cache_file;
    std::string cache_type;
    NormalizedPath root;
    std::vector<std::string> extensions;
    std::vector<std::string> include_globs;
    std::vector<std::string> exclude;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("cache_file", s.cache_file);
      v("cache_type", s.cache_type);
      v("root", s.root);
      v("extensions", s.extensions);
      v("include_globs", s.include_globs);
      v("exclude", s.exclude);
    }
    bool operator==(const FingerprintCheck&) const = default;
  };
  // The three requests that name one fingerprinted tree by its cache file.
  template <VariantName Name> struct ByCacheFile {
    static constexpr std::string_view kName = Name.view();
    NormalizedPath cache_file;
    template <typename Self, typename V> static void each(Self& s, V& v) {
      v("cache_file", s.cache_file);
    }
    bool operator==(const ByCacheFile&) const = default;
  };
  using FingerprintMarkSuccess = ByCacheFile<"FingerprintMarkSuccess">;
  using FingerprintMarkFailure = ByCacheFile<"FingerprintMarkFailure">;
  using FingerprintInvalidate = ByCacheFile<"FingerprintInvalidate">;
  using ListRustArtifacts = Unit<"ListRustArtifacts">;

  using Variant = std::variant<Ping, Shutdown, Status, Lookup, Store, SessionStart, Compile,
                               SessionEnd, Clear, CompileEphemeral, LinkEphemeral, SessionStats,
                               FingerprintCheck, FingerprintMarkSuccess, FingerprintMarkFailure,
                               FingerprintInvalidate, ListRustArtifacts>;
  Variant value;

  template <typename T> bool is() const { return std::holds_alternative<T>(value); }
  template <typename T> const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T> T* get_if() { return std::get_if<T>(&value); }
  bool operator==(const Request&) const = default;
};

} // namespace kestrum_protocol
