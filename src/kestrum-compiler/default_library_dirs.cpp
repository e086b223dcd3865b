/*
 * Finds the directories a linker or compiler driver searches for libraries by default, by running
 * the tool and reading what it prints. A lookup goes to the cache first; when that has no answer
 * that still holds, a GNU linker is asked for its script, and a driver for the link command it
 * would run, whose linker is then asked in turn. A failed run yields empty or partial lists
 * instead of an error, and such an answer is cached as well. The answer map is shared between
 * threads under a mutex that is not held while tools run.
 */
#include "kestrum-compiler/default_library_dirs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "kestrum-compiler/response_file.hpp"
#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler::library_search {

using parse_linker::LinkerFamily;
using parse_linker::LinkerInvocation;

// Tabs are kept, and from the front only spaces are taken; meant for the one-line answers of the
// probes.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// stat follows links, so a name pointed at another file changes the text, as does a file rewritten
// with another size or time. Empty when stat fails.
std::string file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

namespace {

// The last one wins, and only the joined spelling counts.
std::string sysroot_of(const std::vector<std::string>& options) {
  std::string sysroot;
  for (const std::string& o : options)
    if (o.starts_with("--sysroot=")) sysroot = o.substr(10);
  return sysroot;
}

// The built-in directories of a GNU-style linker run with `options`.
std::vector<std::string> gnu_ld_dirs(const std::string& ld, const std::vector<std::string>& options,
                                     const std::string& cwd, const EnvList* env) {
  // The options go along because the printed script depends on them: `-m` picks the emulation, and
  // with it the directories.
  std::vector<std::string> args = options;
  args.push_back("--verbose");
  const auto verbose = run_probe(ld, args, cwd, env);
  if (!verbose || verbose->exit_code != 0) return {};
  std::string sysroot = sysroot_of(options);
  // Script entries can be relative to the sysroot: the one given, else the one the linker reports.
  // If that question fails too, it stays empty and "=/usr/lib" becomes "/usr/lib".
  if (sysroot.empty()) {
    if (auto printed = run_probe(ld, {"--print-sysroot"}, cwd, env);
        printed && printed->exit_code == 0)
      sysroot = trim(printed->output);
  }
  return parse_search_dirs(verbose->output, sysroot);
}

// Fills two lists in two steps: the `-L` directories of the link command the driver prints, then
// the built-in ones of the linker in that command. A failure in the second step keeps the first
// list.
DefaultDirs driver_dirs(const std::string& driver, const LinkerInvocation& inv,
                        const std::string& cwd, const EnvList* env) {
  std::vector<std::string> args = inv.search_options;
  // The input must exist (Clang checks even under "-###"); without a suffix it is a link input.
  for (const char* a : {"-###", "-o", "kestrum-probe", "/dev/null"}) args.emplace_back(a);
  const auto printed = run_probe(driver, args, cwd, env);
  if (!printed || printed->exit_code != 0) return {};
  auto line = parse_driver_link_line(printed->output);
  if (!line) return {};
  DefaultDirs dirs{line->library_dirs, {}};
  // Skipping the linker's built-in directories leaves the driver's in force, so the first list is
  // returned alone.
  if (inv.builtin_dirs == parse_linker::BuiltinDirs::Skipped) return dirs;

  std::string linker = line->linker;
  // collect2 is GCC's wrapper around the real linker, so the driver is asked for the ld behind it.
  if (tool_stem(linker, LeadingDot::WholeName) == "collect2") {
    std::vector<std::string> ask = inv.search_options;
    ask.emplace_back("-print-prog-name=ld");
    const auto named = run_probe(driver, ask, cwd, env);
    if (!named || named->exit_code != 0) return dirs;
    linker = trim(named->output);
  }
  // The next step reads a GNU linker script; for other linkers the second list stays empty.
  if (parse_linker::detect_linker_family(linker) != LinkerFamily::GnuLd) return dirs;
  // The driver's options come first: with `--sysroot=/a` from the driver and `--sysroot=/b` from
  // the line, sysroot_of takes "/b".
  std::vector<std::string> ld_options = line->search_options;
  ld_options.insert(ld_options.end(), inv.linker_search_options.begin(),
                    inv.linker_search_options.end());
  dirs.linker = gnu_ld_dirs(linker, ld_options, cwd, env);
  return dirs;
}

// The directories a driver with `options` may hand its linker when they are directories: its
// printed library list (gcc's; clang prints only those that were), then LIBRARY_PATH's.
std::vector<std::string> driver_candidate_dirs(const std::string& driver,
                                               const std::vector<std::string>& options,
                                               const std::string& cwd, const EnvList* env) {
  // Directories that do not exist stay in the list: the cache records which are present, and one
  // created later makes its answer stale.
  std::vector<std::string> dirs;
  std::vector<std::string> args = options;
  args.emplace_back("-print-search-dirs");
  if (const auto printed = run_probe(driver, args, cwd, env); printed && printed->exit_code == 0) {
    constexpr std::string_view kLine = "libraries: =";
    const std::string_view text = printed->output;
    // The label counts at the start of the output or right after a newline, not in the middle of
    // another line.
    const auto at = text.starts_with(kLine) ? 0 : text.find("\n" + std::string(kLine));
    if (at != std::string_view::npos) {
      std::string_view rest = text.substr(text.find('=', at) + 1);
      rest = rest.substr(0, rest.find('\n'));
      // Empty entries are dropped: "/a::/b" gives "/a" and "/b". The break must come before the
      // step, since npos + 1 is 0 and nothing would be removed.
      for (std::size_t colon = 0; !rest.empty(); rest.remove_prefix(colon + 1)) {
        colon = rest.find(':');
        if (const auto dir = rest.substr(0, colon); !dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
      }
    }
  }
  for (std::string& entry : library_path_entries(env)) dirs.push_back(std::move(entry));
  return dirs;
}

} // namespace

// Keeps script order and duplicates. With sysroot "/sr", "=/usr/lib" and "$SYSROOT/usr/lib" both
// give "/sr/usr/lib", while "/opt/lib" stays as it is. An entry that is not closed ends the
// reading.
std::vector<std::string> parse_search_dirs(std::string_view script, std::string_view sysroot) {
  std::vector<std::string> dirs;
  constexpr std::string_view kOpen = "SEARCH_DIR(\"";
  std::size_t at = 0;
  while ((at = script.find(kOpen, at)) != std::string_view::npos) {
    at += kOpen.size();
    const auto close = script.find("\")", at);
    if (close == std::string_view::npos) break;
    std::string_view dir = script.substr(at, close - at);
    at = close;
    std::string full;
    if (dir.starts_with("="))
      full = std::string(sysroot) + std::string(dir.substr(1));
    else if (dir.starts_with("$SYSROOT"))
      full = std::string(sysroot) + std::string(dir.substr(8));
    else
      full = std::string(dir);
    dirs.push_back(std::move(full));
  }
  return dirs;
}

std::vector<std::string> driver_link_words(std::string_view output) {
  // Commands are printed one a line, indented by one space, arguments quoted where needed with
  // "\" escaping a quote or a backslash; the link is the last one.
  std::optional<std::string_view> last;
  std::size_t from = 0;
  // Lines without the leading space, such as version text, are passed over; an indented line
  // replaces the one held before it.
  while (from < output.size()) {
    auto end = output.find('\n', from);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(from, end - from);
    if (line.starts_with(" ") && line.size() > 1) last = line;
    from = end + 1;
  }
  if (!last) return {};
  return response_file::parse_response_file_content(*last);
}

std::optional<DriverLinkLine> parse_driver_link_line(std::string_view output) {
  const auto words = driver_link_words(output);
  if (words.empty()) return std::nullopt;
  DriverLinkLine link;
  link.linker = words.front();
  // The words `ld -m elf_x86_64 -L/a -L /b` give the linker "ld", the search options "-m" and
  // "elf_x86_64", and the directories "/a" and "/b" in search order; other words are ignored.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_next = i + 1 < words.size();
    if (w == "-L" && has_next)
      link.library_dirs.push_back(words[++i]);
    else if (w.starts_with("-L"))
      link.library_dirs.push_back(w.substr(2));
    else if (w == "-m" && has_next)
      link.search_options.insert(link.search_options.end(), {w, words[++i]});
    else if (w.starts_with("--sysroot="))
      link.search_options.push_back(w);
  }
  return link;
}

std::vector<std::string> library_path_entries(const EnvList* env) {
  std::vector<std::string> entries;
  const auto list = env_value(env, "LIBRARY_PATH");
  if (!list) return entries;
  // An empty entry stands for the working directory: "/a::/b" gives "/a", "." and "/b", and a
  // variable that is set but empty gives ".".
  for (std::string_view rest = *list;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    entries.emplace_back(entry.empty() ? std::string_view(".") : entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return entries;
}

std::vector<bool> directories_present(std::span<const std::string> dirs, const std::string& cwd) {
  std::vector<bool> present;
  present.reserve(dirs.size());
  // One flag a directory, in the order given, so that two results compare by position. A missing
  // path or a plain file gives false.
  for (const std::string& dir : dirs) {
    const std::string full = dir.starts_with('/') ? dir : cwd + "/" + dir;
    struct stat st {};
    present.push_back(::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  return present;
}

DefaultDirs probe_default_library_dirs(std::string_view linker, const LinkerInvocation& inv,
                                       const std::string& cwd, const EnvList* env) {
  const std::string tool(linker);
  // Tools are run anew at each call; keeping answers is the cache's part. The first list of a
  // result is the driver's, the second the linker's.
  switch (inv.family) {
  case LinkerFamily::GnuLd:
    if (inv.builtin_dirs == parse_linker::BuiltinDirs::Skipped) return {};
    return {{}, gnu_ld_dirs(tool, inv.linker_search_options, cwd, env)};
  case LinkerFamily::CompilerDriver:
    return driver_dirs(tool, inv, cwd, env);
  case LinkerFamily::Lld:
  case LinkerFamily::MsvcLink:
    break;
  }
  return {};
}

DefaultDirs DefaultDirsCache::lookup(std::string_view linker, const LinkerInvocation& inv,
                                     const std::string& cwd, const EnvList* env) {
  std::string key;
  // The zero byte keeps the parts "ab", "c" apart from "a", "bc"; command-line arguments cannot
  // hold one.
  auto add = [&key](std::string_view part) {
    key.append(part);
    key.push_back('\0');
  };
  add(linker);
  // A tool replaced by an upgrade may search elsewhere: key on the file the name runs.
  add(file_identity(find_program(std::string(linker), cwd, env)));
  add(cwd);
  add(std::to_string(static_cast<int>(inv.family)));
  add(inv.builtin_dirs == parse_linker::BuiltinDirs::Skipped ? "skip" : "search");
  for (const auto& o : inv.search_options) add(o);
  // Divides the two option lists, so that an option moved from one to the other changes the key.
  add("|");
  for (const auto& o : inv.linker_search_options) add(o);
  // Unset needs a mark of its own: LIBRARY_PATH unset adds no directory, but set to nothing it
  // adds ".".
  for (const char* var : {"PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH"})
    add(env_value(env, var).value_or("\x01unset"));
  // Copied out of the map so that the directory checks below run without the lock.
  std::optional<Answer> known;
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(key); it != answers_.end()) known = it->second;
  }
  // A directory of a driver's that was made or removed since moves the answer.
  if (known && directories_present(known->candidates, cwd) == known->present) return known->dirs;
  // Probed without the lock: two threads may both probe the same tool once; both get the same.
  // The directories are looked at first: one made during the probe is seen at the next lookup.
  Answer answer;
  // Other families have no candidates: two empty lists compare equal, and their answer stands as
  // long as the key does.
  if (inv.family == LinkerFamily::CompilerDriver)
    answer.candidates = driver_candidate_dirs(std::string(linker), inv.search_options, cwd, env);
  answer.present = directories_present(answer.candidates, cwd);
  answer.dirs = probe_default_library_dirs(linker, inv, cwd, env);
  std::lock_guard lock(mutex_);
  // Replaces a stale answer under the same key. The result is copied while the lock is held, as
  // another thread may replace the entry afterwards.
  return answers_.insert_or_assign(std::move(key), std::move(answer)).first->second.dirs;
}

DefaultDirs SystemLibraryEnvironment::default_library_dirs(std::string_view linker,
                                                           const LinkerInvocation& inv) const {
  // May start processes and wait for them: on the first question for a key, and again after a
  // candidate directory has come or gone.
  return cache_.lookup(linker, inv, cwd_, env_);
}

} // namespace kestrum_compiler::library_search
