#include "kestrum-depgraph/args.hpp"

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/args_finish.hpp"

namespace kestrum_depgraph::args {
namespace {

// Options that change what the compile produces, kept as written. -g variants change debug
// information, -S what is produced, -w and -v the diagnostics.
bool is_output_flag(std::string_view a) {
  if (a.starts_with("-std=") || a.starts_with("--std=")) return true;
  if (longer_prefix(a, "-x")) return true;
  if (a.starts_with("-O") || a.starts_with("-f") || a.starts_with("-m") || a.starts_with("-W"))
    return true;
  if (a.starts_with("--target")) return true;
  if (a == "-pthread" || a == "-pipe") return true;
  if (a == "-S" || a == "-v" || a == "-w") return true;
  return a.starts_with("-g");
}

} // namespace

kestrum_core::NormalizedPath resolve_operand(std::string_view operand,
                                             std::string_view working_dir) {
  if (operand.starts_with('/')) return kestrum_core::NormalizedPath(operand);
  return kestrum_core::NormalizedPath(kestrum_core::path_util::join(working_dir, operand));
}

ParsedArgs parse_gnu_args(std::span<const std::string> args, std::string_view working_dir,
                          kestrum_compiler::GnuDriver driver) {
  Walk walk;
  ParsedArgs& out = walk.out;
  const auto resolve = [&](std::string_view s) { return resolve_operand(s, working_dir); };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view a = args[i];
    const auto option = kestrum_compiler::separate_value_option(a, driver);
    if (option && i + option->values < args.size()) {
      const std::string_view name = option->canonical;
      const std::string_view v = args[i + 1];
      if (name == "-I") {
        out.user.push_back(resolve(v));
      } else if (name == "-iquote") {
        out.iquote.push_back(resolve(v));
      } else if (name == "-isystem") {
        out.system.push_back(resolve(v));
      } else if (name == "-idirafter") {
        out.after.push_back(resolve(v));
      } else if (name == "-D") {
        walk.define(v);
      } else if (name == "-U") {
        walk.undefine("-U " + std::string(v), v);
      } else if (name == "-include-pch" || name == "-include") {
        out.force_includes.push_back(resolve(v));
      } else if (name == "-std") {
        out.flags.push_back("-std=" + std::string(v));
      } else if (name == "-x") {
        out.flags.push_back("-x " + std::string(v));
      } else if (name == "-MF") {
        out.depfile = resolve(v);
      } else if (name != "-o" && name != "-MQ" && name != "-MT") {
        // "-o", "-MQ" and "-MT" name outputs only; any other value is kept with its option.
        for (std::size_t k = i; k <= i + option->values; ++k)
          out.unknown_flags.emplace_back(args[k]);
      }
      i += 1 + option->values;
      continue;
    }
    ++i;
    if (longer_prefix(a, "-I")) {
      out.user.push_back(resolve(a.substr(2)));
    } else if (longer_prefix(a, "-D")) {
      walk.define(a.substr(2));
    } else if (longer_prefix(a, "-U")) {
      walk.undefine(std::string(a), a.substr(2));
    } else if (longer_prefix(a, "-o")) {
      // The output name.
    } else if (is_output_flag(a)) {
      out.flags.emplace_back(a);
    } else if (a == "-MD" || a == "-MMD") {
      out.deps_requested = true;
    } else if (a == "-c" || a == "-E" || a.starts_with("-M")) {
      // What to stop after, and the other dependency-output options.
    } else if (a.starts_with('-')) {
      out.unknown_flags.emplace_back(a);
    } else {
      walk.positional(a, working_dir);
    }
  }
  return std::move(walk).finish();
}

} // namespace kestrum_depgraph::args
