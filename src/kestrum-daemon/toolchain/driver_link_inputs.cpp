/*
 * Finds the files a compiler driver adds to a link on its own, such as startup objects, libraries
 * and the linker programs, by asking the driver itself. The command line is reduced to the options
 * that move the answer, the driver prints its link for them, and that printed line is then
 * resolved to files. DriverInputsCache keeps the printed answer under a key of driver, options and
 * environment, and reuses it only while the helper programs and library directories are found as
 * before. Resolving to files is repeated on every lookup. The map of answers is guarded by a mutex
 * that is not held while the driver runs.
 */
#include "kestrum-daemon/toolchain/driver_link_inputs.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "kestrum-compiler/clang_config.hpp"
#include "kestrum-compiler/library_search.hpp"
#include "kestrum-compiler/linker_args.hpp"
#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-compiler/tool_probe.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-depgraph/assembler.hpp"

namespace kestrum_daemon::toolchain {

namespace {

using kestrum_compiler::is_one_of;
using kestrum_compiler::library_search::file_identity;
using kestrum_compiler::library_search::trim;

// Flags matched as whole words. What is listed here and in the two tables below goes both to the
// probe and into the cache key; an option that changes what the driver adds but is in none of them
// would let two different links share one answer.
constexpr std::array<std::string_view, 21> kModeFlags = {"-m32",
                                                         "-m64",
                                                         "-mx32",
                                                         "-m16",
                                                         "-static",
                                                         "-shared",
                                                         "--shared",
                                                         "-pie",
                                                         "-no-pie",
                                                         "-static-pie",
                                                         "-nostdlib",
                                                         "-nostartfiles",
                                                         "-nodefaultlibs",
                                                         "-nolibc",
                                                         "-static-libgcc",
                                                         "-shared-libgcc",
                                                         "-static-libstdc++",
                                                         "-pthread",
                                                         "-fopenmp",
                                                         "-pg",
                                                         "--coverage"};
// Joined options; "-B" also stands alone with a separate value.
constexpr std::array<std::string_view, 11> kModePrefixes = {
    "--target=",  "--sysroot=",  "-B",      "-stdlib=",         "-fuse-ld=",  "-rtlib=",
    "--ld-path=", "-unwindlib=", "-specs=", "--gcc-toolchain=", "-fsanitize="};
// Options whose value is the next argument. They are tested before the prefixes, because the
// prefix "-B" also matches a lone "-B" and would keep it without its directory.
constexpr std::array<std::string_view, 4> kModeSeparate = {"-B", "-target", "--sysroot", "-L"};

// Tells whether the answer for an option may depend on the working directory. "--sysroot=sys" and
// "-Blib" do, "-L/opt" does not, and "-static" has no value and stops at its leading "-". A
// separate value arrives as a word of its own, so "lib" after "-L" counts too. "-fuse-ld=lld" also
// counts, which costs an extra cache entry for each directory but gives no wrong answer.
bool relative_value(std::string_view option) {
  const auto eq = option.find('=');
  std::string_view value = eq == std::string_view::npos ? option : option.substr(eq + 1);
  if ((option.starts_with("-B") || option.starts_with("-L")) && eq == std::string_view::npos)
    value = option.substr(2);
  // "-Wl,-L" is six characters long, so "-Wl,-Llib" leaves "lib".
  if (option.starts_with("-Wl,-L")) value = option.substr(6);
  return !value.empty() && value.front() != '/' && value.front() != '-';
}

// An empty entry stands for the working directory and so counts as relative: "/a::/b" gives true.
// An unset variable gives false, but one set to the empty string gives true.
bool relative_list(const std::optional<std::string>& list) {
  if (!list) return false;
  std::size_t from = 0;
  const std::string_view text(*list);
  // The bound includes the end of the text, so that the empty entry after a trailing colon, as in
  // "/a:", is still looked at.
  while (from <= text.size()) {
    auto colon = text.find(':', from);
    if (colon == std::string_view::npos) colon = text.size();
    const std::string_view entry = text.substr(from, colon - from);
    if (entry.empty() || entry.front() != '/') return true;
    from = colon + 1;
  }
  return false;
}

} // namespace

// Keeps the options that decide what the driver adds, in their order, and drops the rest: {"-O2",
// "a.o", "-L", "lib", "-static"} becomes {"-L", "lib", "-static"}. Order matters, since
// directories are searched in turn and a later option can override an earlier one.
std::vector<std::string> link_mode_options(std::span<const std::string> args,
                                           kestrum_compiler::GnuDriver driver) {
  std::vector<std::string> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The library directories handed to the linker ("-Wl,-L,dir", "-Xlinker -L -Xlinker dir")
    // come after the driver's own: the libraries the driver adds are searched there as well.
    if (auto handed = kestrum_compiler::parse_linker::handed_to_linker(args, i, driver)) {
      for (std::string& dir : kestrum_compiler::parse_linker::library_dirs_among(handed->pieces)) {
        if (dir.empty()) continue;
        // "-Wl," splits its text at commas, so a directory with a comma in its name would reach
        // the linker in two pieces. It goes through -Xlinker, which passes one word unchanged.
        if (dir.find(',') == std::string::npos)
          options.push_back("-Wl,-L" + dir);
        else
          options.insert(options.end(), {"-Xlinker", "-L" + dir});
      }
      // The mode these leave in force is the one the driver's own libraries are found in.
      for (std::string& flag :
           kestrum_compiler::parse_linker::link_mode_flags_among(handed->pieces))
        options.push_back("-Wl," + flag);
      // The group may span several arguments; the loop's own step then moves on to the one after
      // its last.
      i = handed->last;
      continue;
    }
    // An option at the very end has no value to take and falls through to the tests below.
    if (is_one_of(a, kModeSeparate) && i + 1 < args.size()) {
      options.push_back(a);
      options.push_back(args[++i]);
      continue;
    }
    // The line's own library directories come before the driver's: they decide where the
    // libraries the driver adds are found.
    bool mode = is_one_of(a, kModeFlags) || (a.starts_with("-L") && a.size() > 2);
    for (std::string_view prefix : kModePrefixes) mode = mode || a.starts_with(prefix);
    if (mode) options.push_back(a);
  }
  return options;
}

// The last "-fuse-ld=" decides: gold followed by lld gives "ld.lld". No result means that the
// caller has to ask the driver for its linker.
std::optional<std::string> chosen_gnu_linker(std::span<const std::string> mode_options) {
  std::optional<std::string> chosen;
  for (const std::string& o : mode_options) {
    if (!o.starts_with("-fuse-ld=")) continue;
    const std::string_view name = std::string_view(o).substr(9);
    // Cleared before the name is compared, so that an unknown last name does not leave an earlier
    // known one in force.
    chosen.reset();
    for (std::string_view known : {"bfd", "gold", "lld", "mold"})
      if (name == known) chosen = "ld." + std::string(name);
  }
  return chosen;
}

std::expected<DriverLink, std::string>
probe_driver_link(const std::string& driver, const std::vector<std::string>& mode_options,
                  const std::string& cwd, const EnvList* env) {
  using kestrum_compiler::run_probe;
  // Every probe below starts from the same mode options; without them the driver would answer for
  // another target or linker than the one the line uses.
  std::vector<std::string> ask = mode_options;
  // The input must exist (Clang checks even under "-###"); without a suffix it is a link input.
  for (const char* a : {"-###", "-o", "kestrum-probe", "/dev/null"}) ask.emplace_back(a);
  // "-###" makes the driver print the commands it would run without running them, so nothing is
  // linked here.
  const auto printed = run_probe(driver, ask, cwd, env);
  if (!printed) return std::unexpected(printed.error().message());
  if (printed->exit_code != 0)
    return std::unexpected(fmt::format("{} -### exited with {}", driver, printed->exit_code));
  std::vector<std::string> words =
      kestrum_compiler::library_search::driver_link_words(printed->output);
  if (words.empty()) return std::unexpected(fmt::format("{} -### printed no link", driver));

  DriverLink link;
  // The first printed word is the program the driver starts, the others are its arguments. It may
  // be given without a directory, hence the search.
  std::string linker = kestrum_compiler::find_program(words.front(), cwd, env);
  link.programs.push_back(linker);
  // On a collect2 link two programs end up in the list, collect2 first and the real linker last.
  // link_helpers reads the front and the back of the list and relies on this order.
  if (kestrum_compiler::tool_stem(linker, kestrum_compiler::LeadingDot::WholeName) == "collect2") {
    // collect2 runs the linker "-fuse-ld=NAME" names, "ld.NAME" (searched as "ld" is), else the
    // one the driver names for "ld".
    if (auto chosen = chosen_gnu_linker(mode_options)) {
      linker = kestrum_compiler::find_program(*chosen, cwd, env);
      link.programs.push_back(linker);
    }
  }
  // A single entry means that no linker was chosen by name above. The driver is then asked for
  // "ld", and without an answer the link is refused, because the linker would be missing from the
  // inputs.
  if (link.programs.size() == 1 &&
      kestrum_compiler::tool_stem(linker, kestrum_compiler::LeadingDot::WholeName) == "collect2") {
    std::vector<std::string> name_ld = mode_options;
    name_ld.emplace_back("-print-prog-name=ld");
    const auto named = run_probe(driver, name_ld, cwd, env);
    if (!named || named->exit_code != 0)
      return std::unexpected(fmt::format("{} names no linker", driver));
    linker = kestrum_compiler::find_program(trim(named->output), cwd, env);
    link.programs.push_back(linker);
  }
  // Starts at 1 to skip the program itself. /dev/null was the probe's own input and is not
  // something the driver adds.
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] != "/dev/null") link.line.push_back(std::move(words[i]));
  std::vector<std::string> ask_dirs = mode_options;
  ask_dirs.emplace_back("-print-search-dirs");
  std::vector<std::string> ask_machine = mode_options;
  ask_machine.emplace_back("-dumpmachine");
  const auto printed_dirs = run_probe(driver, ask_dirs, cwd, env);
  const auto machine = run_probe(driver, ask_machine, cwd, env);
  // The directories and the machine are kept only together. If either probe fails the link is
  // still returned, but with dirs unset, and link_helpers then reports nothing.
  if (printed_dirs && printed_dirs->exit_code == 0 && machine && machine->exit_code == 0) {
    auto programs = search_dirs_of(printed_dirs->output, "programs: =", cwd);
    auto libraries = search_dirs_of(printed_dirs->output, "libraries: =", cwd);
    if (programs && libraries)
      link.dirs = DriverDirs{std::move(*programs), std::move(*libraries),
                             std::string(trim(machine->output))};
  }
  // The triple comes from the last --target= or -target among the options, else from the driver's
  // file name, else from the machine it printed. It decides which prefixed program names Clang
  // tries first.
  if (kestrum_compiler::detect_family(driver) == kestrum_compiler::CompilerFamily::Clang) {
    link.b_dirs = kestrum_depgraph::assembler::b_dirs(mode_options, cwd);
    for (std::size_t i = 0; i < mode_options.size(); ++i) {
      // "--target=" is nine characters long, so "--target=aarch64-linux-gnu" leaves the bare
      // triple.
      if (mode_options[i].starts_with("--target=")) link.triple = mode_options[i].substr(9);
      if (mode_options[i] == "-target" && i + 1 < mode_options.size())
        link.triple = mode_options[i + 1];
    }
    const auto program = kestrum_core::path_util::file_name(driver);
    if (link.triple.empty() && program)
      link.triple = kestrum_compiler::clang_target_prefix(*program);
    if (link.triple.empty() && link.dirs) link.triple = link.dirs->machine;
  }
  // The line is read as the GNU linker's: collect2 takes the same options.
  link.read_as =
      kestrum_compiler::parse_linker::detect_linker_family(linker) ? linker : std::string("ld");
  return link;
}

// Looks for the programs of the link in the places the driver searches. The result holds the
// places, which lookup compares with the stored ones, and the files present, which it adds to the
// inputs.
HelperFiles link_helpers(const std::string& driver, const DriverLink& link, const std::string& cwd,
                         const EnvList* env) {
  // Without directories there is nowhere to look. The empty result is the same each time, so it
  // does not by itself make a stored answer stale.
  if (!link.dirs || link.programs.empty()) return {};
  const EnvList search_env = env ? *env : effective_env(std::nullopt);
  const auto name_of = [](const std::string& path) {
    const auto name = kestrum_core::path_util::file_name(path);
    return name ? std::string(*name) : path;
  };
  // With one program in the list both names are the same; with collect2 the second is the linker
  // it starts.
  const std::string first = name_of(link.programs.front());
  const std::string linker = name_of(link.programs.back());
  const std::string_view names[] = {first};
  const auto family = kestrum_compiler::detect_family(driver);
  if (family == kestrum_compiler::CompilerFamily::Clang && !link.triple.empty()) {
    // Clang takes "<triple>-<name>" anywhere in its program directories and PATH before the
    // plain name.
    HelperFiles found;
    look_along(clang_program_places(*link.dirs, link.b_dirs, link.triple, first, search_env, cwd),
               true, found);
    return found;
  }
  // Specs files are a matter of GCC's driver, so they are read for that family alone.
  const bool gcc = family == kestrum_compiler::CompilerFamily::Gcc;
  return find_helpers(*link.dirs, names, gcc ? HelperSpecs::Read : HelperSpecs::None, search_env,
                      cwd, linker);
}

// One flag per directory, first the driver's own and then those of LIBRARY_PATH. lookup compares
// the whole vector, so the order must stay the same between the call that stores it and the one
// that checks it.
std::vector<bool> library_dirs_present(const DriverLink& link, const std::string& cwd,
                                       const EnvList* env) {
  std::vector<std::string> dirs = link.dirs ? link.dirs->libraries : std::vector<std::string>{};
  for (std::string& entry : kestrum_compiler::library_search::library_path_entries(env))
    dirs.push_back(std::move(entry));
  return kestrum_compiler::library_search::directories_present(dirs, cwd);
}

// Turns a probed link into absolute, normalized paths without duplicates, the programs first and
// then the inputs of the printed line. It runs no probe of its own, so it can be repeated for a
// stored link.
std::expected<std::vector<std::string>, std::string>
resolve_driver_link(const DriverLink& link, const std::string& cwd, const EnvList* env,
                    kestrum_compiler::library_search::DefaultDirsCache& dirs) {
  constexpr std::string_view kProbeOutput = "kestrum-probe";
  std::vector<std::string> files;
  std::set<std::string> seen;
  // Joining and normalizing come before the duplicate test, so that "lib/../a.o" and "a.o" count
  // as one file. The set takes a copy of the path and the list then takes the string itself.
  const auto add = [&](std::string path) {
    path = kestrum_core::NormalizedPath(kestrum_core::path_util::join(cwd, path)).path();
    if (seen.insert(path).second) files.push_back(std::move(path));
  };
  for (const std::string& program : link.programs) add(program);
  kestrum_compiler::library_search::SystemLibraryEnvironment lib_env(dirs, cwd, env);
  const auto inv = kestrum_compiler::parse_linker::parse_linker_invocation(
      link.read_as, link.line, kestrum_core::NormalizedPath(cwd), lib_env);
  // A line that cannot be read as a linker's is an error with its reason, not a shorter list; a
  // caller would take a short list for the full set of inputs.
  if (!inv) return std::unexpected(inv.error().reason);
  for (const auto& input : inv->inputs)
    if (input.path() != kProbeOutput) add(input.path());
  return files;
}

// Probes and resolves in one go without a cache. Unlike lookup, it adds neither the helper files
// nor Clang's configuration file.
std::expected<std::vector<std::string>, std::string>
probe_driver_link_inputs(const std::string& driver, const std::vector<std::string>& mode_options,
                         const std::string& cwd, const EnvList* env,
                         kestrum_compiler::library_search::DefaultDirsCache& dirs) {
  auto link = probe_driver_link(driver, mode_options, cwd, env);
  if (!link) return std::unexpected(std::move(link.error()));
  return resolve_driver_link(*link, cwd, env, dirs);
}

namespace {

// Why a Clang link is not kept for the words its configuration file or CCC_OVERRIDE_OPTIONS
// adds (the driver reads them as options of the line, which the analysis does not see), else
// the configuration file it reads, if any: an input of the link.
std::expected<std::optional<std::string>, std::string>
clang_added_words(const std::string& driver, std::span<const std::string> args,
                  const std::string& cwd, const EnvList* env) {
  // This variable is judged before any configuration file is looked for, and an edit that is not
  // plain refuses the link at once.
  if (const auto value = kestrum_compiler::env_value(env, "CCC_OVERRIDE_OPTIONS"))
    if (auto edit = kestrum_compiler::clang_override_unplain_edit(*value))
      return std::unexpected(fmt::format("CCC_OVERRIDE_OPTIONS edits the line by {}", *edit));
  // A "--config" value with a slash is a path, relative to the working directory, and the last one
  // wins. A bare name is not resolved here; the arguments go to clang_config_places, which lists
  // the places to try.
  std::optional<std::string> config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view given;
    if (args[i] == "--config" && i + 1 < args.size()) given = args[i + 1];
    if (args[i].starts_with("--config=")) given = std::string_view(args[i]).substr(9);
    if (given.find('/') != std::string_view::npos)
      config = kestrum_core::path_util::join(cwd, given);
  }
  const auto program = kestrum_core::path_util::file_name(driver);
  const auto dir = kestrum_core::path_util::parent(driver);
  // These places are tried only when no path was given. The first regular file is taken; a
  // directory of the same name is passed over.
  if (!config && program && dir)
    for (std::string& place : kestrum_compiler::clang_config_places(*program, *dir, args, cwd)) {
      struct stat st {};
      if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        config = std::move(place);
        break;
      }
    }
  if (!config) return std::nullopt;
  std::ifstream in(*config, std::ios::binary);
  // A file that was named or found but cannot be opened refuses the link, since the words it would
  // add remain unknown.
  if (!in) return std::unexpected(fmt::format("the configuration file {} cannot be read", *config));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto word = kestrum_compiler::clang_config_unplain_word(text))
    return std::unexpected(fmt::format("the configuration file {} holds {}", *config, *word));
  return config;
}

} // namespace

// Returns the files that resolve_driver_link finds, followed by the helper programs present and
// the configuration file, each added once. On an error nothing is stored, so the next lookup asks
// again.
std::expected<std::vector<std::string>, std::string>
DriverInputsCache::lookup(const std::string& driver, std::span<const std::string> args,
                          const std::string& cwd, const EnvList* env,
                          kestrum_compiler::library_search::DefaultDirsCache& dirs) {
  const auto family = kestrum_compiler::detect_family(driver);
  std::optional<std::string> config;
  // Done before the cache is consulted and on each call, so a configuration file that gains an
  // unplain word refuses the link even if an answer is stored.
  if (family == kestrum_compiler::CompilerFamily::Clang) {
    auto added = clang_added_words(driver, args, cwd, env);
    if (!added) return std::unexpected(std::move(added.error()));
    config = std::move(*added);
  }
  const std::vector<std::string> options =
      link_mode_options(args, kestrum_compiler::gnu_driver_for(family));
  // Each part ends with a zero byte, so that the parts "ab", "c" and "a", "bc" give different
  // keys. Arguments and variables cannot hold that byte themselves.
  std::string key;
  auto put = [&key](std::string_view part) {
    key.append(part);
    key.push_back('\0');
  };
  put(driver);
  // An upgraded driver may add other files: key on the file itself.
  put(file_identity(driver));
  bool relative = false;
  for (const auto& o : options) {
    put(o);
    relative = relative || relative_value(o);
  }
  // Marks the end of the options, whose number varies, so that an option is not taken for one of
  // the parts that follow.
  put("|");
  // The configuration file's words move what the driver adds; its place is in the key.
  if (config) put(file_identity(*config));
  // These variables move where the driver finds its programs and libraries or edit its line. An
  // unset variable gets a text of its own, as it may act differently from one that is set but
  // empty.
  for (const char* var :
       {"PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH", "CCC_OVERRIDE_OPTIONS"}) {
    const auto value = kestrum_compiler::env_value(env, var);
    put(value.value_or("\x01unset"));
    relative = relative || relative_list(value);
  }
  // Relative directories are found from the working directory.
  if (relative) put(cwd);
  // The answer is copied out under the lock and checked on the copy, so another thread may replace
  // the entry meanwhile.
  std::optional<DriverLink> known;
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(key); it != answers_.end()) known = it->second;
  }
  HelperFiles helpers;
  if (known) {
    // The key cannot show a program or directory that was made or removed since the driver was
    // asked, so the stored places and flags are compared with the present ones. Either difference
    // drops the copy and leads to a new probe.
    helpers = link_helpers(driver, *known, cwd, env);
    if (helpers.places != known->places)
      known.reset(); // a program appeared, or went
    else if (library_dirs_present(*known, cwd, env) != known->library_dirs_present)
      known.reset(); // a library directory was made or removed
  }
  if (!known) {
    // Asked without the lock: two threads may both ask once; both get the same answer.
    auto link = probe_driver_link(driver, options, cwd, env);
    if (!link) return std::unexpected(std::move(link.error()));
    // Found again for the new link, because the helpers above, if there were any, belonged to the
    // stale answer.
    helpers = link_helpers(driver, *link, cwd, env);
    link->places = helpers.places;
    link->library_dirs_present = library_dirs_present(*link, cwd, env);
    std::lock_guard lock(mutex_);
    // Replaces a stale entry under the same key. The key is moved from here and must not be used
    // afterwards.
    known = answers_.insert_or_assign(std::move(key), std::move(*link)).first->second;
  }
  // The libraries are found again each time: one that appears earlier in a search directory
  // since the driver was asked is the one the linker takes.
  auto files = resolve_driver_link(*known, cwd, env, dirs);
  if (!files) return files;
  // Helper programs can already be in the list as programs of the link, so each is added only if
  // its path is not there yet.
  for (const NormalizedPath& p : helpers.present)
    if (std::find(files->begin(), files->end(), p.path()) == files->end())
      files->push_back(p.path());
  // As part of the returned files the configuration file counts as an input like the others.
  if (config && std::find(files->begin(), files->end(), *config) == files->end())
    files->push_back(*config);
  return files;
}

// Takes the lock because a lookup on another thread may be inserting. Entries are replaced but not
// erased by lookup, so those made under a former driver file still count.
std::size_t DriverInputsCache::size() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

} // namespace kestrum_daemon::toolchain
