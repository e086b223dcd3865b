/*
 * Works out, from text alone, the paths at which a Clang driver would look for a configuration
 * file, and checks whether the text of such a file, or an override value, holds nothing but plain
 * flags. The search splits the program name into target prefix and driver mode, settles on one
 * file name, adds variants for the architecture the line compiles for, and pairs the names with
 * the directories. The two text checks cut their input at blanks, share one word test and return
 * the first word it refuses. No file is opened and no state is kept between calls.
 */
#include "kestrum-compiler/clang_config.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-core/path_util.hpp"

namespace kestrum_compiler {
namespace {

// The driver-mode suffixes Clang knows, longest first where one ends another.
constexpr std::array<std::string_view, 15> kSuffixes = {
    "clang-cl", "clang-cpp", "clang-g++", "clang-gcc", "clang-c++", "clang++", "clang", "flang",
    "c++",      "g++",       "gcc",       "cpp",       "cc",        "cl",      "++"};

// Gives the offset at which the suffix starts, by the first table entry that fits, so a longer
// suffix must stand before one it ends with: "clang-g++" gives 0, where "g++" tried first would
// give 6. "x86_64-linux-gnu-clang++" gives 17.
std::optional<std::size_t> suffix_at(std::string_view name) {
  for (std::string_view s : kSuffixes)
    if (name.ends_with(s)) return name.size() - s.size();
  return std::nullopt;
}

// Both parts are empty when no suffix is recognised; a name such as "clang" fills the mode alone.
struct NameParts {
  std::string prefix; // the target prefix, empty when none
  std::string mode;   // the driver-mode suffix
};

// Clang's reading of its program name: lower case, without ".exe"; the suffix found at the end,
// else after taking off a trailing version, else after taking off the last "-" component; the
// target prefix is what comes before the last "-" ahead of the suffix.
NameParts name_parts(std::string_view program) {
  // `program` must be a bare file name: in "/opt/my-tools/clang" the dash of the directory would
  // end the prefix, giving "/opt/my".
  std::string name(program);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  std::string_view n = name;
  auto at = suffix_at(n);
  if (!at) {
    // Takes off digits and dots but leaves a dash before them: "clang14" becomes "clang" here,
    // while "clang-14" becomes "clang-" and needs the next step to lose the dash.
    n = n.substr(0, n.find_last_not_of("0123456789.") + 1);
    at = suffix_at(n);
  }
  if (!at) {
    const auto dash = n.rfind('-');
    if (dash == std::string_view::npos) return {};
    n = n.substr(0, dash);
    at = suffix_at(n);
  }
  if (!at) return {};
  const std::size_t end = n.size();
  // A suffix at offset 0 has no prefix; searching from *at - 1 would then wrap round and split
  // "clang-cl" at its own dash. The mode runs from the dash to the end, so "my-xclang" gives "my"
  // and "xclang".
  const auto dash = *at == 0 ? std::string_view::npos : n.rfind('-', *at - 1);
  if (dash == std::string_view::npos) return {"", std::string(n.substr(*at, end - *at))};
  return {std::string(n.substr(0, dash)), std::string(n.substr(dash + 1, end - dash - 1))};
}

// The architecture names Clang's triples know that a configuration file name may begin with.
bool known_arch(std::string_view a) {
  static constexpr std::array<std::string_view, 30> kArchs = {
      "x86_64",  "amd64",   "i386",       "i486",        "i586",    "i686",
      "aarch64", "arm64",   "aarch64_be", "arm",         "armv7",   "armv7a",
      "armv7l",  "armv6",   "armv8",      "armeb",       "thumb",   "riscv32",
      "riscv64", "powerpc", "powerpc64",  "powerpc64le", "ppc64le", "mips",
      "mipsel",  "mips64",  "mips64el",   "s390x",       "wasm32",  "wasm64"};
  return is_one_of(a, kArchs);
}

// The architecture the line compiles for when the name says `arch`: `--target`'s, then -m32,
// -m16 and -m64 switch between the 32- and 64-bit x86 ones. None when it stays `arch`.
std::optional<std::string> effective_arch(std::string_view arch,
                                          std::span<const std::string> args) {
  std::string a(arch);
  std::optional<std::string> bits;
  // The last target and the last of the -m options win, each on its own. They are put together
  // after the loop, so `-m32` and `--target=x86_64-linux-gnu` give "i386" in either order.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view o = args[i];
    std::optional<std::string_view> target;
    if (o.starts_with("--target=")) target = o.substr(9);
    if ((o == "-target" || o == "--target") && i + 1 < args.size()) target = args[++i];
    if (target) a = std::string(target->substr(0, target->find('-')));
    if (o == "-m32" || o == "-m16" || o == "-m64") bits = std::string(o);
  }
  // -m32 and -m16 move only the 64-bit x86 names, and -m64 only the 32-bit ones; "aarch64" stays
  // as it is under all three.
  const bool x86_32 = a == "i386" || a == "i486" || a == "i586" || a == "i686";
  if (bits && (*bits == "-m32" || *bits == "-m16") && (a == "x86_64" || a == "amd64")) a = "i386";
  if (bits && *bits == "-m64" && x86_32) a = "x86_64";
  if (a == arch) return std::nullopt;
  return a;
}

} // namespace

std::string clang_target_prefix(std::string_view program) {
  return name_parts(program).prefix;
}

std::vector<std::string> clang_config_places(std::string_view program, std::string_view driver_dir,
                                             std::span<const std::string> args,
                                             std::string_view cwd) {
  std::optional<std::string> config, user_dir, system_dir;
  // A later option replaces an earlier one of its kind; a final `--config` without a value is
  // passed over.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--config" && i + 1 < args.size()) config = args[++i];
    if (a.starts_with("--config=")) config = std::string(a.substr(9));
    if (a.starts_with("--config-user-dir=")) user_dir = std::string(a.substr(18));
    if (a.starts_with("--config-system-dir=")) system_dir = std::string(a.substr(20));
  }
  const auto absolute = [&](std::string_view p) {
    return p.starts_with('/') ? std::string(p) : kestrum_core::path_util::join(cwd, p);
  };
  // A path names the file itself: an input of the line as any option's file is.
  if (config && config->find('/') != std::string::npos) return {};
  // Needed even when `--config` gives the name, because the prefix still supplies the last name
  // looked for.
  const NameParts parts = name_parts(program);
  std::string name;
  if (config)
    name = *config;
  else if (!parts.prefix.empty())
    name = parts.prefix + "-" + parts.mode;
  // The name is empty for "clang" without `--config`, and for an empty `--config=`, which does not
  // fall back to the program's prefix.
  if (name.empty()) return {};

  std::vector<std::string> dirs;
  // An empty value adds no directory, so a later bare `--config-user-dir=` cancels an earlier one.
  for (const auto* d : {&user_dir, &system_dir})
    if (*d && !(*d)->empty()) dirs.push_back(absolute(**d));
  dirs.push_back(absolute(driver_dir));

  std::vector<std::string> names;
  // Cut before ".cfg" is added: for `--config=x86_64` the whole name is the architecture, and
  // "x86_64.cfg" would not be known as one.
  const std::string arch = name.substr(0, name.find('-'));
  if (!name.ends_with(".cfg")) name += ".cfg";
  if (known_arch(arch))
    if (auto fixed = effective_arch(arch, args)) {
      names.push_back(*fixed + name.substr(arch.size()));
      names.push_back(*fixed + ".cfg");
    }
  names.push_back(name);
  if (!parts.mode.empty() && !parts.prefix.empty()) names.push_back(parts.prefix + ".cfg");

  // Names form the outer loop and directories the inner one: an earlier name in the last directory
  // comes before a later name in the first.
  std::vector<std::string> places;
  for (const std::string& n : names)
    for (const std::string& d : dirs) {
      std::string p = kestrum_core::path_util::join(d, n);
      // Keeps the first of equal places, since the order decides which file is read.
      // `--config=x86_64` with `-m32` makes "i386.cfg" twice.
      if (std::find(places.begin(), places.end(), p) == places.end())
        places.push_back(std::move(p));
    }
  return places;
}

namespace {

// `-f` options (past `no-`) that read or write files, or find programs, beyond the line's.
constexpr std::array<std::string_view, 24> kUnplainF = {"profile",
                                                        "auto-profile",
                                                        "cs-profile",
                                                        "save",
                                                        "time-trace",
                                                        "module",
                                                        "implicit-module",
                                                        "crash",
                                                        "plugin",
                                                        "pass-plugin",
                                                        "use-ld",
                                                        "coverage",
                                                        "embed",
                                                        "sanitize",
                                                        "xray",
                                                        "debug",
                                                        "optimization-record",
                                                        "proc-stat",
                                                        "basic-block",
                                                        "thin",
                                                        "stack-usage",
                                                        "dump",
                                                        "rewrite",
                                                        "integrated-as"};

// A word that no rule below takes is refused. The include options are tested ahead of "/", which
// their directories would fail; a bare "-I" is refused because its directory would be another
// word.
bool plain_word(std::string_view w) {
  // An include directory joined to its option: the driver's search list, which the key holds.
  for (std::string_view o : {"-I", "-isystem", "-iquote", "-idirafter"})
    if (w.starts_with(o) && w.size() > o.size() && w.find_first_of("\"'\\@") == w.npos) return true;
  // From here on a "/" refuses the word, so "-DDIR=/opt" is not plain.
  if (w.find_first_of("\"'\\@/") != std::string_view::npos) return false;
  if (w.starts_with("-O") || w.starts_with("-std=") || w == "-pthread" || w == "-pipe") return true;
  if ((w.starts_with("-D") || w.starts_with("-U")) && w.size() > 2) return true;
  // The lower-case letter and the absence of a comma tell warnings from options passed on to other
  // tools: "-Wall" passes, "-Wl,-rpath,x" does not.
  if (w.starts_with("-W"))
    return w.size() > 2 && w[2] >= 'a' && w[2] <= 'z' && w.find(',') == std::string_view::npos;
  if (w.starts_with("-m")) return w.size() > 2 && w != "-mllvm";
  // Here the rule turns round: a name is accepted unless it begins with a table entry, so an `-f`
  // option that reads or writes files needs an entry there. "profile" refuses "-fprofile-use", and
  // dropping "no-" lets "integrated-as" refuse "-fno-integrated-as".
  if (w.starts_with("-f") && w.size() > 2) {
    std::string_view name = w.substr(2);
    if (name.starts_with("no-")) name.remove_prefix(3);
    return std::none_of(kUnplainF.begin(), kUnplainF.end(),
                        [&](std::string_view p) { return name.starts_with(p); });
  }
  return false;
}

} // namespace

std::optional<std::string> clang_config_unplain_word(std::string_view text) {
  for (std::size_t from = 0; from < text.size();) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(from, nl - from);
    from = nl + 1;
    const auto first = line.find_first_not_of(" \t\r\f\v");
    // A "#" opens a comment only as the first non-blank character of a line; in "-O2 # fast" it is
    // a word and is refused.
    if (first == std::string_view::npos || line[first] == '#') continue;
    for (std::size_t at = first; at < line.size();) {
      const auto end = std::min(line.find_first_of(" \t\r\f\v", at), line.size());
      const std::string_view word = line.substr(at, end - at);
      // Quotes do not join words across blanks: `-DX="a b"` is cut to `-DX="a`, which is refused
      // for its quote.
      if (!plain_word(word)) return std::string(word);
      at = line.find_first_not_of(" \t\r\f\v", end);
      if (at == std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> clang_override_unplain_edit(std::string_view value) {
  std::size_t at = value.find_first_not_of(" \t");
  // One "#" is taken off, with or without a blank after it: "#+-B/x" leaves "+-B/x".
  if (at != std::string_view::npos && value[at] == '#') ++at;
  while (at != std::string_view::npos && at < value.size()) {
    at = value.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const auto end = std::min(value.find_first_of(" \t", at), value.size());
    const std::string_view edit = value.substr(at, end - at);
    // A lone "+" holds no flag to check and is refused; edits that replace or delete, such as
    // "s/-O2/-O0/", fail on their first character.
    if (edit.size() < 2 || (edit[0] != '+' && edit[0] != '^') || !plain_word(edit.substr(1)))
      return std::string(edit);
    at = end;
  }
  return std::nullopt;
}

} // namespace kestrum_compiler
