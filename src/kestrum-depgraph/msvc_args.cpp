#include "kestrum-depgraph/msvc_args.hpp"

#include "kestrum-depgraph/args_finish.hpp"

namespace kestrum_depgraph::msvc_args {
namespace {

using args::longer_prefix;

// Directories searched after the /I ones, as the system headers are: a header found there can be
// shadowed by one that later appears in an /I directory.
bool is_system_dir_option(std::string_view a) {
  return a == "/imsvc" || a == "-imsvc" || a == "/external:I" || a == "-external:I";
}

std::optional<std::string_view> joined_system_dir(std::string_view a) {
  for (std::string_view name : {"/imsvc", "-imsvc", "/external:I", "-external:I"})
    if (longer_prefix(a, name)) return a.substr(name.size());
  return std::nullopt;
}

bool is_operand_option(std::string_view a) {
  return a == "/I" || a == "-I" || a == "/D" || a == "/U" || a == "/Fo" || a == "/FI" ||
         is_system_dir_option(a);
}

bool is_output_flag(std::string_view a) {
  return a.starts_with("/std:") || a.starts_with("/O") || a.starts_with("/W") ||
         a.starts_with("/Z") || a.starts_with("/Yu") || a.starts_with("/Yc") || a == "/MD" ||
         a == "/MT" || a == "/MDd" || a == "/MTd" || a.starts_with("/EH") || a.starts_with("/Fp");
}

} // namespace

args::ParsedArgs parse_msvc_args(std::span<const std::string> argv, std::string_view working_dir) {
  args::Walk walk;
  args::ParsedArgs& out = walk.out;
  args::WrittenPaths& w = out.written;

  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string_view a = argv[i];
    if (i + 1 < argv.size() && is_operand_option(a)) {
      const std::string_view v = argv[i + 1];
      i += 2;
      if (a == "/I" || a == "-I") {
        walk.dir(out.user, w.user, v, working_dir);
      } else if (is_system_dir_option(a)) {
        walk.dir(out.system, w.system, v, working_dir);
      } else if (a == "/D") {
        walk.define(v);
      } else if (a == "/U") {
        // Undefining a macro changes the preprocessed text as a definition does.
        walk.undefine("/U " + std::string(v), v);
      } else if (a == "/FI") {
        walk.path(out.force_includes, w.force_includes, v, working_dir);
      }
      // "/Fo" names the object file only.
      continue;
    }
    ++i;
    if (auto system_dir = joined_system_dir(a)) {
      walk.dir(out.system, w.system, *system_dir, working_dir);
    } else if (longer_prefix(a, "/I") || longer_prefix(a, "-I")) {
      walk.dir(out.user, w.user, a.substr(2), working_dir);
    } else if (longer_prefix(a, "/D")) {
      walk.define(a.substr(2));
    } else if (longer_prefix(a, "/U")) {
      walk.undefine(std::string(a), a.substr(2));
    } else if (longer_prefix(a, "/Fo")) {
      // The object file name.
    } else if (longer_prefix(a, "/FI")) {
      walk.path(out.force_includes, w.force_includes, a.substr(3), working_dir);
    } else if (a == "/c" || a == "/nologo" || a.starts_with("/Fe") || a.starts_with("/Fd")) {
      // What to stop after, the banner, and names of outputs other than the object.
    } else if (a == "/showIncludes") {
      out.deps_requested = true;
    } else if (is_output_flag(a)) {
      out.flags.emplace_back(a);
    } else if (a.starts_with('/') || a.starts_with('-')) {
      walk.unknown(a);
    } else {
      walk.positional(a, working_dir);
    }
  }
  return std::move(walk).finish();
}

} // namespace kestrum_depgraph::msvc_args
