#include "kestrum-daemon/toolchain/option_inputs.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/args.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

namespace {

// Options whose value is joined with "=".
constexpr std::array<std::string_view, 18> kJoined = {
    "-fprofile-sample-use=",
    "-fauto-profile=",
    "-specs=",
    "--specs=",
    "--config=",
    "-fplugin=",
    "-fpass-plugin=",
    "-fsanitize-ignorelist=",
    "-fsanitize-blacklist=",
    "-fsanitize-coverage-allowlist=",
    "-fsanitize-coverage-ignorelist=",
    "-fsanitize-coverage-whitelist=",
    "-fsanitize-coverage-blacklist=",
    "-fprofile-list=",
    "-fprofile-remapping-file=",
    "-fxray-always-instrument=",
    "-fxray-never-instrument=",
    "-fxray-attr-list=",
};

// Options whose value is the next argument (and for -imacros also a joined value).
constexpr std::array<std::string_view, 4> kSeparate = {"--specs", "--config", "-include-pch",
                                                       "-imacros"};

// The bitcode libraries Clang's front end links into the module it compiles (their code is
// inlined into the object).
constexpr std::array<std::string_view, 3> kBitcode = {
    "-mlink-bitcode-file", "-mlink-builtin-bitcode", "-mlink-cuda-bitcode"};

// The module file of "-fmodule-file=[NAME=]PATH" (the form CMake writes for C++20 modules names
// the module): Clang splits at the first "=".
std::optional<std::string_view> module_file(std::string_view a) {
  constexpr std::string_view kModuleFile = "-fmodule-file=";
  if (!a.starts_with(kModuleFile)) return std::nullopt;
  std::string_view value = a.substr(kModuleFile.size());
  if (const auto eq = value.find('='); eq != std::string_view::npos) value.remove_prefix(eq + 1);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string_view> joined_value(std::string_view a) {
  for (std::string_view prefix : kJoined)
    if (a.starts_with(prefix) && a.size() > prefix.size()) return a.substr(prefix.size());
  return std::nullopt;
}

struct ProfileValue {
  std::string_view value;
  std::optional<kestrum_compiler::CompilerFamily> family; // the option belongs to one driver
};

std::optional<ProfileValue> profile_value(std::string_view a) {
  constexpr std::string_view kUse = "-fprofile-use=", kInstr = "-fprofile-instr-use=";
  if (a.starts_with(kUse) && a.size() > kUse.size())
    return ProfileValue{a.substr(kUse.size()), std::nullopt};
  if (a.starts_with(kInstr) && a.size() > kInstr.size())
    return ProfileValue{a.substr(kInstr.size()), kestrum_compiler::CompilerFamily::Clang};
  return std::nullopt;
}

// The profile gcc or clang reads for `output` in `dir` (none: beside the output for gcc, the
// working directory for clang).
NormalizedPath profile_for(const NormalizedPath& output, kestrum_compiler::CompilerFamily family,
                           const std::optional<NormalizedPath>& dir, std::string_view cwd) {
  if (family == kestrum_compiler::CompilerFamily::Clang)
    return (dir ? *dir : NormalizedPath(cwd)).join("default.profdata");
  std::string stem = output.path();
  const auto name = kestrum_core::path_util::file_name(stem);
  if (const auto dot = name ? name->rfind('.') : std::string_view::npos;
      dot != std::string_view::npos && dot != 0)
    stem.resize(stem.size() - (name->size() - dot));
  if (!dir) return NormalizedPath(stem + ".gcda");
  std::replace(stem.begin(), stem.end(), '/', '#');
  return dir->join(stem + ".gcda");
}

} // namespace

std::vector<NormalizedPath> option_input_files(std::span<const std::string> args,
                                               std::string_view cwd, const NormalizedPath& output,
                                               kestrum_compiler::CompilerFamily family,
                                               IsDirectoryFn is_directory) {
  std::optional<NormalizedPath> profile_dir;
  for (const auto& a : args)
    if (a.starts_with("-fprofile-dir=") && a.size() > 14)
      profile_dir = kestrum_depgraph::args::resolve_operand(std::string_view(a).substr(14), cwd);
  std::vector<NormalizedPath> out;
  auto add_path = [&](NormalizedPath p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  auto add = [&](std::string_view value) {
    add_path(kestrum_depgraph::args::resolve_operand(value, cwd));
  };
  const bool gcc = family == kestrum_compiler::CompilerFamily::Gcc;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (gcc && (a.starts_with("-specs=") || a.starts_with("--specs="))) continue;
    if (gcc && a == "--specs") {
      ++i;
      continue;
    }
    // A configuration file given by its name alone is searched for (`clang_config_places`).
    if (a.starts_with("--config=") && a.find('/') == std::string_view::npos) continue;
    if (a == "--config" && i + 1 < args.size() && args[i + 1].find('/') == std::string::npos) {
      ++i;
      continue;
    }
    if (a == "-fprofile-use" || a == "-fprofile-instr-use") {
      const auto driver = a == "-fprofile-use" ? family : kestrum_compiler::CompilerFamily::Clang;
      const bool clang = driver == kestrum_compiler::CompilerFamily::Clang;
      add_path(profile_for(output, driver, clang ? std::nullopt : profile_dir, cwd));
    } else if (auto named = profile_value(a)) {
      // gcc reads the value as a directory always; clang as a file unless it is a directory.
      const auto driver = named->family ? *named->family : family;
      NormalizedPath path = kestrum_depgraph::args::resolve_operand(named->value, cwd);
      if (driver != kestrum_compiler::CompilerFamily::Clang || is_directory(path))
        add_path(profile_for(output, driver, path, cwd));
      else
        add_path(std::move(path));
    } else if (auto v = joined_value(a)) {
      add(*v);
    } else if (a == "-fauto-profile") {
      add("fbdata.afdo");
    } else if (std::find(kSeparate.begin(), kSeparate.end(), a) != kSeparate.end()) {
      if (i + 1 < args.size()) add(args[++i]);
    } else if (a.starts_with("-imacros") && a.size() > 8) {
      add(a.substr(8));
    } else if (auto module = module_file(a)) {
      add(*module);
    } else if (std::find(kBitcode.begin(), kBitcode.end(), a) != kBitcode.end()) {
      // Front-end options, so given as "-Xclang OPTION -Xclang FILE".
      if (i + 2 < args.size() && args[i + 1] == "-Xclang")
        add(args[i += 2]);
      else if (i + 1 < args.size())
        add(args[++i]);
    }
  }
  return out;
}

} // namespace kestrum_daemon::toolchain
