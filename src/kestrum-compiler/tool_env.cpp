/*
 * Sorts a tool path into one kind and answers two questions from it: whether that tool reads a
 * variable, and whether the environment makes it write an extra file. The kind is worked out again
 * on each call from the path alone, so the calls share no state. Variable names are compared
 * exactly, case included.
 */
#include "kestrum-compiler/tool_env.hpp"

#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/parse_archiver.hpp"
#include "kestrum-compiler/parse_linker.hpp"
#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {
namespace {

using parse_archiver::ArchiverFamily;
using parse_linker::LinkerFamily;

constexpr std::array<std::string_view, 2> kEveryProgram = {"LD_PRELOAD", "LD_LIBRARY_PATH"};
// glibc finds the named locale along LOCPATH when it is set.
constexpr std::array<std::string_view, 6> kLocale = {"LANG",     "LANGUAGE",    "LC_ALL",
                                                     "LC_CTYPE", "LC_MESSAGES", "LOCPATH"};
constexpr std::array<std::string_view, 3> kGnuLd = {"LDEMULATION", "GNUTARGET",
                                                    "COLLECT_NO_DEMANGLE"};
constexpr std::array<std::string_view, 2> kLld = {"LLD_VERSION", "LLD_IN_TEST"};
constexpr std::array<std::string_view, 6> kDriver = {"GCC_COLORS",
                                                     "GCC_URLS",
                                                     "TERM_URLS",
                                                     "GCC_EXTRA_DIAGNOSTIC_OUTPUT",
                                                     "CCC_OVERRIDE_OPTIONS",
                                                     "LLVM_OVERRIDE_PRODUCER"};

enum class Tool { GnuLd, Lld, Driver, GnuAr, LlvmAr, Other };

// The order decides: linkers are tried first, then drivers, then archivers. A linker of a family
// without its own kind ends as Other at once and is not tried as a driver or archiver.
Tool tool_of(std::string_view tool) {
  if (const auto linker = parse_linker::detect_linker_family(tool)) {
    if (*linker == LinkerFamily::GnuLd) return Tool::GnuLd;
    if (*linker == LinkerFamily::Lld) return Tool::Lld;
    return Tool::Other;
  }
  if (parse_linker::is_compiler_driver(tool)) return Tool::Driver;
  if (const auto archiver = parse_archiver::detect_archiver_family(tool)) {
    if (*archiver == ArchiverFamily::GnuAr) return Tool::GnuAr;
    if (*archiver == ArchiverFamily::LlvmAr) return Tool::LlvmAr;
  }
  return Tool::Other;
}

} // namespace

bool link_tool_reads(std::string_view tool, std::string_view name) {
  // Comes before the tool is classified, so these two names are true even for a tool of kind
  // Other.
  if (is_one_of(name, kEveryProgram)) return true;
  switch (tool_of(tool)) {
  case Tool::GnuLd:
    return is_one_of(name, kGnuLd) || is_one_of(name, kLocale);
  case Tool::Lld:
    return is_one_of(name, kLld);
  case Tool::Driver:
    // A driver hands its environment down to the linker it runs, so the lists of both linkers
    // count as its own.
    return is_one_of(name, kDriver) || is_one_of(name, kGnuLd) || is_one_of(name, kLld) ||
           is_one_of(name, kLocale);
  case Tool::GnuAr:
    return name == "GNUTARGET" || is_one_of(name, kLocale);
  case Tool::LlvmAr:
    return name == "SYM64_THRESHOLD";
  case Tool::Other:
    return false;
  }
  return false;
}

std::optional<std::string>
link_env_refusal(std::string_view tool, std::span<const std::pair<std::string, std::string>> env) {
  const Tool t = tool_of(tool);
  if (t != Tool::Lld && t != Tool::Driver) return std::nullopt;
  std::optional<std::string_view> reproduce;
  // There is no early exit, so the last of several entries wins: "a.tar" followed by an empty
  // value refuses nothing. The view points into `env` and is copied into the message before
  // returning.
  for (const auto& [name, value] : env)
    if (name == "LLD_REPRODUCE") reproduce = value;
  if (!reproduce || reproduce->empty()) return std::nullopt;
  return fmt::format("LLD_REPRODUCE in the environment makes LLD write {}", *reproduce);
}

} // namespace kestrum_compiler
