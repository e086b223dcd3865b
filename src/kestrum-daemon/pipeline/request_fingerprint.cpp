/*
 * Hashes a request's compiler, arguments, working directory and, when one is given, its
 * environment into one ContentHash. The environment is first cut down to the variables the name
 * filter accepts and put in one canonical order, so neither other variables nor the order of the
 * list change the result.
 */
#include "kestrum-daemon/pipeline/request_fingerprint.hpp"

#include <algorithm>

#include "kestrum-core/path.hpp"

namespace kestrum_daemon::pipeline {

namespace ctx = kestrum_depgraph::context;

bool fingerprint_reads_var(std::string_view name) {
  return name == "PATH" || name == "RUSTUP_TOOLCHAIN" || name == "RUSTUP_HOME" || name == "HOME" ||
         ctx::is_compile_env_name(name) || ctx::is_rustc_env_name(name);
}

EnvList fingerprint_env(std::span<const EnvVar> env) {
  EnvList out;
  for (const auto& [name, value] : env) {
    if (!fingerprint_reads_var(name)) continue;
    // A name given twice keeps its last value: A=1 then A=2 leaves only A=2.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const EnvVar& v) { return v.first == name; });
    if (it != out.end())
      it->second = value;
    else
      out.emplace_back(name, value);
  }
  std::sort(out.begin(), out.end(),
            [](const EnvVar& a, const EnvVar& b) { return a.first < b.first; });
  return out;
}

kestrum_hash::ContentHash request_fingerprint(std::string_view compiler,
                                              std::span<const std::string> args,
                                              std::string_view cwd,
                                              const std::optional<EnvList>& env) {
  kestrum_hash::StreamHasher h;
  h.update(kRequestFingerprintTag).nul();
  h.update(kestrum_core::normalize_for_key(compiler)).nul();
  for (const auto& a : args) h.update(a).nul();
  h.update(kestrum_core::normalize_for_key(cwd));
  // An empty environment still hashes the "env" marker, so it differs from having none.
  if (env) {
    h.nul().update("env").nul();
    for (const auto& [name, value] : fingerprint_env(*env))
      h.update(name).update("=").update(value).nul();
  }
  return h.finalize();
}

} // namespace kestrum_daemon::pipeline
