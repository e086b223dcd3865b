/*
 * Works out a clang mode by matching the end of the program name against a suffix table, retrying
 * with shortened forms of the name until one matches. The mode options of the line are applied
 * after that, so a line without one keeps the answer from the name. Nothing is kept between calls.
 */
#include "kestrum-compiler/driver_mode.hpp"

#include <array>
#include <optional>
#include <utility>

#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {
namespace {

// clang's own table, searched in this order for the first suffix the name ends with.
constexpr std::array<std::pair<std::string_view, ClangMode>, 14> kSuffixes = {{
    {"clang", ClangMode::Gcc},
    {"clang++", ClangMode::Gcc},
    {"clang-c++", ClangMode::Gcc},
    {"clang-cc", ClangMode::Gcc},
    {"clang-cpp", ClangMode::Cpp},
    {"clang-g++", ClangMode::Gcc},
    {"clang-gcc", ClangMode::Gcc},
    {"clang-cl", ClangMode::Cl},
    {"cc", ClangMode::Gcc},
    {"cpp", ClangMode::Cpp},
    {"cl", ClangMode::Cl},
    {"++", ClangMode::Gcc},
    {"flang", ClangMode::Other},
    {"clang-dxc", ClangMode::Other},
}};

std::optional<ClangMode> suffix_mode(std::string_view name) {
  for (const auto& [suffix, mode] : kSuffixes)
    if (name.ends_with(suffix)) return mode;
  return std::nullopt;
}

ClangMode mode_named(std::string_view value) {
  if (value == "gcc" || value == "g++") return ClangMode::Gcc;
  if (value == "cpp") return ClangMode::Cpp;
  if (value == "cl") return ClangMode::Cl;
  return ClangMode::Other;
}

} // namespace

ClangMode clang_mode_for_name(std::string_view program) {
  // The name without its extension; then without a trailing version ("-14", "14.0.6"); then
  // without its last "-" part ("clang-cl-foo").
  std::string_view name = tool_stem(program, LeadingDot::EmptyStem);
  if (auto mode = suffix_mode(name)) return *mode;
  // Only digits and dots are cut here: "clang-cl14" becomes "clang-cl" and matches at once, while
  // "clang-cl-14" becomes "clang-cl-", matches nothing, and needs the cut at the last "-" below.
  const auto kept = name.find_last_not_of("0123456789.");
  name = kept == std::string_view::npos ? std::string_view() : name.substr(0, kept + 1);
  if (auto mode = suffix_mode(name)) return *mode;
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return ClangMode::Gcc;
  return suffix_mode(name.substr(0, dash)).value_or(ClangMode::Gcc);
}

ClangMode clang_mode_for_line(std::string_view program, std::span<const std::string> args) {
  constexpr std::string_view kOption = "--driver-mode=";
  ClangMode mode = clang_mode_for_name(program);
  // There is no early exit, so the last option wins: "--driver-mode=cl --driver-mode=g++" ends as
  // Gcc. A value that mode_named does not know gives Other, even after a known one.
  for (const std::string& a : args)
    if (a.starts_with(kOption)) mode = mode_named(std::string_view(a).substr(kOption.size()));
  return mode;
}

} // namespace kestrum_compiler
