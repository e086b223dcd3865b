/*
 * Finds out which assembler a compiler driver would run by asking the driver itself, then keeps
 * the answer. The arguments become a `Probe`, which holds both the process to start and the key
 * its answer is kept under, so the two are built from the same inputs. The driver's printed text
 * is trimmed and resolved to an executable path. Looking up and dropping an answer build the key
 * through the same function, so they agree only when given equal arguments.
 */
#include "kestrum-depgraph/assembler.hpp"

#include <algorithm>
#include <array>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrum-core/path_util.hpp"
#include "platform/process.hpp"

namespace kestrum_depgraph::assembler {
namespace {

// What the probe's answer depends on besides the driver and the -B list.
constexpr std::array<std::string_view, 3> kProbeEnv = {"PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX"};

// The last entry of a repeated name wins; none means unset, which differs from set but empty.
std::optional<std::string> last_value(std::span<const context::EnvVar> env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : env)
    if (n == name) out = v;
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Probe {
  std::string cache_key;
  platform::ProcessSpec spec;
  std::string path_env;
};

Probe probe_of(const std::string& driver, std::span<const context::EnvVar> env,
               const std::vector<std::string>& b_dirs, const std::string& working_dir) {
  Probe p;
  p.spec.program = driver;
  for (const auto& d : b_dirs) p.spec.args.push_back("-B" + d);
  p.spec.args.emplace_back("-print-prog-name=as");
  p.spec.cwd = working_dir;
  // Engages an empty environment, so the driver gets only the variables added below.
  p.spec.env.emplace();
  // NUL separates the parts: no argument or variable can contain it.
  p.cache_key = driver + '\0' + working_dir;
  // "=" marks a set variable and "-" an unset one, so an empty PATH and a missing PATH give
  // different keys.
  for (auto name : kProbeEnv) {
    auto value = last_value(env, name);
    p.cache_key += std::string(1, '\0') + (value ? "=" + *value : "-");
    if (value) p.spec.env->emplace_back(std::string(name), *value);
  }
  for (const auto& d : b_dirs) p.cache_key += '\0' + d;
  p.path_env = last_value(env, "PATH").value_or("");
  return p;
}

std::optional<std::string>
answer(const Probe& p, const std::expected<platform::ProcessOutput, platform::IoError>& run) {
  // A driver that could not start or exited with an error counts as naming no assembler.
  if (!run || run->exit_code != 0) return std::nullopt;
  // The answer is one line; a path need not be UTF-8, so only ASCII white space is trimmed.
  std::string_view printed = run->stdout_bytes;
  constexpr std::string_view kSpace = " \t\r\n";
  // For all-blank output the first search gives npos, which `min` clamps to the size; the second
  // gives npos + 1 = 0, leaving an empty view.
  printed.remove_prefix(std::min(printed.find_first_not_of(kSpace), printed.size()));
  printed = printed.substr(0, printed.find_last_not_of(kSpace) + 1);
  if (printed.empty()) return std::nullopt;
  return resolve_program(printed, p.path_env, *p.spec.cwd);
}

} // namespace

std::vector<std::string> b_dirs(std::span<const std::string> args, std::string_view working_dir) {
  std::vector<std::string> out;
  auto add = [&](std::string_view d) {
    out.push_back(d.starts_with('/') ? std::string(d)
                                     : kestrum_core::path_util::join(working_dir, d));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // The separate form consumes the next argument; a trailing "-B" with nothing after it matches
    // neither branch and is ignored.
    if (a == "-B" && i + 1 < args.size())
      add(args[++i]);
    else if (a.size() > 2 && a.starts_with("-B"))
      add(a.substr(2));
  }
  return out;
}

std::optional<std::string> resolve_program(std::string_view printed, std::string_view path_env,
                                           std::string_view working_dir) {
  if (printed.find('/') != std::string_view::npos) {
    std::string path = printed.starts_with('/')
                           ? std::string(printed)
                           : kestrum_core::path_util::join(working_dir, printed);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  for (;;) {
    const auto colon = path_env.find(':');
    std::string_view dir = path_env.substr(0, colon);
    std::string base = dir.empty()            ? std::string(working_dir)
                       : dir.starts_with('/') ? std::string(dir)
                                              : kestrum_core::path_util::join(working_dir, dir);
    std::string candidate = kestrum_core::path_util::join(base, printed);
    if (is_executable_file(candidate)) return candidate;
    // Tested after the candidate, so the last entry is tried too; an empty `path_env` still gives
    // one round, in the working directory.
    if (colon == std::string_view::npos) return std::nullopt;
    path_env.remove_prefix(colon + 1);
  }
}

std::expected<std::optional<std::string>, platform::IoError>
AssemblerCache::get_or_probe(const std::string& driver, std::span<const context::EnvVar> env,
                             const std::vector<std::string>& b_dirs,
                             const std::string& working_dir) {
  Probe p = probe_of(driver, env, b_dirs, working_dir);
  auto slot = entries_.slot(p.cache_key);
  // Held while the driver runs: a second caller with the same key waits here, then finds the value
  // filled in.
  std::lock_guard lock(slot->mu);
  // The outer optional says whether the driver was asked; a kept inner none is returned without
  // asking again.
  if (slot->value) return *slot->value;
  auto run = platform::run_process(p.spec, platform::TimeLimit{});
  // Returns before the slot is filled, so the next call probes again; other errors fall through
  // and are kept as none.
  if (!run && platform::is_unanswered(run.error())) return std::unexpected(run.error());
  slot->value = answer(p, run);
  return *slot->value;
}

void AssemblerCache::forget(const std::string& driver, std::span<const context::EnvVar> env,
                            const std::vector<std::string>& b_dirs,
                            const std::string& working_dir) {
  entries_.forget(probe_of(driver, env, b_dirs, working_dir).cache_key);
}

} // namespace kestrum_depgraph::assembler
