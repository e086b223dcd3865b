#include "kestrum-depgraph/rustc_args.hpp"

#include <algorithm>

#include "kestrum-depgraph/args.hpp"

namespace kestrum_depgraph::rustc_args {
namespace {

using kestrum_core::NormalizedPath;

// Long options with a value, in the order they are tried.
enum class Long {
  Edition,
  CrateType,
  CrateName,
  Emit,
  Target,
  CapLints,
  Cfg,
  CheckCfg,
  Extern,
  OutDir,
  ErrorFormat,
  Json,
  Color,
  DiagnosticWidth,
  Sysroot,
  Remap,
  EnvSet,
  Codegen,
  Allow,
  Warn,
  ForceWarn,
  Deny,
  Forbid,
};

struct LongOption {
  std::string_view name;
  Long which;
};

constexpr LongOption kLongOptions[] = {
    {"--edition", Long::Edition},
    {"--crate-type", Long::CrateType},
    {"--crate-name", Long::CrateName},
    {"--emit", Long::Emit},
    {"--target", Long::Target},
    {"--cap-lints", Long::CapLints},
    {"--cfg", Long::Cfg},
    {"--check-cfg", Long::CheckCfg},
    {"--extern", Long::Extern},
    {"--out-dir", Long::OutDir},
    {"--error-format", Long::ErrorFormat},
    {"--json", Long::Json},
    {"--color", Long::Color},
    {"--diagnostic-width", Long::DiagnosticWidth},
    {"--sysroot", Long::Sysroot},
    {"--remap-path-prefix", Long::Remap},
    {"--env-set", Long::EnvSet},
    {"--codegen", Long::Codegen},
    {"--allow", Long::Allow},
    {"--warn", Long::Warn},
    {"--force-warn", Long::ForceWarn},
    {"--deny", Long::Deny},
    {"--forbid", Long::Forbid},
};

template <typename F> void for_each_piece(std::string_view value, F&& f) {
  for (;;) {
    const auto comma = value.find(',');
    f(value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The short spelling of a long lint-level option ("--deny" is "-D").
std::string_view lint_spelling(Long which) {
  switch (which) {
  case Long::Allow:
    return "-A";
  case Long::Warn:
    return "-W";
  case Long::Deny:
    return "-D";
  case Long::Forbid:
    return "-F";
  default:
    return "--force-warn";
  }
}

void apply_long(const LongOption& opt, std::string value, RustcArgs& out,
                std::string_view working_dir) {
  const auto [name, which] = opt;
  switch (which) {
  case Long::Edition:
    out.edition = std::move(value);
    break;
  case Long::CrateType:
    for_each_piece(value, [&](std::string_view p) { out.crate_types.emplace_back(p); });
    break;
  case Long::CrateName:
    out.crate_name = std::move(value);
    break;
  case Long::Emit:
    for_each_piece(value, [&](std::string_view p) {
      const std::string_view kind = p.substr(0, p.find('='));
      if (std::find(out.emit.begin(), out.emit.end(), kind) == out.emit.end())
        out.emit.emplace_back(kind);
    });
    break;
  case Long::Target:
    out.target = std::move(value);
    break;
  case Long::CapLints:
    out.cap_lints = std::move(value);
    break;
  case Long::Cfg:
    out.cfg.push_back(std::move(value));
    break;
  case Long::CheckCfg:
    out.check_cfg.push_back(std::move(value));
    break;
  case Long::Extern: {
    const auto eq = value.find('=');
    if (eq == std::string::npos) {
      // A crate the search directories supply: it joins the extern prelude, so it shapes the
      // crate as the other options do.
      out.bare_externs.emplace_back(extern_crate_name(value));
      out.unknown.push_back("--extern=" + value);
      break;
    }
    std::string_view name = std::string_view(value).substr(0, eq);
    if (name.starts_with("noprelude:")) name.remove_prefix(10);
    out.externs.push_back(
        {std::string(name),
         args::resolve_operand(std::string_view(value).substr(eq + 1), working_dir)});
    break;
  }
  case Long::OutDir:
    out.out_dir = args::resolve_operand(value, working_dir);
    break;
  case Long::Remap:
    out.remap.push_back(std::move(value));
    break;
  case Long::EnvSet:
    // The variable is visible to env!() in the crate, so it shapes the output.
    out.unknown.push_back("--env-set=" + value);
    break;
  case Long::Codegen:
    push_codegen_option(value, out);
    break;
  // Lint levels in one spelling, in command-line order: the last level given for a lint wins.
  case Long::Allow:
  case Long::Warn:
  case Long::ForceWarn:
  case Long::Deny:
  case Long::Forbid:
    out.lints.push_back(std::string(lint_spelling(which)) + " " + value);
    break;
  // The diagnostics' form is what stderr replays; the sysroot supplies the standard crates.
  case Long::Sysroot:
    out.sysroot = args::resolve_operand(value, working_dir);
    out.unknown.push_back(std::string(name) + "=" + value);
    break;
  case Long::ErrorFormat:
  case Long::Json:
  case Long::Color:
  case Long::DiagnosticWidth:
    out.unknown.push_back(std::string(name) + "=" + value);
    break;
  }
}

// Files the value of one "-L" option: kept as written, and its directory in the lists of the
// searches that look there. A "crate=" directory supplies the crates a crate names, a
// "dependency=" one the crates of crates, a "native=" one native libraries, an "all=" one and one
// without a kind every search; "framework=" directories are searched by the linker alone.
void push_search_path(std::string_view value, RustcArgs& out, std::string_view working_dir) {
  out.unknown.push_back("-L" + std::string(value));
  enum class Kind { Crate, Dependency, Native, Framework, All };
  Kind kind = Kind::All;
  for (const auto& [text, k] : {std::pair{std::string_view("crate="), Kind::Crate},
                                std::pair{std::string_view("dependency="), Kind::Dependency},
                                std::pair{std::string_view("native="), Kind::Native},
                                std::pair{std::string_view("framework="), Kind::Framework},
                                std::pair{std::string_view("all="), Kind::All}}) {
    if (value.starts_with(text)) {
      value.remove_prefix(text.size());
      kind = k;
      break;
    }
  }
  if (value.empty() || kind == Kind::Framework) return;
  const NormalizedPath dir = args::resolve_operand(value, working_dir);
  if (kind == Kind::Crate || kind == Kind::All) out.crate_dirs.push_back(dir);
  if (kind == Kind::Dependency || kind == Kind::All) out.dependency_dirs.push_back(dir);
  if (kind == Kind::Native || kind == Kind::All) {
    out.native_dirs.push_back(dir);
    out.native_dirs_written.emplace_back(value);
  }
}

bool is_lint_option(std::string_view a) {
  return a == "-A" || a == "-W" || a == "-D" || a == "-F";
}

} // namespace

std::optional<std::string> take_option_value(std::span<const std::string> args,
                                             std::string_view name, std::size_t& index) {
  const std::string_view a = args[index];
  if (a == name) {
    if (index + 1 >= args.size()) return std::nullopt;
    index += 2;
    return args[index - 1];
  }
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    index += 1;
    return std::string(a.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::string_view extern_crate_name(std::string_view name_part) {
  const auto colon = name_part.rfind(':');
  return colon == std::string_view::npos ? name_part : name_part.substr(colon + 1);
}

void push_codegen_option(std::string_view text, RustcArgs& out) {
  const auto eq = text.find('=');
  const std::string_view key = text.substr(0, eq);
  if (key == "linker" || key == "remark" || key == "link-arg" || key == "link-args" ||
      key == "save-temps" || key == "incremental") {
    return;
  }
  if (key == "extra-filename") {
    out.extra_filename = std::string(eq == std::string_view::npos ? "" : text.substr(eq + 1));
    return;
  }
  // "metadata" stays: it changes symbol names and the hashes of the crate's outputs.
  out.codegen.emplace_back(text);
}

RustcArgs parse_rustc_args(std::span<const std::string> args, std::string_view working_dir) {
  RustcArgs out;
  std::size_t i = 0;
  while (i < args.size()) {
    bool taken = false;
    for (const auto& opt : kLongOptions) {
      if (auto value = take_option_value(args, opt.name, i)) {
        apply_long(opt, std::move(*value), out, working_dir);
        taken = true;
        break;
      }
    }
    if (taken) continue;

    const std::string_view a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-o" && has_next) {
      out.output = args[i + 1];
      i += 2;
    } else if (a.size() > 2 && a.starts_with("-o")) {
      out.output = std::string(a.substr(2));
      i += 1;
    } else if (a == "-l" && has_next) {
      // As written in the key ("-l" and its value), and read for the libraries it bundles.
      out.native_libs.push_back(args[i + 1]);
      out.unknown.emplace_back(a);
      out.unknown.push_back(args[i + 1]);
      i += 2;
    } else if (a.size() > 2 && a.starts_with("-l")) {
      out.native_libs.emplace_back(a.substr(2));
      out.unknown.emplace_back(a);
      i += 1;
    } else if (a == "-L" && has_next) {
      push_search_path(args[i + 1], out, working_dir);
      i += 2;
    } else if (a.size() > 2 && a.starts_with("-L")) {
      push_search_path(a.substr(2), out, working_dir);
      i += 1;
    } else if (a == "-C" && has_next) {
      push_codegen_option(args[i + 1], out);
      i += 2;
    } else if (a.size() > 2 && a.starts_with("-C")) {
      push_codegen_option(a.substr(2), out);
      i += 1;
    } else if (is_lint_option(a) && has_next) {
      out.lints.push_back(std::string(a) + " " + args[i + 1]);
      i += 2;
    } else if (a.size() > 2 && is_lint_option(a.substr(0, 2))) {
      out.lints.push_back(std::string(a.substr(0, 2)) + " " + std::string(a.substr(2)));
      i += 1;
    } else if (a == "-O" || a == "-g") {
      // Short forms of "-C opt-level" and "-C debuginfo": the last of them and the long form
      // wins, so they keep their place among the codegen options.
      out.codegen.emplace_back(a);
      i += 1;
    } else if (a == "-Z" && has_next) {
      out.unknown.push_back("-Z " + args[i + 1]);
      i += 2;
    } else if (a.starts_with('-')) {
      out.unknown.emplace_back(a);
      i += 1;
    } else {
      if (a.size() > 2 && a.ends_with(".rs")) {
        out.crate_root = args::resolve_operand(a, working_dir);
        out.crate_root_written = std::string(a);
      } else {
        // Mostly the value of an option not known here ("-l static=z" names a native library
        // the crate records, "--deny x" a lint level): it shapes the result like its option.
        out.unknown.emplace_back(a);
      }
      i += 1;
    }
  }
  // Only these lists are read as sets.
  for (auto* list : {&out.cfg, &out.check_cfg}) std::sort(list->begin(), list->end());
  return out;
}

} // namespace kestrum_depgraph::rustc_args
