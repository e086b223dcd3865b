/*
 * Finds the file a request's compiler name stands for and collects what identifies the tools
 * behind a compile line: content hashes, plus stat identities of the tools and of places where
 * another program would be picked instead. `resolve_compiler` comes first; its file and
 * passed-over places feed `compiler_identity`, which hashes the driver, asks the caches in
 * `ToolIdentities` for its directories and assembler, and checks that answer against the places
 * searched earlier. Those caches are shared between requests. A probe that times out ends the
 * collection early with `probe_timed_out` set, so callers must look at that before using the rest.
 */
#include "kestrum-daemon/toolchain/compiler_identity.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "kestrum-compiler/clang_config.hpp"
#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-fscache/env.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kestrum_daemon::toolchain {

using kestrum_depgraph::context::EnvList;

std::string probe_timed_out_text(std::string_view tool) {
  return fmt::format("{} did not answer within {} s", tool, platform::kProbeLimit.count());
}

std::optional<std::string> check_working_dir(std::string_view cwd) {
  if (cwd.starts_with('/')) return std::nullopt;
  return fmt::format("working directory must be an absolute path: {}", cwd);
}

std::expected<ResolvedCompiler, std::string> resolve_compiler(std::string_view compiler,
                                                              std::string_view cwd,
                                                              const std::optional<EnvList>& env) {
  if (auto bad = check_working_dir(cwd)) return std::unexpected(std::move(*bad));
  // A name with "/" is neither searched for nor checked to exist: "bin/cc" in "/w" becomes
  // "/w/bin/cc", with no passed places.
  if (compiler.find('/') != std::string_view::npos)
    return ResolvedCompiler{NormalizedPath(compiler.starts_with('/')
                                               ? std::string(compiler)
                                               : std::string(cwd) + "/" + std::string(compiler)),
                            {},
                            std::nullopt};
  std::optional<platform::EnvPairs> pairs;
  if (env) pairs = platform::EnvPairs(env->begin(), env->end());
  std::vector<platform::PassedPlace> passed;
  auto found = platform::resolve_program(std::string(compiler), pairs, std::string(cwd), &passed);
  if (!found || found->find('/') == std::string::npos)
    return std::unexpected(fmt::format("compiler not found: {}", compiler));
  // A relative PATH entry is taken from the working directory.
  const auto absolute = [cwd](const std::string& p) {
    return NormalizedPath(p.starts_with('/') ? p : std::string(cwd) + "/" + p);
  };
  ResolvedCompiler out{absolute(*found), {}, *found};
  for (const platform::PassedPlace& place : passed) {
    std::optional<kestrum_fscache::FileStamp> stamp;
    // The stat the lookup itself made is reused, so a file that appears later still differs from
    // the record. A place where nothing was seen keeps an empty stamp.
    if (place.seen) stamp = kestrum_fscache::file_stat_of(*place.seen).stamp;
    out.passed.push_back(FileIdentity{absolute(place.path), stamp});
  }
  return out;
}

std::expected<NormalizedPath, std::string>
resolve_compiler_path(std::string_view compiler, std::string_view cwd,
                      const std::optional<EnvList>& env) {
  auto found = resolve_compiler(compiler, cwd, env);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->file);
}

EnvList effective_env(const std::optional<EnvList>& env) {
  if (env) return *env;
  EnvList out;
  // glibc's clearenv() leaves `environ` null, hence the first test.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// `program_forms` can stay, being keyed by content hash: a program appearing elsewhere doesn't
// change the bytes of a known one.
void ToolIdentities::forget_probes() {
  assemblers.clear();
  driver_dirs.clear();
}

std::string helper_search_key(std::string_view driver,
                              std::span<const kestrum_depgraph::context::EnvVar> env,
                              std::span<const std::string> b_dirs, std::string_view cwd) {
  // NUL separates the parts: no argument or variable can hold it.
  std::string key = std::string(driver) + '\0' + std::string(cwd);
  for (std::string_view name : {"PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX", "LIBRARY_PATH"}) {
    std::optional<std::string_view> value;
    // A name listed twice counts with its last value.
    for (const auto& [n, v] : env)
      if (n == name) value = v;
    key += '\0';
    // The "=" keeps an empty variable apart from a missing one: PATH set to "" adds "=", no PATH
    // adds "-". The names themselves are left out because the loop's order is fixed.
    key += value ? "=" + std::string(*value) : std::string("-");
  }
  for (const auto& d : b_dirs) key += '\0' + d;
  return key;
}

ProgramForm program_form(const NormalizedPath& path) {
  std::ifstream in(path.path(), std::ios::binary);
  char magic[4] = {};
  // A file that can't be opened or is empty yields no bytes and counts as Elf; one to three bytes
  // are too few for the magic and count as Other.
  if (!in.read(magic, sizeof magic))
    return in.gcount() == 0 ? ProgramForm::Elf : ProgramForm::Other;
  // The literal is in two pieces because a hex escape takes in all hex digits that follow: written
  // as one, the E would become part of the number.
  return std::string_view(magic, sizeof magic) == "\x7f"
                                                  "ELF"
             ? ProgramForm::Elf
             : ProgramForm::Other;
}

ProgramForm ProgramForms::of(const NormalizedPath& path,
                             const std::optional<kestrum_hash::ContentHash>& hash) {
  if (!hash) return program_form(path);
  {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(*hash); it != known_.end()) return it->second;
  }
  // Read without the lock, so a slow file doesn't hold up lookups of others. Two threads may read
  // the same bytes at once; both then store the same form.
  const ProgramForm form = program_form(path);
  std::lock_guard lock(mutex_);
  // Bounded, as a daemon may see many compilers over its life.
  constexpr std::size_t kCapacity = 1024;
  if (known_.size() >= kCapacity) known_.clear();
  known_.insert_or_assign(*hash, form);
  return form;
}

HashedTool hash_tool(kestrum_fscache::MetadataCache& metadata, const NormalizedPath& path) {
  HashedTool out;
  // The stat the hash was proven against is the identity it belongs to.
  std::optional<kestrum_fscache::FileStamp> proven;
  auto hash = metadata.lookup(path.path(), &proven);
  if (hash) out.hash = hash->hash;
  if (hash && proven) {
    out.identity = FileIdentity{path, *proven};
    return out;
  }
  // Unreadable, or changing while it was hashed: no identity the hash belongs to.
  out.identity = identify(path);
  // Overrides what `identify` reports: its stat was made after the hashing and may describe other
  // bytes.
  out.identity.usable = false;
  return out;
}

namespace {

// How many directories the PATH of `env` lists (0 without one).
std::size_t path_entries(std::span<const kestrum_depgraph::context::EnvVar> env) {
  std::optional<std::string_view> path_list;
  for (const auto& [n, v] : env)
    if (n == "PATH") path_list = v;
  if (!path_list) return 0;
  // Empty entries count too, as `earlier_in_path` makes a candidate of each: "/a::/b" gives 3.
  // `assembler_candidates` compares the two numbers, so both must treat entries alike.
  return static_cast<std::size_t>(std::count(path_list->begin(), path_list->end(), ':')) + 1;
}

} // namespace

// Walks PATH until a candidate equals `found`. When none does, the result has one candidate per
// entry, which is how `assembler_candidates` tells that `found` lies outside PATH. With PATH
// "/a:bin:/c", `cwd` "/w" and `found` "/w/bin/as" the result is "/a/as" alone.
std::vector<NormalizedPath> earlier_in_path(std::string_view name, const NormalizedPath& found,
                                            std::span<const kestrum_depgraph::context::EnvVar> env,
                                            std::string_view cwd) {
  std::optional<std::string_view> path_list;
  for (const auto& [n, v] : env)
    if (n == "PATH") path_list = v;
  std::vector<NormalizedPath> out;
  if (!path_list) return out;
  std::string_view rest = *path_list;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string dir = entry.empty() ? std::string(cwd) : std::string(entry);
    if (!dir.starts_with('/')) dir = std::string(cwd) + "/" + dir;
    NormalizedPath candidate = NormalizedPath(dir).join(name);
    if (candidate == found) break;
    out.push_back(std::move(candidate));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<NormalizedPath>
assembler_candidates(const NormalizedPath& found, std::span<const std::string> b_dirs,
                     std::span<const kestrum_depgraph::context::EnvVar> env, std::string_view cwd,
                     const std::optional<DriverDirs>& dirs) {
  const auto name = kestrum_core::path_util::file_name(found.path());
  if (!name) return {};
  if (dirs) {
    // The driver tries the target-prefixed name, then the plain one, in each directory.
    std::vector<NormalizedPath> out;
    const std::string prefixed = dirs->machine + "-" + std::string(*name);
    for (const auto& d : dirs->programs)
      for (const std::string_view n : {std::string_view(prefixed), *name}) {
        NormalizedPath candidate = NormalizedPath(d).join(n);
        // What was collected so far is searched before `found`; later directories and PATH no
        // longer matter.
        if (candidate == found) return out;
        if (std::find(out.begin(), out.end(), candidate) == out.end())
          out.push_back(std::move(candidate));
      }
    const auto from_path = earlier_in_path(*name, found, env, cwd);
    // Fewer candidates than entries means the walk stopped at `found`: sitting in the third of 3
    // entries it leaves 2. With 3 of 3 it isn't in PATH, and the PATH places are left out.
    if (from_path.size() < path_entries(env))
      out.insert(out.end(), from_path.begin(), from_path.end());
    return out;
  }
  // The driver's own search order before PATH: -B, GCC_EXEC_PREFIX, then COMPILER_PATH.
  std::vector<std::string> prefixes(b_dirs.begin(), b_dirs.end());
  for (const auto& [n, v] : env)
    if (n == "GCC_EXEC_PREFIX" && !v.empty()) prefixes.push_back(v);
  for (const auto& [n, v] : env) {
    if (n != "COMPILER_PATH") continue;
    for (std::string_view rest = v; !rest.empty();) {
      const auto colon = rest.find(':');
      // Unlike in PATH, empty entries are skipped here; relative ones are joined to `cwd`.
      if (const auto entry = rest.substr(0, colon); !entry.empty())
        prefixes.push_back(entry.starts_with('/') ? std::string(entry)
                                                  : std::string(cwd) + "/" + std::string(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<NormalizedPath> out;
  for (const auto& dir : prefixes) {
    NormalizedPath candidate = NormalizedPath(dir).join(*name);
    if (candidate == found) return out;
    out.push_back(std::move(candidate));
  }
  const auto from_path = earlier_in_path(*name, found, env, cwd);
  // Found outside PATH (the driver's own directory): only the -B directories come first.
  if (from_path.size() == 0 || !(from_path.size() < path_entries(env))) return out;
  out.insert(out.end(), from_path.begin(), from_path.end());
  return out;
}

namespace {

// The target a Clang driver names its programs by: the line's, else that of the name it was
// started by, else its default; empty for a driver of another family or without its directories.
std::string clang_triple(const NormalizedPath& compiler, std::span<const std::string> args,
                         const std::optional<DriverDirs>& dirs) {
  if (!dirs ||
      kestrum_compiler::detect_family(compiler.path()) != kestrum_compiler::CompilerFamily::Clang)
    return {};
  std::string triple;
  // No early exit, so the last target option on the line wins. The 9 below is the length of
  // "--target=", and a "-target" with nothing after it is ignored.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--target=")) triple = args[i].substr(9);
    if ((args[i] == "-target" || args[i] == "--target") && i + 1 < args.size())
      triple = args[i + 1];
  }
  if (const auto program = kestrum_core::path_util::file_name(compiler.path());
      triple.empty() && program)
    triple = kestrum_compiler::clang_target_prefix(*program);
  return triple.empty() ? dirs->machine : triple;
}

} // namespace

CompilerIdentity compiler_identity(kestrum_fscache::MetadataCache& metadata, ToolIdentities& ids,
                                   const NormalizedPath& compiler, const NormalizedPath& resolved,
                                   std::span<const std::string> args, std::string_view cwd,
                                   const std::optional<EnvList>& env, Assembler assembler,
                                   const std::vector<FileIdentity>* passed) {
  CompilerIdentity out;
  auto name = kestrum_core::path_util::file_name(compiler.path());
  out.driver_name = name ? std::string(*name) : std::string(); // bytes as invoked
  HashedTool tool = hash_tool(metadata, resolved);
  out.compiler_hash = tool.hash;
  out.tools.push_back(std::move(tool.identity));
  // A compiler found through PATH is replaced by one put into an earlier PATH directory.
  const bool bare_name = compiler.path().find('/') == std::string::npos;
  // The stamps from the lookup are preferred to a new stat: a compiler put into an earlier
  // directory since then would otherwise be recorded as if the lookup had seen it.
  if (passed) out.tools.insert(out.tools.end(), passed->begin(), passed->end());
  // Returns ahead of `effective_env`, which copies the whole environment and is needed only for
  // the PATH walk or the assembler.
  if (assembler == Assembler::None && (passed || !bare_name)) return out;
  const EnvList child_env = effective_env(env);
  if (!passed && bare_name)
    for (const auto& earlier : earlier_in_path(compiler.path(), resolved, child_env, cwd))
      out.tools.push_back(identify(earlier));
  if (assembler == Assembler::None) return out;

  const auto b_dirs = kestrum_depgraph::assembler::b_dirs(args, cwd);
  std::optional<DriverDirs> dirs;
  // Without a hash of the driver `dirs` stays empty, and `assembler_candidates` falls back to the
  // -B list and the variables.
  if (out.compiler_hash) {
    auto asked = ids.driver_dirs.get_or_probe(resolved.path(), out.compiler_hash->to_hex(),
                                              child_env, b_dirs, std::string(cwd));
    if (!asked) {
      out.probe_timed_out = probe_timed_out_text(resolved.path());
      return out;
    }
    dirs = std::move(*asked);
  }
  // The result has two layers: no outer value is a timeout, an empty inner one is a driver that
  // answered without naming an assembler.
  auto as_path = ids.assemblers.get_or_probe(resolved.path(), child_env, b_dirs, std::string(cwd));
  // The places the driver looks before the assembler it takes, each stat'ed once: what that stat
  // saw both decides whether the cached answer holds and is recorded.
  std::vector<FileIdentity> earlier;
  const auto look_before = [&](const std::optional<std::string>& found) {
    std::vector<FileIdentity> seen;
    if (found)
      for (const NormalizedPath& p :
           assembler_candidates(NormalizedPath(*found), b_dirs, child_env, cwd, dirs))
        seen.push_back(identify(p));
    return seen;
  };
  const std::string triple = clang_triple(compiler, args, dirs);
  if (!triple.empty() && as_path && *as_path) {
    // Clang runs the first executable file of its places for the target the line gives, which
    // the probe does not name: taken here, the places before it recorded.
    HelperFiles found;
    look_along(clang_program_places(*dirs, b_dirs, triple, "as", child_env, cwd), true, found);
    // With no file present at these places the probe's answer stays, and no earlier places are
    // recorded.
    if (!found.present.empty()) {
      as_path = std::optional<std::string>(found.present.front().path());
      for (FileIdentity& id : found.places)
        if (id.path != found.present.front()) earlier.push_back(std::move(id));
    }
  } else if (as_path && *as_path) {
    earlier = look_before(*as_path);
    // An assembler that appeared where the driver looks first: the cached answer is stale.
    if (std::any_of(earlier.begin(), earlier.end(),
                    [](const FileIdentity& id) { return id.stamp.has_value(); })) {
      // Forgotten first, or the next line could return the same cached answer. The question is
      // repeated once and not in a loop, since a file may be present that the driver still passes
      // over.
      ids.assemblers.forget(resolved.path(), child_env, b_dirs, std::string(cwd));
      as_path = ids.assemblers.get_or_probe(resolved.path(), child_env, b_dirs, std::string(cwd));
      earlier = as_path ? look_before(*as_path) : std::vector<FileIdentity>{};
    }
  }
  // Catches a timeout of the first probe as well as of the repeated one above.
  if (!as_path) {
    out.probe_timed_out = probe_timed_out_text(resolved.path());
    return out;
  }
  // No assembler is a complete answer, not an error: the hash stays empty and no timeout is
  // reported.
  if (!*as_path) return out;
  HashedTool as = hash_tool(metadata, NormalizedPath(**as_path));
  // Empty when the file can't be read, while `assembler` below still names it.
  out.assembler_hash = as.hash;
  out.assembler = NormalizedPath(**as_path);
  out.tools.push_back(std::move(as.identity));
  out.tools.insert(out.tools.end(), std::make_move_iterator(earlier.begin()),
                   std::make_move_iterator(earlier.end()));
  return out;
}

} // namespace kestrum_daemon::toolchain
