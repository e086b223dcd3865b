/*
 * Works out which files a specs option may refer to. Names come from the command line or from
 * include lines in a specs text, and each is combined with the library directories the driver
 * prints, then with the working directory. Those directories come from running the driver itself,
 * and DriverDirsCache keeps the answer under a key built from the inputs of that run. A probe that
 * goes unanswered is returned as an error and not kept, while other failures are kept as "no
 * directories".
 */
#include "kestrum-daemon/toolchain/specs_search.hpp"

#include <algorithm>
#include <array>

#include "kestrum-core/path_util.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

namespace {

// What the driver's directory list depends on besides itself and the -B list.
constexpr std::array<std::string_view, 3> kProbeEnv = {"LIBRARY_PATH", "GCC_EXEC_PREFIX",
                                                       "COMPILER_PATH"};

std::string joined(std::string_view dir, std::string_view cwd) {
  return dir.starts_with('/') ? std::string(dir) : kestrum_core::path_util::join(cwd, dir);
}

} // namespace

std::vector<std::string> specs_names(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    for (std::string_view prefix : {"-specs=", "--specs="})
      if (a.starts_with(prefix) && a.size() > prefix.size())
        out.emplace_back(a.substr(prefix.size()));
    // The next argument is taken as the name whatever it looks like, and skipped so that it is not
    // read as an option too. A "--specs" at the very end gives nothing.
    if (a == "--specs" && i + 1 < args.size()) out.push_back(args[++i]);
  }
  return out;
}

std::vector<std::string> specs_includes(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    // Without a final newline the line ends at the end of the text, and `at` then moves one past
    // it, which ends the loop.
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // On a line of blanks only, the search returns npos; the minimum turns that into the line's
    // length, so no more is removed than there is.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    bool directive = false;
    // A blank must follow the word, so "%includes <x>" is no directive and "%include" cannot match
    // the front of "%include_noerr".
    for (std::string_view d : {"%include_noerr", "%include"})
      if (line.starts_with(d) && line.size() > d.size() &&
          (line[d.size()] == ' ' || line[d.size()] == '\t')) {
        line.remove_prefix(d.size());
        directive = true;
        break;
      }
    if (!directive) continue;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with('<')) continue;
    const auto close = line.find('>');
    // A closing bracket at index 1 means "<>", an empty name. For "<a.specs>" it is at index 8,
    // and the 7 characters from index 1 are the name.
    if (close == std::string_view::npos || close == 1) continue;
    out.emplace_back(line.substr(1, close - 1));
  }
  return out;
}

// The first line that starts with the label decides. A label with nothing behind it gives an empty
// list, which is not the same as the nullopt for a missing line.
std::optional<std::vector<std::string>>
search_dirs_of(std::string_view printed, std::string_view kLine, std::string_view cwd) {
  for (std::size_t at = 0; at < printed.size();) {
    const auto end = std::min(printed.find('\n', at), printed.size());
    const std::string_view line = printed.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kLine)) continue;
    std::vector<std::string> dirs;
    for (std::string_view rest = line.substr(kLine.size()); !rest.empty();) {
      const auto colon = rest.find(':');
      // Empty entries, as in "a::b", are dropped instead of being joined to `cwd`. With `cwd`
      // "/w", "bdir/:/usr/lib/" gives "/w/bdir/" and "/usr/lib/".
      if (const auto dir = rest.substr(0, colon); !dir.empty()) dirs.push_back(joined(dir, cwd));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return dirs;
  }
  return std::nullopt;
}

std::vector<NormalizedPath>
specs_candidates(std::string_view name, std::span<const std::string> dirs, std::string_view cwd) {
  if (name.starts_with('/')) return {NormalizedPath(name)};
  std::vector<NormalizedPath> out;
  // Paths are compared after normalization, so two spellings of one place give one candidate, kept
  // at its earliest position in the search order.
  auto add = [&](NormalizedPath p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const auto& d : dirs) add(NormalizedPath(d).join(name));
  add(NormalizedPath(joined(name, cwd)));
  return out;
}

std::expected<std::optional<DriverDirs>, platform::IoError>
DriverDirsCache::get_or_probe(const std::string& driver, const std::string& driver_hash,
                              std::span<const kestrum_depgraph::context::EnvVar> env,
                              const std::vector<std::string>& b_dirs, const std::string& cwd) {
  platform::ProcessSpec spec;
  spec.program = driver;
  for (const auto& d : b_dirs) spec.args.push_back("-B" + d);
  spec.args.emplace_back("-print-search-dirs");
  spec.cwd = cwd;
  // An empty environment, not an absent one: the driver then sees just those probe variables that
  // the client set, and nothing of the daemon's own.
  spec.env.emplace();
  // NUL separates the parts: no argument or variable can hold it.
  std::string key = driver + '\0' + driver_hash + '\0' + cwd;
  for (auto name : kProbeEnv) {
    std::optional<std::string> value;
    // The loop does not stop at a match, so the last of several entries with the same name wins.
    for (const auto& [n, v] : env)
      if (n == name) value = v;
    // "=" before a value and "-" for an unset variable keep a variable set to nothing apart from
    // one that is not set.
    key += std::string(1, '\0') + (value ? "=" + *value : "-");
    if (value) spec.env->emplace_back(std::string(name), *value);
  }
  for (const auto& d : b_dirs) key += '\0' + d;
  auto slot = entries_.slot(key);
  // The lock belongs to this key's slot: callers with the same key wait here and then find the
  // value, while probes for other keys go on.
  std::lock_guard lock(slot->mu);
  if (slot->value) return *slot->value;
  std::optional<DriverDirs> dirs;
  auto run = platform::run_process(spec, platform::TimeLimit{});
  // Returning before anything is stored leaves the slot empty, so the next caller probes again.
  if (!run && platform::is_unanswered(run.error())) return std::unexpected(run.error());
  platform::ProcessSpec machine_spec{driver, {"-dumpmachine"}, cwd, spec.env, std::nullopt, {}, {}};
  auto machine = platform::run_process(machine_spec, platform::TimeLimit{});
  if (!machine && platform::is_unanswered(machine.error())) return std::unexpected(machine.error());
  if (run && run->exit_code == 0 && machine && machine->exit_code == 0) {
    auto programs = search_dirs_of(run->stdout_bytes, "programs: =", cwd);
    auto libraries = search_dirs_of(run->stdout_bytes, "libraries: =", cwd);
    // The output ends in a newline, which would otherwise end up inside the program name built
    // from this prefix.
    std::string m = machine->stdout_bytes;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    if (programs && libraries)
      dirs = DriverDirs{std::move(*programs), std::move(*libraries), std::move(m)};
  }
  // An empty `dirs` is stored as well: the slot then holds an answer of "none", and a driver that
  // failed is not run again for this key.
  slot->value = std::move(dirs);
  return *slot->value;
}

} // namespace kestrum_daemon::toolchain
