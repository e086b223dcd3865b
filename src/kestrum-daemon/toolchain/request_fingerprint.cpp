/*
 * Reduces a compile request (compiler, arguments, working directory and an optional environment)
 * to one content hash. The environment is first filtered to the variables chosen by name or named
 * in the arguments, then sorted, so unrelated variables and a different order of distinct names
 * leave the result alone. The pieces are normally hashed with NUL separators; a request that holds
 * a NUL itself goes through a length-prefixed layout with its own tag constant.
 */
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"

namespace kestrum_daemon::toolchain {

namespace ctx = kestrum_depgraph::context;

// A name accepted here splits fingerprints by its value; requests that differ only in a refused
// variable share one, unless an argument names it.
bool fingerprint_reads_var(std::string_view name) {
  // A line with an output variable set runs uncached: it must never share the fingerprint of
  // the line without it, which the first fast path may answer.
  return name == "PATH" || name == "RUSTUP_TOOLCHAIN" || name == "RUSTUP_HOME" || name == "HOME" ||
         ctx::is_compile_env_name(name) || ctx::is_rustc_env_name(name) || is_output_variable(name);
}

// A cl line may name a variable of its own whose value is a search path: "/external:env:NAME".
bool named_by_args(std::string_view name, std::span<const std::string> args) {
  // "/external:env:INC" matches the name INC exactly, case included; a bare prefix with nothing
  // after it names no variable.
  for (const std::string& a : args) {
    for (std::string_view prefix : {"/external:env:", "-external:env:"})
      if (a.size() > prefix.size() && std::string_view(a).starts_with(prefix) &&
          std::string_view(a).substr(prefix.size()) == name)
        return true;
  }
  return false;
}

EnvList fingerprint_env(std::span<const EnvVar> env, std::span<const std::string> args) {
  EnvList out;
  for (const auto& [given_name, given_value] : env) {
    // The child reads "name=value" up to its first "=" as the name.
    std::string_view name = given_name, value = given_value;
    // Declared outside the branch because name and value may view into it until they are copied
    // into `out`.
    std::string joined;
    // A given name "A=B" with value "c" joins to "A=B=c" and is split again as name "A", value
    // "B=c".
    if (const auto eq = given_name.find('='); eq != std::string::npos) {
      joined = given_name + "=" + given_value;
      name = std::string_view(joined).substr(0, eq);
      value = std::string_view(joined).substr(eq + 1);
    }
    if (!fingerprint_reads_var(name) && !named_by_args(name, args)) continue;
    // A repeated name keeps one entry, and the last value given wins.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const EnvVar& v) { return v.first == name; });
    if (it != out.end())
      it->second = std::string(value);
    else
      out.emplace_back(std::string(name), std::string(value));
  }
  // Names are unique by now, so comparing them alone fixes a single order.
  std::sort(out.begin(), out.end(),
            [](const EnvVar& a, const EnvVar& b) { return a.first < b.first; });
  return out;
}

namespace {

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Whether a NUL-separated layout could read the request as another one: a NUL inside a piece.
bool needs_framing(std::string_view compiler, std::span<const std::string> args,
                   std::string_view cwd, const std::optional<EnvList>& env) {
  if (has_nul(compiler) || has_nul(cwd)) return true;
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return has_nul(a); }))
    return true;
  // Checked before filtering, so a NUL in a variable that is dropped later selects the framed
  // layout too.
  if (env)
    for (const auto& [name, value] : *env)
      if (has_nul(name) || has_nul(value)) return true;
  return false;
}

void framed(kestrum_hash::StreamHasher& h, std::string_view piece) {
  std::uint64_t n = piece.size();
  unsigned char len[8];
  // Lowest byte first, whatever the host's byte order: a length of 258 gives 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  h.update(std::string_view(reinterpret_cast<const char*>(len), sizeof len)).update(piece);
}

kestrum_hash::ContentHash framed_fingerprint(std::string_view compiler,
                                             std::span<const std::string> args,
                                             std::string_view cwd,
                                             const std::optional<EnvList>& env) {
  kestrum_hash::StreamHasher h;
  h.update(kRequestFingerprintFramedTag).nul();
  framed(h, kestrum_core::normalize_for_key(compiler));
  // The count marks where the arguments end, so the working directory cannot pass for one more
  // argument.
  framed(h, std::to_string(args.size()));
  for (const auto& a : args) framed(h, a);
  framed(h, kestrum_core::normalize_for_key(cwd));
  if (env) {
    const EnvList vars = fingerprint_env(*env, args);
    framed(h, std::to_string(vars.size()));
    for (const auto& [name, value] : vars) {
      framed(h, name);
      framed(h, value);
    }
  }
  return h.finalize();
}

} // namespace

kestrum_hash::ContentHash request_fingerprint(std::string_view compiler,
                                              std::span<const std::string> args,
                                              std::string_view cwd,
                                              const std::optional<EnvList>& env) {
  if (needs_framing(compiler, args, cwd, env)) return framed_fingerprint(compiler, args, cwd, env);
  kestrum_hash::StreamHasher h;
  h.update(kRequestFingerprintTag).nul();
  h.update(kestrum_core::normalize_for_key(compiler)).nul();
  for (const auto& a : args) h.update(a).nul();
  h.update(kestrum_core::normalize_for_key(cwd));
  // The marker is written even when no variable is kept, so an empty environment hashes
  // differently from the same request with none.
  if (env) {
    h.nul().update("env").nul();
    for (const auto& [name, value] : fingerprint_env(*env, args))
      h.update(name).update("=").update(value).nul();
  }
  return h.finalize();
}

} // namespace kestrum_daemon::toolchain
