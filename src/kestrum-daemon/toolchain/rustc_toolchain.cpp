/*
 * Finds out which toolchain a rustc call would really use by running that compiler, and remembers
 * the answer. `get_or_probe` builds a key from the request, locks that key's slot and compares the
 * stored file identities with the disk; only when they differ, or nothing is stored, does it run
 * `-vV` and then `--print sysroot`. The first report gives the hash and host, the second leads to
 * the toolchain's own `bin/rustc`, whose identity joins those of the choice files. An answer is
 * stored only once that last identity has a stamp; shorter answers are returned but probed again
 * on the next call.
 */
#include "kestrum-daemon/toolchain/rustc_toolchain.hpp"

#include <algorithm>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;
using kestrum_depgraph::context::EnvVar;

namespace {

// A variable set to nothing comes back as an empty view, while an unset one gives none; the cache
// key depends on that difference.
std::optional<std::string_view> env_value(std::span<const EnvVar> env, std::string_view name) {
  std::optional<std::string_view> out;
  for (const auto& [n, v] : env)
    if (n == name) out = v; // the last one given counts
  return out;
}

// None when rustc could not be run or failed; the error when it did not answer in time.
std::expected<std::optional<platform::ProcessOutput>, platform::IoError>
run_rustc(const NormalizedPath& compiler, const std::optional<std::string>& selector,
          std::string_view what, std::span<const EnvVar> env, std::string_view cwd) {
  platform::ProcessSpec spec;
  spec.program = compiler.path();
  // The selector has to come before the flags, because rustup reads it only as the first argument.
  if (selector) spec.args.push_back(*selector);
  if (what == "sysroot") {
    spec.args.insert(spec.args.end(), {"--print", "sysroot"});
  } else {
    spec.args.push_back("-vV");
  }
  spec.cwd = std::string(cwd);
  spec.env = platform::EnvPairs(env.begin(), env.end());
  auto out = platform::run_process(spec, platform::TimeLimit{});
  if (!out && platform::is_unanswered(out.error())) return std::unexpected(out.error());
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::optional(std::move(*out));
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The value of the "host: " line of a `-vV` report.
std::optional<std::string> host_of(std::string_view report) {
  for (std::size_t at = 0; at < report.size();) {
    const auto nl = report.find('\n', at);
    const std::string_view line =
        report.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The 6 skips "host: " itself. A last line without a line feed is still examined, since the
    // loop breaks only after this test.
    if (line.starts_with("host: ")) return trimmed(std::string(line.substr(6)));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

std::vector<kestrum_fscache::FileIdentity> identities_of(std::span<const NormalizedPath> paths) {
  std::vector<kestrum_fscache::FileIdentity> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(identify(p));
  return out;
}

// Stops at the first file that differs; an empty list holds trivially.
bool still_hold(std::span<const kestrum_fscache::FileIdentity> ids) {
  return std::all_of(ids.begin(), ids.end(), [](const kestrum_fscache::FileIdentity& id) {
    return identify(id.path) == id;
  });
}

} // namespace

// A lone "+" is not a selector. "+nightly" is returned with its plus sign, ready to be passed on
// unchanged by `run_rustc`.
std::optional<std::string> toolchain_selector(std::span<const std::string> args) {
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '+') return args[0];
  return std::nullopt;
}

std::vector<NormalizedPath> toolchain_choice_files(std::span<const EnvVar> env,
                                                   std::string_view cwd) {
  std::vector<NormalizedPath> out;
  // An empty RUSTUP_HOME counts as unset and falls through to HOME. With neither, the list starts
  // at the working directory's own files.
  if (auto home = env_value(env, "RUSTUP_HOME"); home && !home->empty())
    out.emplace_back(NormalizedPath(*home).join("settings.toml"));
  else if (auto h = env_value(env, "HOME"); h && !h->empty())
    out.emplace_back(NormalizedPath(*h).join(".rustup/settings.toml"));
  std::optional<std::string_view> dir = cwd;
  // Both names are listed whether or not the files exist, so that one created later is noticed.
  // The walk ends when the parent is none, empty or the directory itself, which keeps it from
  // spinning at the root.
  while (dir && !dir->empty()) {
    NormalizedPath d(*dir);
    out.push_back(d.join("rust-toolchain"));
    out.push_back(d.join("rust-toolchain.toml"));
    auto parent = kestrum_core::path_util::parent(*dir);
    if (!parent || *parent == *dir) break;
    dir = parent;
  }
  return out;
}

std::expected<std::optional<RustcToolchain>, platform::IoError> RustcToolchainCache::get_or_probe(
    const NormalizedPath& compiler, const kestrum_hash::ContentHash& compiler_hash,
    std::span<const std::string> args, std::span<const EnvVar> env, std::string_view cwd) {
  const auto selector = toolchain_selector(args);
  const auto pinned = env_value(env, "RUSTUP_TOOLCHAIN");
  const auto files = toolchain_choice_files(env, cwd);
  // The NUL between parts keeps neighbours from running together: "ab" with "c" and "a" with "bc"
  // give different keys.
  std::string key = compiler.path();
  key.push_back('\0');
  key += compiler_hash.to_hex();
  key.push_back('\0');
  key += selector.value_or("");
  key.push_back('\0');
  // The "=" separates a variable set to nothing ("=") from an unset one ("").
  key += pinned ? "=" + std::string(*pinned) : std::string();
  key.push_back('\0');
  key += cwd;
  key.push_back('\0');
  key += files.empty() ? std::string() : files.front().path(); // where the settings live

  auto slot = entries_.slot(key);
  // Held through both runs of rustc, so a second caller with the same key waits here and then
  // finds the stored value.
  std::lock_guard lock(slot->mu);
  if (slot->value) {
    if (still_hold(slot->value->identities)) return slot->value;
    // Dropped before probing, so a probe that fails leaves the slot empty rather than holding a
    // stale toolchain.
    slot->value.reset();
  }
  // Identities are taken before rustc runs: a change meanwhile leaves the entry stale.
  auto ids = identities_of(files);
  auto version = run_rustc(compiler, selector, "version", env, cwd);
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::nullopt;
  RustcToolchain tc{kestrum_hash::hash_bytes((*version)->stdout_bytes), std::move(ids),
                    std::nullopt, host_of((*version)->stdout_bytes)};
  auto sysroot = run_rustc(compiler, selector, "sysroot", env, cwd);
  if (!sysroot) return std::unexpected(sysroot.error());
  if (!*sysroot) return tc; // answered, but nothing tells when it goes stale: not kept
  const std::string root = trimmed(std::move((*sysroot)->stdout_bytes));
  if (root.empty() || root.front() != '/') return tc;
  tc.sysroot = root;
  tc.identities.push_back(identify(NormalizedPath(root).join("bin/rustc")));
  // Without a stamp there is nothing to compare later, so the answer goes out, sysroot included,
  // but is not kept.
  if (!tc.identities.back().stamp) return tc;
  slot->value = tc;
  return tc;
}

} // namespace kestrum_daemon::toolchain
