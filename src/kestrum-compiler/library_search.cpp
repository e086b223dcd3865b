#include "kestrum-compiler/library_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "kestrum-compiler/elf_dynamic.hpp"
#include "kestrum-compiler/linker_script.hpp"
#include "kestrum-compiler/thin_archive.hpp"

namespace kestrum_compiler::library_search {

using kestrum_core::NormalizedPath;
using parse_linker::LibraryRequest;
using parse_linker::LinkerInvocation;
using parse_linker::LinkMode;

bool LibraryEnvironment::is_file(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LibraryEnvironment::names_non_directory(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> LibraryEnvironment::read_head(const std::string& path,
                                                         std::size_t limit) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::optional<std::string> LibraryEnvironment::variable(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> candidate_names(const LibraryRequest& request) {
  if (request.name.starts_with(':')) return {request.name.substr(1)};
  std::vector<std::string> names;
  if (request.mode == LinkMode::Dynamic) names.push_back(fmt::format("lib{}.so", request.name));
  names.push_back(fmt::format("lib{}.a", request.name));
  return names;
}

namespace {

// Scripts that stand in for libraries are a few hundred bytes; anything near this is no such
// script, and nesting deeper than this is a loop.
constexpr std::size_t kScriptLimit = 64 * 1024;
constexpr int kScriptDepth = 8;
// Scripts that name one another several times multiply at every level; the few files a real
// one brings in stay far below this.
constexpr std::size_t kScriptFiles = 1024;

class Resolver {
public:
  Resolver(const LibraryEnvironment& env, const NormalizedPath& cwd, std::string sysroot)
      : env_(env), cwd_(cwd), sysroot_(std::move(sysroot)) {}

  // A directory of the search; one under an unknown sysroot ends the search.
  void add_dir(std::string_view dir) {
    if (dir.starts_with("=") || dir.starts_with("$SYSROOT")) {
      if (sysroot_.empty()) {
        dirs_.push_back(std::nullopt);
        return;
      }
      dir.remove_prefix(dir.starts_with("=") ? 1 : 8);
      const std::string at = sysroot_ + std::string(dir);
      dirs_.push_back(Dir{NormalizedPath(at), at});
      return;
    }
    dirs_.push_back(Dir{cwd_.join(dir), std::string(dir)});
  }

  // Appends the library's file, and what it brings in, to `out`; false when unresolved.
  bool add_library(const LibraryRequest& request, std::vector<NormalizedPath>& out, int depth) {
    auto found = search(candidate_names(request));
    return found && add_file(std::move(*found), request.mode, out, depth);
  }

  // Every file found so far, as the linker names it: the directory as the line or the tool
  // gives it, then the file's name.
  const std::vector<std::string>& found() const { return found_; }

private:
  struct Dir {
    NormalizedPath at;   // absolute
    std::string spelled; // as given
  };
  struct Found {
    NormalizedPath at;
    std::string spelled;
  };

  std::optional<Found> search(const std::vector<std::string>& names) const {
    for (const auto& dir : dirs_) {
      if (!dir) return std::nullopt;
      for (const std::string& name : names) {
        // The linker opens the name as spelled: "new/../lib" is no directory while new/ is
        // missing, and leads elsewhere when new/ is a link.
        const std::string opened =
            (dir->spelled.starts_with('/') ? dir->spelled : cwd_.path() + "/" + dir->spelled) +
            "/" + name;
        if (!env_.is_file(opened)) continue;
        return Found{as_opened(dir->at.join(name), opened), dir->spelled + "/" + name};
      }
    }
    return std::nullopt;
  }

  // The file `opened` names, by `lexical` when that is the same file.
  static NormalizedPath as_opened(NormalizedPath lexical, const std::string& opened) {
    struct stat a {};
    struct stat b {};
    if (lexical.path() == opened ||
        (::stat(lexical.path().c_str(), &a) == 0 && ::stat(opened.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino))
      return lexical;
    char* real = ::realpath(opened.c_str(), nullptr);
    if (!real) return lexical;
    NormalizedPath resolved(std::string_view{real});
    std::free(real);
    return resolved;
  }

  std::optional<Found> script_operand(std::string_view name, const Found& script) const {
    auto existing = [this](NormalizedPath p, std::string spelled) -> std::optional<Found> {
      if (env_.is_file(p.path())) return Found{std::move(p), std::move(spelled)};
      return std::nullopt;
    };
    if (name.starts_with("=")) {
      const std::string at = sysroot_ + std::string(name.substr(1));
      return existing(NormalizedPath(at), at);
    }
    if (name.starts_with("/")) {
      // A script inside the sysroot names files of the sysroot.
      if (!sysroot_.empty() && script.at.path().starts_with(sysroot_ + "/")) {
        const std::string at = sysroot_ + std::string(name);
        return existing(NormalizedPath(at), at);
      }
      return existing(NormalizedPath(name), std::string(name));
    }
    const std::string dir = script.at.path().substr(0, script.at.path().rfind('/') + 1);
    const std::string spelled_dir = script.spelled.substr(0, script.spelled.rfind('/') + 1);
    if (auto found = existing(NormalizedPath(dir).join(name), spelled_dir + std::string(name)))
      return found;
    if (auto found = existing(cwd_.join(name), std::string(name))) return found;
    return search({std::string(name)});
  }

  bool add_file(Found file, LinkMode mode, std::vector<NormalizedPath>& out, int depth) {
    if (depth > 0 && ++script_files_ > kScriptFiles) return false;
    out.push_back(file.at);
    found_.push_back(file.spelled);
    const auto head = env_.read_head(file.at.path(), kScriptLimit);
    // An unreadable file stays an input and fails to hash, so the link runs uncached.
    if (!head || linker_script::is_binary_input(*head)) return true;
    if (depth >= kScriptDepth || head->size() >= kScriptLimit) return false;
    const auto operands = linker_script::implicit_script_operands(*head);
    if (!operands) return false;
    for (const auto& op : *operands) {
      if (op.library) {
        if (!add_library({op.text, mode, 0}, out, depth + 1)) return false;
        continue;
      }
      auto named = script_operand(op.text, file);
      if (!named || !add_file(std::move(*named), mode, out, depth + 1)) return false;
    }
    return true;
  }

  const LibraryEnvironment& env_;
  const NormalizedPath& cwd_;
  std::string sysroot_;
  std::vector<std::optional<Dir>> dirs_;
  std::vector<std::string> found_;
  std::size_t script_files_ = 0; // files the scripts of this line have brought in
};

// Follows the reading of each "-R PATH" in the key, so that a file and a run-time path at the
// same place never share one. It holds a zero byte, which no argument can.
constexpr std::string_view kSymbolsMark{"\0symbols:", 9};
// Begins the files the search found for the line's libraries, as the linker names them: an equal
// copy in a directory searched earlier is another file, which the linker names in its messages,
// traces, maps and dependency lists.
constexpr std::string_view kFoundLibrariesMark{"\0found-libraries", 16};

std::string line_sysroot(const LinkerInvocation& inv) {
  std::string sysroot;
  for (const auto* options : {&inv.search_options, &inv.linker_search_options})
    for (const std::string& o : *options)
      if (o.starts_with("--sysroot=")) sysroot = o.substr(10);
  while (sysroot.size() > 1 && sysroot.ends_with('/')) sysroot.pop_back();
  return sysroot == "/" ? std::string() : sysroot;
}

// A thin archive holds headers and a symbol table only; one far larger is no such archive.
constexpr std::size_t kThinArchiveLimit = 64 * 1024 * 1024;

// Appends `archive` to `out`, then, when it is a thin archive, the files of its members, which
// the linker reads in its place; false when it cannot be read as one.
bool add_with_members(NormalizedPath archive, const NormalizedPath& cwd,
                      const LibraryEnvironment& env, std::vector<NormalizedPath>& out, int depth) {
  const NormalizedPath where = cwd.join(archive.path());
  out.push_back(std::move(archive));
  const auto head = env.read_head(where.path(), 8);
  // An unreadable file stays an input and fails to hash, so the link runs uncached.
  if (!head || !thin_archive::is_thin_archive(*head)) return true;
  const auto bytes = env.read_head(where.path(), kThinArchiveLimit);
  if (!bytes || bytes->size() >= kThinArchiveLimit || depth >= kScriptDepth) return false;
  const auto members = thin_archive::members(*bytes);
  if (!members) return false;
  const NormalizedPath dir(where.path().substr(0, where.path().rfind('/') + 1));
  for (const std::string& member : *members)
    if (!add_with_members(dir.join(member), cwd, env, out, depth + 1)) return false;
  return true;
}

} // namespace

void settle_symbol_files(LinkerInvocation& inv, const NormalizedPath& cwd,
                         const LibraryEnvironment& env) {
  if (inv.symbols_or_rpath.empty()) return;
  std::string readings(inv.symbols_or_rpath.size(), 's');
  for (std::size_t k = inv.symbols_or_rpath.size(); k-- > 0;) {
    const std::size_t at = inv.symbols_or_rpath[k];
    if (env.names_non_directory(cwd.join(inv.inputs[at].path()).path())) continue;
    readings[k] = 'r';
    inv.inputs.erase(inv.inputs.begin() + static_cast<std::ptrdiff_t>(at));
    for (LibraryRequest& request : inv.libraries)
      if (request.input_position > at) --request.input_position;
  }
  inv.key_args.push_back(std::string(kSymbolsMark) + readings);
  inv.symbols_or_rpath.clear();
}

namespace {

// Appends the entries of ":"-separated `lists` to `dirs`.
void add_search_list(const std::vector<std::string>& lists, std::vector<std::string>& dirs) {
  for (const std::string& list : lists) {
    std::size_t from = 0;
    while (from <= list.size()) {
      const auto colon = std::min(list.find(':', from), list.size());
      if (colon > from) dirs.push_back(list.substr(from, colon - from));
      from = colon + 1;
    }
  }
}

// The library's run-time path with "$ORIGIN" read as its directory.
std::vector<std::string> origin_expanded(const std::vector<std::string>& path,
                                         const std::string& library) {
  const std::string origin = library.substr(0, library.rfind('/'));
  std::vector<std::string> dirs;
  for (std::string dir : path) {
    for (std::string_view token : {"${ORIGIN}", "$ORIGIN"})
      for (auto at = dir.find(token); at != std::string::npos; at = dir.find(token, at))
        dir.replace(at, token.size(), origin);
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Needs nested deeper than this are a loop.
constexpr int kNeededDepth = 16;

} // namespace

void add_needed_libraries(LinkerInvocation& inv, std::string_view linker, const NormalizedPath& cwd,
                          const LibraryEnvironment& env) {
  if (inv.family == parse_linker::LinkerFamily::MsvcLink) return;
  std::vector<std::string> first; // the line's own and the environment's directories
  add_search_list(inv.rpath_link, first);
  add_search_list(inv.rpath, first);
  if (inv.rpath_link.empty() && inv.rpath.empty())
    if (auto run_path = env.variable("LD_RUN_PATH")) add_search_list({*run_path}, first);
  if (auto library_path = env.variable("LD_LIBRARY_PATH")) add_search_list({*library_path}, first);
  std::optional<std::vector<std::string>> builtin; // asked for once a library needs another

  std::set<std::string> seen;
  std::set<std::string, std::less<>> loaded_names; // a library so named is not looked for
  for (const NormalizedPath& input : inv.inputs) {
    seen.insert(cwd.join(input.path()).path());
    loaded_names.insert(input.path().substr(input.path().rfind('/') + 1));
  }
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> pending;
  for (const NormalizedPath& input : inv.inputs)
    pending.push_back({cwd.join(input.path()).path(), 0});
  std::vector<NormalizedPath> added;
  while (!pending.empty()) {
    const Pending library = std::move(pending.back());
    pending.pop_back();
    const auto dynamic = elf_dynamic::read_dynamic(library.path);
    if (!dynamic || dynamic->needed.empty() || library.depth >= kNeededDepth) continue;
    if (!builtin) builtin = env.default_library_dirs(linker, inv).linker;
    std::vector<std::string> dirs = first;
    for (std::string& dir : origin_expanded(dynamic->search_path, library.path))
      dirs.push_back(std::move(dir));
    dirs.insert(dirs.end(), builtin->begin(), builtin->end());
    for (const std::string& name : dynamic->needed) {
      if (loaded_names.contains(name)) continue;
      std::optional<std::string> found;
      if (name.find('/') != std::string::npos) {
        if (env.is_file(cwd.join(name).path())) found = cwd.join(name).path();
      } else {
        for (const std::string& dir : dirs)
          if (const std::string at = cwd.join(dir).join(name).path(); env.is_file(at)) {
            found = at;
            break;
          }
      }
      if (!found || !seen.insert(*found).second) continue;
      added.emplace_back(*found);
      pending.push_back({*found, library.depth + 1});
    }
  }
  inv.inputs.insert(inv.inputs.end(), added.begin(), added.end());
}

std::expected<void, std::string> add_thin_archive_members(LinkerInvocation& inv,
                                                          const NormalizedPath& cwd,
                                                          const LibraryEnvironment& env) {
  std::vector<NormalizedPath> inputs;
  inputs.reserve(inv.inputs.size());
  for (NormalizedPath& input : inv.inputs) {
    const std::string written = input.path();
    if (!add_with_members(std::move(input), cwd, env, inputs, 0))
      return std::unexpected(fmt::format("unreadable thin archive: {}", written));
  }
  inv.inputs = std::move(inputs);
  return {};
}

std::expected<std::vector<NormalizedPath>, std::string>
thin_archive_files(const NormalizedPath& archive, const NormalizedPath& cwd,
                   const LibraryEnvironment& env) {
  std::vector<NormalizedPath> files;
  if (!add_with_members(archive, cwd, env, files, 0))
    return std::unexpected(fmt::format("unreadable thin archive: {}", archive.path()));
  files.erase(files.begin());
  return files;
}

std::expected<void, std::string> resolve_libraries(LinkerInvocation& inv, std::string_view linker,
                                                   const NormalizedPath& cwd,
                                                   const LibraryEnvironment& env) {
  if (inv.libraries.empty()) return {};
  Resolver resolver(env, cwd, line_sysroot(inv));
  const DefaultDirs defaults = env.default_library_dirs(linker, inv);
  for (const std::vector<std::string>* dirs :
       std::initializer_list<const std::vector<std::string>*>{
           &inv.library_dirs, &defaults.driver, &inv.linker_library_dirs, &defaults.linker})
    for (const std::string& d : *dirs) resolver.add_dir(d);

  std::vector<NormalizedPath> merged;
  merged.reserve(inv.inputs.size() + inv.libraries.size());
  std::size_t next_input = 0;
  for (const LibraryRequest& request : inv.libraries) {
    while (next_input < request.input_position && next_input < inv.inputs.size())
      merged.push_back(std::move(inv.inputs[next_input++]));
    if (!resolver.add_library(request, merged, 0))
      return std::unexpected(fmt::format("unresolved library: {}", request.name));
  }
  while (next_input < inv.inputs.size()) merged.push_back(std::move(inv.inputs[next_input++]));
  inv.inputs = std::move(merged);
  inv.libraries.clear();
  inv.key_args.emplace_back(kFoundLibrariesMark);
  inv.key_args.push_back(std::to_string(resolver.found().size()));
  inv.key_args.insert(inv.key_args.end(), resolver.found().begin(), resolver.found().end());
  return {};
}

} // namespace kestrum_compiler::library_search

namespace kestrum_compiler::parse_linker {

LinkResult parse_linker_invocation(std::string_view linker, std::span<const std::string> args,
                                   const kestrum_core::NormalizedPath& cwd,
                                   const library_search::LibraryEnvironment& env) {
  LinkResult inv = scan_linker_invocation(linker, args);
  if (!inv) return inv;
  library_search::settle_symbol_files(*inv, cwd, env);
  if (auto resolved = library_search::resolve_libraries(*inv, linker, cwd, env); !resolved)
    return not_cacheable(std::move(resolved.error()));
  if (auto members = library_search::add_thin_archive_members(*inv, cwd, env); !members)
    return not_cacheable(std::move(members.error()));
  library_search::add_needed_libraries(*inv, linker, cwd, env);
  for (std::string& plugin : inv->plugins) inv->inputs.emplace_back(std::move(plugin));
  inv->plugins.clear();
  return inv;
}

} // namespace kestrum_compiler::parse_linker
