#include "kestrum-depgraph/context.hpp"

#include <algorithm>
#include <array>

namespace kestrum_depgraph::context {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_hash::StreamHasher;

// The parsers deliver these lists sorted already; the check keeps that case cheap.
template <typename T> void sort_bytes(std::vector<T>& v) {
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
}

// The key form of a path is `normalize_for_key` of its text, which the path already holds.
void feed_path(StreamHasher& h, const NormalizedPath& p) {
  h.update(p.case_key()).nul();
}

void feed_paths(StreamHasher& h, std::string_view label, const std::vector<NormalizedPath>& v) {
  h.update(label).nul();
  for (const auto& p : v) feed_path(h, p);
}

void feed_strings(StreamHasher& h, std::string_view label, const std::vector<std::string>& v) {
  h.update(label).nul();
  for (const auto& s : v) h.update(s).nul();
}

void feed_optional(StreamHasher& h, std::string_view label, const std::optional<std::string>& v) {
  if (v) h.update(label).nul().update(*v).nul();
}

void feed_env(StreamHasher& h, const EnvList& env) {
  h.update("env").nul();
  for (const auto& [name, value] : env) h.update(name).update("=").update(value).nul();
}

void feed_compiler(StreamHasher& h, const std::optional<kestrum_hash::ContentHash>& hash) {
  if (hash) h.update("compiler").nul().update(*hash).nul();
}

// Variables a C-family compiler driver reads: include search paths, reproducible-build time
// stamps, where the driver finds its own programs, and the Apple SDK selection.
constexpr std::array<std::string_view, 10> kCompileEnvNames = {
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
};

bool keeps_rustc_var(std::string_view name) {
  if (name == "SOURCE_DATE_EPOCH" || name == "RUSTC_BOOTSTRAP") return true;
  return name.starts_with("CARGO_") && name != "CARGO_INCREMENTAL" && name != "CARGO_MAKEFLAGS";
}

} // namespace

CompileContext CompileContext::from_parsed_args(args::ParsedArgs parsed) {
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
  sort_bytes(c.defines);
  sort_bytes(c.flags);
  sort_bytes(c.unknown_flags);
  return c;
}

kestrum_hash::ContentHash CompileContext::context_key() const {
  StreamHasher h;
  h.update(kContextKeyTag).nul();
  feed_path(h, source_file);
  feed_paths(h, "iquote", iquote);
  feed_paths(h, "user", user);
  feed_paths(h, "system", system);
  feed_paths(h, "after", after);
  feed_strings(h, "defines", defines);
  feed_strings(h, "flags", flags);
  feed_paths(h, "force-include", force_includes);
  feed_strings(h, "unknown", unknown_flags);
  feed_compiler(h, compiler_hash);
  feed_env(h, env);
  return h.finalize();
}

RustcCompileContext
RustcCompileContext::from_parsed_args(const rustc_args::RustcArgs& parsed,
                                      std::span<const EnvVar> client_env,
                                      std::optional<kestrum_hash::ContentHash> compiler_hash) {
  RustcCompileContext c;
  c.crate_root = parsed.crate_root;
  c.crate_types = parsed.crate_types;
  c.emit = parsed.emit;
  c.remap = parsed.remap;
  for (auto* list : {&c.crate_types, &c.emit, &c.remap}) sort_bytes(*list);
  c.cfg = parsed.cfg;
  c.check_cfg = parsed.check_cfg;
  c.codegen = parsed.codegen;
  c.lints = parsed.lints;
  c.unknown = parsed.unknown;
  // The parser sorts these already; the key must not depend on it.
  for (auto* list : {&c.cfg, &c.check_cfg, &c.codegen, &c.lints, &c.unknown}) sort_bytes(*list);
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
  return c;
}

kestrum_hash::ContentHash RustcCompileContext::context_key() const {
  StreamHasher h;
  h.update(kRustcContextKeyTag).nul();
  feed_compiler(h, compiler_hash);
  feed_path(h, crate_root);
  feed_optional(h, "crate-name", crate_name);
  feed_strings(h, "crate-types", crate_types);
  feed_optional(h, "edition", edition);
  feed_strings(h, "emit", emit);
  feed_strings(h, "cfg", cfg);
  feed_strings(h, "check-cfg", check_cfg);
  feed_strings(h, "codegen", codegen);
  feed_optional(h, "target", target);
  feed_optional(h, "cap-lints", cap_lints);
  h.update("externs").nul();
  for (const auto& e : externs) h.update(e.name).update("=").update(e.path).nul();
  feed_strings(h, "lints", lints);
  feed_strings(h, "unknown", unknown);
  feed_strings(h, "remap", remap);
  feed_env(h, env);
  feed_optional(h, "extra-filename", extra_filename);
  return h.finalize();
}

EnvList select_compile_env(std::span<const EnvVar> client_env) {
  EnvList out;
  for (const auto& [name, value] : client_env) {
    if (std::find(kCompileEnvNames.begin(), kCompileEnvNames.end(), name) ==
        kCompileEnvNames.end()) {
      continue;
    }
    // A name given twice ends with its last value, as in the compiler's environment.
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

EnvList select_rustc_env(std::span<const EnvVar> client_env) {
  EnvList out;
  for (const auto& var : client_env) {
    if (keeps_rustc_var(var.first)) out.push_back(var);
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace kestrum_depgraph::context
