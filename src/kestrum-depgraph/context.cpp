#include "kestrum-depgraph/context.hpp"

#include <algorithm>
#include <array>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/key_bytes.hpp"

namespace kestrum_depgraph::context {
namespace {

using kestrum_core::NormalizedPath;

// The parsers deliver the sorted lists sorted already; the check keeps that case cheap.
template <typename T> void sort_bytes(std::vector<T>& v) {
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
}

// The key gathers its bytes in one buffer; these feed its sections.
void feed_paths(KeyBytes& k, std::string_view label, const std::vector<NormalizedPath>& v) {
  k.update(label).nul();
  for (const auto& p : v) k.update(p.path()).nul();
}

// `v` without the directories of `skip` (sorted).
void feed_paths_except(KeyBytes& k, std::string_view label, const std::vector<NormalizedPath>& v,
                       const std::vector<NormalizedPath>& skip) {
  k.update(label).nul();
  for (const auto& p : v)
    if (!std::binary_search(skip.begin(), skip.end(), p)) k.update(p.path()).nul();
}

void feed_strings(KeyBytes& k, std::string_view label, const std::vector<std::string>& v) {
  k.update(label).nul();
  for (const auto& s : v) k.update(s).nul();
}

// A list whose entries are free text followed by an optional section ("-C target" against
// "--target"): the count tells where the list ends.
void feed_counted(KeyBytes& k, std::string_view label, const std::vector<std::string>& v) {
  k.update(label).nul().update(std::to_string(v.size())).nul();
  for (const auto& s : v) k.update(s).nul();
}

void feed_optional(KeyBytes& k, std::string_view label, const std::optional<std::string>& v) {
  if (v) k.update(label).nul().update(*v).nul();
}

void feed_hash(KeyBytes& k, std::string_view label,
               const std::optional<kestrum_hash::ContentHash>& hash) {
  if (hash) k.update(label).nul().update(*hash).nul();
}

void feed_text(KeyBytes& k, std::string_view label, std::string_view text) {
  k.update(label).nul().update(text).nul();
}

void feed_env(KeyBytes& k, const EnvList& env) {
  k.update("env").nul();
  for (const auto& [name, value] : env) k.update(name).update("=").update(value).nul();
}

std::size_t size_of(const std::vector<std::string>& v) {
  std::size_t n = 16;
  for (const auto& s : v) n += s.size() + 1;
  return n;
}
std::size_t size_of(const std::vector<NormalizedPath>& v) {
  std::size_t n = 16;
  for (const auto& p : v) n += p.path().size() + 1;
  return n;
}

// Variables a C-family compiler driver reads: include search paths, reproducible-build time
// stamps, where the driver finds its own programs, the Apple SDK selection, and what shapes the
// diagnostics a hit replays (gcc quotes with U+2018 under a UTF-8 locale, translates under
// another language, finds the locale along LOCPATH, and colours and links as GCC_COLORS and
// GCC_URLS say); for a cl-style driver the options it prepends and appends (CL, _CL_) and its
// include path. PWD, when it names the working directory, is the spelling gcc and clang write into
// debug information. Every program reads the last two: they change which libraries it loads, and
// code loaded first.
constexpr std::array<std::string_view, 26> kCompileEnvNames = {
    "CCC_OVERRIDE_OPTIONS",
    "CPATH",
    "C_INCLUDE_PATH",
    "CPLUS_INCLUDE_PATH",
    "OBJC_INCLUDE_PATH",
    "OBJCPLUS_INCLUDE_PATH",
    "SOURCE_DATE_EPOCH",
    "GCC_EXEC_PREFIX",
    "COMPILER_PATH",
    "SDKROOT",
    "MACOSX_DEPLOYMENT_TARGET",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_CTYPE",
    "LC_MESSAGES",
    "LOCPATH",
    "GCC_COLORS",
    "GCC_URLS",
    "CL",
    "_CL_",
    "INCLUDE",
    "EXTERNAL_INCLUDE",
    "PWD",
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
};

// What the GCC driver, cc1 and cc1plus ask the environment for besides: the other variable
// naming the links of the diagnostics, the debug-compare mode (a second compile whose mismatch
// fails the line), the fix-it lines added to the diagnostics, the assembler options an LTO
// object records, and Debian's build options.
constexpr std::array<std::string_view, 5> kGccEnvNames = {
    "TERM_URLS", "GCC_COMPARE_DEBUG", "GCC_EXTRA_DIAGNOSTIC_OUTPUT", "COLLECT_AS_OPTIONS",
    "DEB_BUILD_OPTIONS"};

// What Clang and its LLVM ask for besides: the producer an LLVM bitcode object records, the
// switches a Darwin target records in its debug information, the other Apple deployment targets.
constexpr std::array<std::string_view, 5> kClangEnvNames = {
    "LLVM_OVERRIDE_PRODUCER", "RC_DEBUG_OPTIONS", "IPHONEOS_DEPLOYMENT_TARGET",
    "TVOS_DEPLOYMENT_TARGET", "WATCHOS_DEPLOYMENT_TARGET"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether a compiler of `family` reads the variable (a cl-style line may be clang-cl's).
bool family_reads(kestrum_compiler::CompilerFamily family, std::string_view name) {
  using kestrum_compiler::CompilerFamily;
  if (listed(kCompileEnvNames, name)) return true;
  if (family == CompilerFamily::Gcc) return listed(kGccEnvNames, name);
  return (family == CompilerFamily::Clang || family == CompilerFamily::Msvc) &&
         listed(kClangEnvNames, name);
}

// Variables rustc reads: the unstable-feature gate and the version its metadata records, the
// search path of target files, its own thread's stack, its backtraces and dumps, the colours of
// its log (RUSTC_LOG and the RUSTC_LOG_ settings write to stderr), the variables rustc.1 names,
// and those that change which libraries a program loads (rustc's own driver among them).
constexpr std::array<std::string_view, 19> kRustcEnvNames = {
    "SOURCE_DATE_EPOCH",
    "RUSTC_BOOTSTRAP",
    "RUSTC_FORCE_RUSTC_VERSION",
    "RUSTC_OVERRIDE_VERSION_STRING",
    "RUST_TARGET_PATH",
    "RUST_MIN_STACK",
    "RUST_BACKTRACE",
    "RUST_LIB_BACKTRACE",
    "RUSTC_CTFE_BACKTRACE",
    "RUSTC_ICE",
    "RUST_DEP_GRAPH",
    "RUST_DEP_GRAPH_FILTER",
    "RUSTC_GRAPHVIZ_FONT",
    "RUST_TEST_THREADS",
    "RUST_TEST_NOCAPTURE",
    "CLICOLOR_FORCE",
    "NO_COLOR",
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
};

bool keeps_rustc_var(std::string_view name) {
  if (std::find(kRustcEnvNames.begin(), kRustcEnvNames.end(), name) != kRustcEnvNames.end() ||
      name.starts_with("RUSTC_LOG"))
    return true;
  return name.starts_with("CARGO_") && name != "CARGO_INCREMENTAL" && name != "CARGO_MAKEFLAGS";
}

} // namespace

CompileContext CompileContext::from_parsed_args(args::ParsedArgs parsed,
                                                std::string_view working_dir) {
  CompileContext c;
  c.source_file = std::move(parsed.source_file);
  c.iquote = std::move(parsed.iquote);
  c.user = std::move(parsed.user);
  c.system = std::move(parsed.system);
  c.after = std::move(parsed.after);
  c.defines = std::move(parsed.defines);
  c.flags = std::move(parsed.flags);
  c.force_includes = std::move(parsed.force_includes);
  c.unknown_flags = std::move(parsed.unknown_flags);
  c.written = std::move(parsed.written);
  c.working_dir = std::string(working_dir);
  // Only definitions commute (the parser keeps the order of those of one macro in `flags`).
  sort_bytes(c.defines);
  return c;
}

kestrum_hash::ContentHash CompileContext::context_key() const {
  const auto& w = written;
  KeyBytes k(128 + working_dir.size() + source_file.path().size() + w.source.size() +
             size_of(iquote) + size_of(user) + size_of(system) + size_of(after) +
             size_of(driver_dirs) + size_of(defines) + size_of(flags) + size_of(force_includes) +
             size_of(unknown_flags) + size_of(w.iquote) + size_of(w.user) + size_of(w.system) +
             size_of(w.after) + size_of(w.force_includes) + driver_name.size() + 32 * env.size() +
             96 * helpers.size() + 96);
  k.update(kContextKeyTag).nul();
  feed_text(k, "cwd", working_dir);
  k.update(source_file.path()).nul();
  feed_paths_except(k, "iquote", iquote, driver_dirs);
  feed_paths_except(k, "user", user, driver_dirs);
  feed_paths_except(k, "system", system, driver_dirs);
  feed_paths_except(k, "after", after, driver_dirs);
  if (!driver_dirs.empty()) feed_paths(k, "driver-dirs", driver_dirs);
  feed_strings(k, "defines", defines);
  feed_strings(k, "flags", flags);
  feed_paths(k, "force-include", force_includes);
  feed_strings(k, "unknown", unknown_flags);
  feed_text(k, "written", w.source);
  feed_strings(k, "iquote", w.iquote);
  feed_strings(k, "user", w.user);
  feed_strings(k, "system", w.system);
  feed_strings(k, "after", w.after);
  feed_strings(k, "force-include", w.force_includes);
  feed_hash(k, "compiler", compiler_hash);
  feed_hash(k, "assembler", assembler_hash);
  for (const auto& [path, hash] : helpers) feed_hash(k, path, hash);
  feed_text(k, "driver", driver_name);
  feed_env(k, env);
  return k.finalize();
}

RustcCompileContext RustcCompileContext::from_parsed_args(
    const rustc_args::RustcArgs& parsed, std::span<const EnvVar> client_env,
    std::optional<kestrum_hash::ContentHash> compiler_hash, std::string_view working_dir) {
  RustcCompileContext c;
  c.crate_root = parsed.crate_root;
  c.crate_root_written = parsed.crate_root_written;
  c.crate_types = parsed.crate_types;
  c.emit = parsed.emit;
  c.cfg = parsed.cfg;
  c.check_cfg = parsed.check_cfg;
  // Read as sets by rustc; the parser sorts cfg and check-cfg already.
  for (auto* list : {&c.crate_types, &c.emit, &c.cfg, &c.check_cfg}) sort_bytes(*list);
  // A later option overrides an earlier one: these keep command-line order.
  c.codegen = parsed.codegen;
  c.lints = parsed.lints;
  c.unknown = parsed.unknown;
  c.remap = parsed.remap;
  c.externs.reserve(parsed.externs.size());
  for (const auto& e : parsed.externs) {
    // The bytes as given: two crates whose paths differ only in ill-formed UTF-8 are two.
    c.externs.push_back({e.name, e.path.path()});
  }
  sort_bytes(c.externs);
  c.env = select_rustc_env(client_env);
  c.crate_name = parsed.crate_name;
  c.edition = parsed.edition;
  c.target = parsed.target;
  c.cap_lints = parsed.cap_lints;
  c.compiler_hash = compiler_hash;
  c.extra_filename = parsed.extra_filename;
  if (parsed.output) {
    auto name = kestrum_core::path_util::file_name(*parsed.output);
    c.output_name = std::string(name ? *name : std::string_view(*parsed.output));
  }
  c.working_dir = std::string(working_dir);
  return c;
}

kestrum_hash::ContentHash RustcCompileContext::context_key() const {
  std::size_t externs_size = 16;
  for (const auto& e : externs) externs_size += e.name.size() + e.path.size() + 2;
  KeyBytes k(256 + crate_root.path().size() + crate_root_written.size() + working_dir.size() +
             size_of(crate_types) + size_of(emit) + size_of(cfg) + size_of(check_cfg) +
             size_of(codegen) + externs_size + size_of(lints) + size_of(unknown) + size_of(remap) +
             48 * env.size());
  k.update(kRustcContextKeyTag).nul();
  feed_hash(k, "compiler", compiler_hash);
  feed_text(k, "driver", driver_name);
  feed_text(k, "cwd", working_dir);
  k.update(crate_root.path()).nul();
  feed_text(k, "crate-root-written", crate_root_written);
  feed_optional(k, "crate-name", crate_name);
  feed_counted(k, "crate-types", crate_types);
  feed_optional(k, "edition", edition);
  feed_counted(k, "emit", emit);
  feed_counted(k, "cfg", cfg);
  feed_counted(k, "check-cfg", check_cfg);
  feed_counted(k, "codegen", codegen);
  feed_optional(k, "target", target);
  feed_optional(k, "cap-lints", cap_lints);
  k.update("externs").nul().update(std::to_string(externs.size())).nul();
  for (const auto& e : externs) k.update(e.name).update("=").update(e.path).nul();
  feed_counted(k, "lints", lints);
  feed_counted(k, "unknown", unknown);
  feed_counted(k, "remap", remap);
  k.update("env").nul().update(std::to_string(env.size())).nul();
  for (const auto& [name, value] : env) k.update(name).update("=").update(value).nul();
  feed_optional(k, "extra-filename", extra_filename);
  feed_optional(k, "output", output_name);
  return k.finalize();
}

namespace {

// The variables of `client_env` that `keep` holds for, one per name: a name given twice ends with
// its last value, as in the compiler's environment; sorted by name.
template <typename Keep> EnvList last_values(std::span<const EnvVar> client_env, Keep keep) {
  EnvList out;
  for (const auto& [name, value] : client_env) {
    if (!keep(name)) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const EnvVar& e) { return e.first == name; });
    if (it != out.end())
      it->second = value;
    else
      out.emplace_back(name, value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

EnvList select_compile_env(std::span<const EnvVar> client_env,
                           kestrum_compiler::CompilerFamily family) {
  return last_values(client_env,
                     [family](std::string_view name) { return family_reads(family, name); });
}

EnvList whole_env(std::span<const EnvVar> client_env) {
  return last_values(client_env, [](std::string_view) { return true; });
}

bool is_compile_env_name(std::string_view name) {
  return listed(kCompileEnvNames, name) || listed(kGccEnvNames, name) ||
         listed(kClangEnvNames, name);
}

bool is_rustc_env_name(std::string_view name) {
  return keeps_rustc_var(name);
}

EnvList select_rustc_env(std::span<const EnvVar> client_env) {
  EnvList out;
  for (const auto& var : client_env) {
    if (keeps_rustc_var(var.first)) out.push_back(var);
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace kestrum_depgraph::context
