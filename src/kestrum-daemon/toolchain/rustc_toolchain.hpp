// The toolchain behind a rustc: a rustup proxy runs whichever toolchain the `+toolchain` argument,
// RUSTUP_TOOLCHAIN, a rust-toolchain file of the working directory or its parents, or rustup's
// default names, so the proxy file's own hash says nothing about the compiler. The identity used
// instead is the hash of `rustc -vV` run as the request would run it (its environment, its
// working directory, its selector), cached per proxy, selector and setting, and trusted while
// rustup's settings file, the rust-toolchain files and the selected toolchain's own rustc keep
// their stat identities: `rustup default`, a directory override and `rustup update` are seen
// without hashing a toolchain on every request.
// Thread-safety: `RustcToolchainCache` may be used from any threads at once; its `get_or_probe`
// blocks while rustc runs, and holds up only callers asking the same question meanwhile.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-fscache/file_identity.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/io_error.hpp"
#include "platform/keyed_slots.hpp"

namespace kestrum_daemon::toolchain {

struct RustcToolchain {
  kestrum_hash::ContentHash hash; // of the `-vV` output
  // The files whose change may select or replace the toolchain (absent ones included).
  std::vector<kestrum_fscache::FileIdentity> identities;
  std::optional<std::string> sysroot; // `--print sysroot`, when it answered with a path
  std::optional<std::string> host;    // the target triple `-vV` names as its host
};

// The `+toolchain` selector: rustup reads it only as the first argument.
std::optional<std::string> toolchain_selector(std::span<const std::string> args);

// rustup's settings file for this environment ($RUSTUP_HOME/settings.toml, else
// $HOME/.rustup/settings.toml), then "rust-toolchain" and "rust-toolchain.toml" in `cwd` and each
// of its parents.
std::vector<kestrum_core::NormalizedPath>
toolchain_choice_files(std::span<const kestrum_depgraph::context::EnvVar> env,
                       std::string_view cwd);

class RustcToolchainCache {
public:
  // The toolchain `compiler` (hashing to `compiler_hash`) runs for a request with this
  // environment (the one the child gets), working directory and arguments; none when rustc
  // cannot be run or fails. A cached entry whose identities still hold is answered without
  // running anything. A rustc that does not answer within the probe limit fails the call with
  // `platform::timed_out_error()` (or that of a run given up on).
  std::expected<std::optional<RustcToolchain>, platform::IoError>
  get_or_probe(const kestrum_core::NormalizedPath& compiler,
               const kestrum_hash::ContentHash& compiler_hash, std::span<const std::string> args,
               std::span<const kestrum_depgraph::context::EnvVar> env, std::string_view cwd);

  void clear() { entries_.clear(); }

private:
  platform::KeyedSlots<RustcToolchain> entries_;
};

} // namespace kestrum_daemon::toolchain
