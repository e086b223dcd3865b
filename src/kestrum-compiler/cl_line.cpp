/*
 * Interprets the command-line words of cl and of clang's cl-compatible driver: which are switches,
 * which take a value, where the object goes and which rule out caching. The functions keep no
 * state; those whose reading differs between the two drivers take a ClDriver. cl_output_option
 * extracts the raw output value, and cl_object_name turns such a value and a source into the
 * object's path.
 */
#include "kestrum-compiler/cl_line.hpp"

#include <algorithm>
#include <array>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {
namespace {

// A lone "/" or "-" is too short to be an option.
bool is_option(std::string_view a) {
  return a.size() >= 2 && (a.front() == '/' || a.front() == '-');
}

// A backslash separates folders for cl alone; for the other driver it is an ordinary character of
// a name.
bool is_separator(char c, ClDriver driver) {
  return c == '/' || (driver == ClDriver::Cl && c == '\\');
}

// What "/clang:" hands to clang: flags that shape the code or the diagnostics only. The GNU
// classifier's own checks still see them (a "-f" option may write a side file).
bool clang_payload_kept(std::string_view payload) {
  static constexpr std::array<std::string_view, 6> kKept = {"-f", "-W", "-m", "-g", "-O", "-std="};
  // These pass options on to other tools and must be refused first, because the "-W" prefix below
  // would accept them.
  if (payload.starts_with("-Wa,") || payload.starts_with("-Wp,") || payload.starts_with("-Wl,"))
    return false;
  return std::any_of(kKept.begin(), kKept.end(),
                     [&](std::string_view p) { return payload.starts_with(p); });
}

} // namespace

// A second slash marks an absolute path: "/c" is a switch, "/src/a.c" is not.
bool is_cl_switch(std::string_view a) {
  return a.size() > 1 && a.front() == '/' && a.find('/', 1) == std::string_view::npos;
}

// Returns the output value if args[i] is an output option, and moves `i` onto the next word when
// the value stands there, so a caller's loop must go on from the changed `i`. The view points into
// `args` and must not outlive it.
std::optional<std::string_view> cl_output_option(std::span<const std::string> args, std::size_t& i,
                                                 ClDriver driver) {
  const std::string_view a = args[i];
  if (!is_option(a)) return std::nullopt;
  const std::string_view name = a.substr(1);
  if (name.starts_with("Fo")) {
    std::string_view value = name.substr(2);
    if (driver == ClDriver::Cl && value.starts_with(':')) {
      value.remove_prefix(1);
      // "/Fo: out.obj" takes the next word, while a closing "/Fo:" gives an empty value, which is
      // different from no output option.
      if (value.empty() && i + 1 < args.size()) return args[++i];
    }
    return value;
  }
  if (!name.starts_with('o')) return std::nullopt;
  // "-o out.obj" uses the next word; a closing "-o" has no value and counts as no output option.
  if (name.size() == 1) {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  }
  // "/openmp" and "/options:strict" are switches of their own.
  if (name.starts_with("openmp") || name.starts_with("options")) return std::nullopt;
  // The joined form: "-oout.obj" gives "out.obj".
  return name.substr(1);
}

bool cl_takes_separate_value(std::string_view a) {
  static constexpr std::array<std::string_view, 11> kNames = {"D",
                                                              "U",
                                                              "I",
                                                              "FI",
                                                              "imsvc",
                                                              "external:I",
                                                              "winsdkdir",
                                                              "winsysroot",
                                                              "vctoolsdir",
                                                              "winsdkversion",
                                                              "vctoolsversion"};
  return is_option(a) && is_one_of(a.substr(1), kNames);
}

bool cl_compiles_every_operand(std::string_view a) {
  return is_option(a) && (a.substr(1) == "TC" || a.substr(1) == "TP");
}

// Says whether an option keeps a line out of the cache. Matching is case-sensitive, so "/Tcfile"
// is caught by its prefix while "/TC" is not.
bool cl_option_not_cached(std::string_view a, ClDriver driver) {
  static constexpr std::array<std::string_view, 16> kPrefixes = {
      "Fe", "Fa", "FA", "Fi", "Fm", "Fp", "FR", "Fr",
      "Fx", "Yc", "Yu", "EP", "Zs", "Tc", "Tp", "sourceDependencies"};
  if (!is_option(a)) return false;
  const std::string_view name = a.substr(1);
  // The one-letter names are compared whole, as a prefix "E" would also catch "/EHsc".
  if (name == "E" || name == "P" || name == "showIncludes:user" || name.starts_with("doc"))
    return true;
  for (std::string_view prefix : kPrefixes)
    if (name.starts_with(prefix)) return true;
  // Six characters are "clang:". "/clang:-O2" may be cached, whereas "/clang:-MD" matches no kept
  // prefix and may not.
  if (name.starts_with("clang:")) return !clang_payload_kept(name.substr(6));
  // cl writes the debug information of these to a program database beside the object, and
  // minimal rebuilds and code analysis files of their own; clang takes "/Zi" as "/Z7" and
  // ignores the others.
  if (driver == ClDriver::Cl)
    return name == "Zi" || name == "ZI" || name == "Gm" ||
           (name.starts_with("analyze") && name != "analyze-");
  return false;
}

// Without a value the object takes the default name for the source. A value ending in a separator
// is a folder and gets that default name appended; otherwise the value names the file, and ".obj"
// is added if its last part has no dot.
std::string cl_object_name(std::optional<std::string_view> value, std::string_view source,
                           ClDriver driver) {
  std::string beside =
      default_output_name(source, CompilerFamily::Msvc, SourceKind::None, Precompile::No);
  if (!value || value->empty()) return beside;
  if (is_separator(value->back(), driver)) return std::string(*value) + beside;
  // Looking for the dot after the last separator keeps folder names out of it: "v1.2/a" becomes
  // "v1.2/a.obj", while "v1.2/a.o" stays as it is.
  std::size_t name_at = 0;
  for (std::size_t k = 0; k < value->size(); ++k)
    if (is_separator((*value)[k], driver)) name_at = k + 1;
  const std::string_view name = value->substr(name_at);
  if (name.find('.') != std::string_view::npos && name != "." && name != "..")
    return std::string(*value);
  return std::string(*value) + ".obj";
}

// An empty value counts as a folder, in line with cl_object_name, which then uses the default
// name.
bool cl_output_is_directory(std::string_view value, ClDriver driver) {
  return value.empty() || is_separator(value.back(), driver);
}

bool cl_records_command_line(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 4> kDebugInfo = {"Z7", "Zi", "ZI", "Zd"};
  return std::any_of(args.begin(), args.end(), [](std::string_view a) {
    // Strips the 7 characters of the prefix from the lambda's own view, so "/clang:-g" is judged
    // as "-g" and the argument stays unchanged.
    if (a.starts_with("/clang:") || a.starts_with("-clang:")) a.remove_prefix(7);
    return a.starts_with("-g") || (is_option(a) && is_one_of(a.substr(1), kDebugInfo));
  });
}

// Compares the whole word, so "/showIncludes:user" does not count here; cl_option_not_cached
// handles that form.
bool cl_asks_show_includes(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "/showIncludes" || a == "-showIncludes";
  });
}

} // namespace kestrum_compiler
