#include "kestrum-depgraph/args.hpp"

#include <algorithm>
#include <iterator>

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

std::string written_dir(std::string_view operand) {
  while (operand.size() > 1 && operand.ends_with('/')) operand.remove_suffix(1);
  return std::string(operand);
}

namespace {

// The joined forms of the include-directory and force-include options ("-isystemDIR"); the
// "-I" form is matched on its own below. "-include-pch…" is no joined "-include".
bool joined_path_option(Walk& walk, std::string_view a, std::string_view working_dir) {
  ParsedArgs& out = walk.out;
  WrittenPaths& w = out.written;
  if (longer_prefix(a, "-iquote")) {
    walk.dir(out.iquote, w.iquote, a.substr(7), working_dir);
  } else if (longer_prefix(a, "-isystem")) {
    walk.dir(out.system, w.system, a.substr(8), working_dir);
  } else if (longer_prefix(a, "-idirafter")) {
    walk.dir(out.after, w.after, a.substr(10), working_dir);
  } else if (longer_prefix(a, "-imacros")) {
    walk.macros_file(a.substr(8), working_dir);
  } else if (longer_prefix(a, "-include") && !a.starts_with("-include-pch")) {
    walk.path(out.force_includes, w.force_includes, a.substr(8), working_dir);
  } else {
    return false;
  }
  return true;
}

// The system root the compiler searches headers under: the last "-isysroot", else the last
// "--sysroot" (both drivers hand the former to the compiler proper after the latter).
std::optional<std::string> header_sysroot(std::span<const std::string> args) {
  std::optional<std::string> isysroot, sysroot;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool next = i + 1 < args.size();
    if (a == "-isysroot" && next)
      isysroot = args[++i];
    else if (longer_prefix(a, "-isysroot"))
      isysroot = std::string(a.substr(9));
    else if (a == "--sysroot" && next)
      sysroot = args[++i];
    else if (a.starts_with("--sysroot="))
      sysroot = std::string(a.substr(10));
  }
  return isysroot ? isysroot : sysroot;
}

} // namespace

ParsedArgs parse_gnu_args(std::span<const std::string> args, std::string_view working_dir,
                          kestrum_compiler::GnuDriver driver) {
  Walk walk;
  walk.gcc = driver == kestrum_compiler::GnuDriver::Gcc;
  walk.sysroot = header_sysroot(args);
  ParsedArgs& out = walk.out;
  WrittenPaths& w = out.written;
  const auto resolve = [&](std::string_view s) { return resolve_operand(s, working_dir); };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view a = args[i];
    if (i + 1 < args.size() && a == "-imacros") {
      walk.macros_file(args[i + 1], working_dir);
      i += 2;
      continue;
    }
    // "--NAME=VALUE" is read as the long option with its value, in its place on the line.
    const auto joined =
        a.starts_with("--") ? kestrum_compiler::joined_value_option(a, driver) : std::nullopt;
    const auto option = joined ? std::nullopt : kestrum_compiler::separate_value_option(a, driver);
    if (joined || (option && i + option->values < args.size())) {
      const std::string_view name = joined ? joined->canonical : option->canonical;
      const std::string_view v = joined ? joined->value : std::string_view(args[i + 1]);
      const std::size_t taken = joined ? 0 : option->values;
      if (name == "-I") {
        walk.dir(out.user, w.user, v, working_dir);
      } else if (name == "-iquote") {
        walk.dir(out.iquote, w.iquote, v, working_dir);
      } else if (name == "-isystem") {
        walk.dir(out.system, w.system, v, working_dir);
      } else if (name == "-idirafter") {
        walk.dir(out.after, w.after, v, working_dir);
      } else if (name == "-D") {
        walk.define(v);
      } else if (name == "-U") {
        walk.undefine("-U " + std::string(v), v);
      } else if (name == "-include-pch" || name == "-include") {
        walk.path(out.force_includes, w.force_includes, v, working_dir);
      } else if (name == "-std") {
        out.flags.push_back("-std=" + std::string(v));
      } else if (name == "-x") {
        out.flags.push_back("-x " + std::string(v));
      } else if (name == "-MF") {
        out.depfile = resolve(v);
      } else if (name != "-o" && name != "-MQ" && name != "-MT") {
        // "-o", "-MQ" and "-MT" name outputs only; any other value is kept with its option.
        for (std::size_t k = i; k <= i + taken; ++k) walk.unknown(args[k]);
      }
      i += 1 + taken;
      continue;
    }
    ++i;
    if (longer_prefix(a, "-I")) {
      walk.dir(out.user, w.user, a.substr(2), working_dir);
    } else if (longer_prefix(a, "-D")) {
      walk.define(a.substr(2));
    } else if (longer_prefix(a, "-U")) {
      walk.undefine(std::string(a), a.substr(2));
    } else if (longer_prefix(a, "-o")) {
      // The output name.
    } else if (joined_path_option(walk, a, working_dir)) {
      // Read like the separate forms.
    } else if (is_output_flag(a)) {
      out.flags.emplace_back(a);
    } else if (longer_prefix(a, "-MF")) {
      out.depfile = resolve(a.substr(3)); // as "-MF FILE"
    } else if (a == "-MD" || a == "-MMD") {
      out.deps_requested = true;
    } else if (a == "-c" || a == "-E" || a.starts_with("-M")) {
      // What to stop after, and the other dependency-output options.
    } else if (a.starts_with('-')) {
      walk.unknown(a);
    } else {
      walk.positional(a, working_dir);
    }
  }
  return std::move(walk).finish();
}

} // namespace kestrum_depgraph::args
