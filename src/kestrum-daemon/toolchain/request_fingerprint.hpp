// The request fingerprint: a BLAKE3 digest of what a compile request says before anything is
// parsed (compiler path, expanded arguments, working directory, and the environment variables
// that the context key or its checks read), under which `request_map` remembers the request's
// context. Two requests with one fingerprint describe one compile as far as the first fast path
// can tell; everything else the answer rests on is checked by its freshness test.
// Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum-depgraph/context.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_depgraph::context::EnvList;
using kestrum_depgraph::context::EnvVar;

inline constexpr std::string_view kRequestFingerprintTag = "kestrum-request-v1";
inline constexpr std::string_view kRequestFingerprintFramedTag = "kestrum-request-v1+framed";

// Whether a compile's key or its checks read the variable: the C/C++ context's variables, the
// program search path, the variables of rustc lines (`select_rustc_env`) and what chooses a
// rustup toolchain (RUSTUP_TOOLCHAIN, RUSTUP_HOME, HOME).
bool fingerprint_reads_var(std::string_view name);

// The variables of `env` that `fingerprint_reads_var` keeps, one per name with the last value
// given, sorted by name. A name holding "=" is split as the child reads "name=value": at the
// first "=".
// Also kept: a variable the line itself names as a search path ("/external:env:NAME").
EnvList fingerprint_env(std::span<const EnvVar> env, std::span<const std::string> args = {});

// Bytes hashed: the tag and a NUL; the key text of the compiler path and a NUL; each argument
// and a NUL; the key text of the working directory. With a client environment (even an empty
// one) there follow a NUL, "env", a NUL, and "name=value" and a NUL per variable of
// `fingerprint_env`; without one (the compiler runs with the daemon's own) nothing follows.
// A request any of whose pieces holds a NUL would read, so joined,
// like another one ("-DA\0-DB" like "-DA" and "-DB"): its bytes are instead the framed tag and a
// NUL, then each piece as its length (8 bytes, little-endian) and its bytes: the compiler's key
// text, the number of arguments in decimal, each argument, the working directory's key text, and
// with an environment the number of kept variables in decimal and each name and value.
kestrum_hash::ContentHash request_fingerprint(std::string_view compiler,
                                              std::span<const std::string> args,
                                              std::string_view cwd,
                                              const std::optional<EnvList>& env);

} // namespace kestrum_daemon::toolchain
