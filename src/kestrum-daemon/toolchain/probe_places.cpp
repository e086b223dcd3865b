#include "kestrum-daemon/toolchain/probe_places.hpp"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/pch_source.hpp"
#include "kestrum-depgraph/directive_words.hpp"
#include "kestrum-depgraph/shadow.hpp"
#include "kestrum-depgraph/source_text.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace hi = kestrum_depgraph::has_include;
namespace shadow = kestrum_depgraph::shadow;

// The whole file when it is a regular one (a FIFO would block the read).
std::optional<std::string> read_regular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = kestrum_depgraph::source_text::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

using Step = PlaceStep;

Step step_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Step::Directory;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? Step::Link : Step::None;
}

bool is_directory(const std::string& path) {
  return step_at(path) == Step::Directory;
}

// The nearest existing directory at or above the parent of `path`, "/" at the last; a symbolic
// link on the way that leads to no directory is the answer itself: the directory it would lead
// to is not known, and a link cannot be watched, so the places below it are looked at on every
// request until it leads to one.
template <typename StepAt> std::string nearest_dir(std::string_view at, StepAt step) {
  for (;;) {
    const auto parent = kestrum_core::path_util::parent(at);
    if (!parent || parent->empty()) return "/";
    const Step s = step(*parent);
    if (s != Step::None) return std::string(*parent);
    at = *parent;
  }
}

} // namespace

bool PlaceLookups::file_exists(const std::string& path) {
  const auto parent = kestrum_core::path_util::parent(path);
  if (parent && !parent->empty() && !directory_present(*parent)) return false;
  return memory_ ? memory_->file_exists(path) : probe_file_exists(path);
}

std::string PlaceLookups::nearest_existing_dir(const std::string& path) {
  return nearest_dir(path, [this](std::string_view dir) { return step(dir); });
}

std::string PlaceLookups::watch_dir(const std::string& dir) {
  return step(dir) != Step::None ? dir : nearest_existing_dir(dir);
}

Step PlaceLookups::step(std::string_view dir) {
  if (auto it = dirs_.find(absl::string_view(dir.data(), dir.size())); it != dirs_.end())
    return it->second;
  const Step s = step_at(std::string(dir));
  dirs_.emplace(std::string(dir), s);
  return s;
}

bool probe_file_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == EACCES;
  return !S_ISDIR(st.st_mode);
}

PlaceEntry place_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return PlaceEntry::File;
    return errno == ENOENT ? PlaceEntry::None : PlaceEntry::Other;
  }
  // A link is what it leads to, and no entry only where it is none itself.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
    return errno == EACCES ? PlaceEntry::File : PlaceEntry::Other;
  return S_ISDIR(st.st_mode) ? PlaceEntry::Other : PlaceEntry::File;
}

std::string nearest_existing_dir(const std::string& path) {
  return nearest_dir(path, [](std::string_view dir) { return step_at(std::string(dir)); });
}

template <typename T, typename Read>
std::shared_ptr<const T> ProbeOperands::memo_of(Memo<T>& memo, const std::string& path,
                                                const kestrum_hash::ContentHash* hashed,
                                                std::span<const std::string> names, Read read,
                                                T unread) {
  // The digest alone keys a file's scan; a question about names is keyed by both.
  const auto key = [&](const kestrum_hash::ContentHash& digest) {
    if (names.empty()) return digest;
    kestrum_hash::StreamHasher h;
    h.update(digest);
    for (const std::string& n : names) h.nul().update(n);
    return h.finalize();
  };
  if (hashed) {
    std::lock_guard lock(mutex_);
    if (auto it = memo.known.find(key(*hashed)); it != memo.known.end()) return it->second;
  }
  const std::optional<std::string> bytes = read_regular(path);
  if (!bytes) return std::make_shared<const T>(std::move(unread));
  auto found = std::make_shared<const T>(read(*bytes));
  const kestrum_hash::ContentHash digest = key(kestrum_hash::hash_bytes(*bytes));
  std::lock_guard lock(mutex_);
  if (memo.known.size() >= kCapacity) memo.known.clear();
  memo.known.insert_or_assign(digest, found);
  return found;
}

std::shared_ptr<const hi::ProbeScan> ProbeOperands::of(const std::string& path,
                                                       const kestrum_hash::ContentHash* hashed) {
  hi::ProbeScan unread;
  unread.unresolvable = fmt::format("{} could not be read for its header probes", path);
  return memo_of(
      scans_, path, hashed, {}, [](std::string_view bytes) { return hi::scan_probes(bytes); },
      std::move(unread));
}

std::shared_ptr<const hi::UseScan> ProbeOperands::uses_of(const std::string& path,
                                                          const kestrum_hash::ContentHash* hashed,
                                                          std::span<const std::string> names) {
  hi::UseScan unread;
  unread.unresolvable = fmt::format("{} could not be read for its header probes", path);
  return memo_of(
      uses_, path, hashed, names,
      [names](std::string_view bytes) {
        // The one name that no identifier can be asks for the invocations of unknown macros.
        if (names.size() == 1 && names.front().starts_with('\0'))
          return hi::scan_probe_like_uses(bytes);
        return hi::scan_macro_uses(bytes, names);
      },
      std::move(unread));
}

std::shared_ptr<const ProbeOperands::Defined>
ProbeOperands::defines(const std::string& path, const kestrum_hash::ContentHash* hashed,
                       std::span<const std::string> names) {
  Defined unread;
  unread.unread = fmt::format("{} could not be read for its macro definitions", path);
  return memo_of(
      defines_, path, hashed, names,
      [names](std::string_view bytes) {
        return Defined{hi::defines_one_of(bytes, names), {}};
      },
      std::move(unread));
}

std::size_t ProbeOperands::size() const {
  std::lock_guard lock(mutex_);
  return scans_.known.size();
}

ProbeOperands& probe_operands() {
  static ProbeOperands table;
  return table;
}

namespace {

// A probe and the file it is asked from (an index into the compile's files).
struct Asked {
  hi::ProbeOperand op;
  std::size_t file;
};

// Why a `-D` of the line cannot be described: a definition that asks a probe, or that names a
// macro which does (its uses then lie outside every file).
std::optional<std::string> command_line_probe(const kestrum_depgraph::context::CompileContext& c,
                                              std::span<const std::string> names) {
  for (const std::string& d : c.defines) {
    if (d.find("__has_include") != std::string::npos)
      return fmt::format("-D{} asks __has_include from the command line", d);
    for (const std::string& n : names)
      for (std::size_t at = d.find(n); at != std::string::npos; at = d.find(n, at + 1)) {
        const bool starts = at == 0 || !kestrum_depgraph::has_include::is_ident_char(d[at - 1]);
        const std::size_t end = at + n.size();
        if (starts && (end == d.size() || !kestrum_depgraph::has_include::is_ident_char(d[end])))
          return fmt::format("-D{} hands on {}, which asks __has_include", d, n);
      }
  }
  return std::nullopt;
}

// An angled name read through a macro holds only while none of its identifiers names a macro:
// none the compiler defines, none the line defines, none a file read before the use defines (the
// force includes, the files opened up to the one of the use, which is the order of `files` after
// the source; a file opened later is taken to come after the use).
std::optional<std::string>
expanded_name_defined(std::span<const NormalizedPath> files,
                      std::span<const kestrum_hash::ContentHash* const> digests,
                      const kestrum_depgraph::context::CompileContext& c,
                      std::span<const Asked> asked) {
  const auto& forced = c.force_includes;
  for (const Asked& a : asked) {
    if (!a.op.expanded) continue;
    std::vector<std::string> idents = hi::expanded_identifiers(a.op.name);
    std::sort(idents.begin(), idents.end());
    const auto because = [&](std::string_view ident, std::string_view by) {
      return fmt::format("<{}>, read through a macro, holds {}, which {}", a.op.name, ident, by);
    };
    for (const std::string& id : idents)
      if (hi::predefined_name(id)) return because(id, "the compiler may define");
    for (const std::string& d : c.defines) {
      const std::string_view name = hi::defined_name(d);
      if (std::binary_search(idents.begin(), idents.end(), name))
        return because(name, "the command line defines");
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool before =
          i <= a.file || std::find(forced.begin(), forced.end(), files[i]) != forced.end();
      if (!before || is_precompiled_input(files[i].path())) continue;
      const auto defined = probe_operands().defines(files[i].path(), digests[i], idents);
      if (defined->unread) return *defined->unread;
      if (defined->name) return because(*defined->name, fmt::format("{} defines", files[i].path()));
    }
  }
  return std::nullopt;
}

// Every probe the compile's files ask, directly or through the macros they define, with the
// file each is asked from; why one cannot be told.
std::expected<std::vector<Asked>, std::string>
probes_asked(std::span<const NormalizedPath> files,
             const kestrum_depgraph::graph::CurrentHashes& hashes,
             const kestrum_depgraph::context::CompileContext& context) {
  std::vector<Asked> asked;
  std::vector<hi::ProbeMacro> macros;
  std::vector<const kestrum_hash::ContentHash*> digests(files.size(), nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const NormalizedPath& f = files[i];
    // A precompiled header's probes were asked when it was built: the compile only loads it.
    if (is_precompiled_input(f.path())) continue;
    const auto hashed = hashes.find(f);
    if (hashed != hashes.end()) digests[i] = &hashed->second;
    const auto scan = probe_operands().of(f.path(), digests[i]);
    if (scan->unresolvable)
      return std::unexpected(fmt::format("{}: {}", f.path(), *scan->unresolvable));
    for (const hi::ProbeOperand& op : scan->operands) asked.push_back({op, i});
    macros.insert(macros.end(), scan->macros.begin(), scan->macros.end());
  }
  std::vector<std::string> names;
  for (const hi::ProbeMacro& m : macros)
    if (std::find(names.begin(), names.end(), m.name) == names.end()) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  if (auto why = command_line_probe(context, names)) return std::unexpected(std::move(*why));
  // The uses in every text of the compile of the macros `key` names, each resolved by `probes`.
  const auto ask_uses = [&](std::span<const std::string> key,
                            const auto& probes) -> std::optional<std::string> {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (is_precompiled_input(files[i].path())) continue;
      const auto uses = probe_operands().uses_of(files[i].path(), digests[i], key);
      if (uses->unresolvable) return fmt::format("{}: {}", files[i].path(), *uses->unresolvable);
      for (const hi::MacroUse& use : uses->uses) {
        std::expected<std::vector<hi::ProbeOperand>, std::string> found = probes(use);
        if (!found) return fmt::format("{}: {}", files[i].path(), found.error());
        for (hi::ProbeOperand& op : *found) asked.push_back({std::move(op), i});
      }
    }
    return std::nullopt;
  };
  if (!names.empty())
    if (auto why =
            ask_uses(names, [&](const hi::MacroUse& u) { return hi::probes_of_use(u, macros); }))
      return std::unexpected(std::move(*why));
  // A precompiled header may define macros that ask probes, out of sight of every text: each
  // header name the texts hand to a macro in a condition is then taken for one.
  const bool loads_pch = std::any_of(files.begin(), files.end(), [](const NormalizedPath& f) {
    return is_precompiled_input(f.path());
  });
  static const std::vector<std::string> kProbeLike{std::string("\0probe-like", 11)};
  if (loads_pch)
    if (auto why =
            ask_uses(kProbeLike, [](const hi::MacroUse& u) { return hi::probes_of_unknown(u); }))
      return std::unexpected(std::move(*why));
  if (auto why = expanded_name_defined(files, digests, context, asked))
    return std::unexpected(std::move(*why));
  return asked;
}

// Why a directory operand of the line cannot be described: it goes up ("x/..") from a component
// that is no directory now. The kernel cannot go through it, so the compiler does not search the
// directory its lexical form names until the component appears, which nothing watches.
std::optional<std::string> up_through_missing(const kestrum_depgraph::context::CompileContext& c) {
  const auto& w = c.written;
  for (const auto* list : {&w.iquote, &w.user, &w.system, &w.after})
    for (const std::string& dir : *list) {
      if (dir.find("..") == std::string::npos) continue;
      std::string walked = dir.starts_with('/') ? std::string() : c.working_dir;
      bool named = false; // the last component walked names an entry (neither "." nor "..")
      for (std::size_t from = 0; from <= dir.size();) {
        const std::size_t cut = std::min(dir.find('/', from), dir.size());
        const std::string_view part = std::string_view(dir).substr(from, cut - from);
        from = cut + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." && named && !is_directory(walked))
          return fmt::format("the search folder {} goes up from {}, which is no directory", dir,
                             walked);
        named = part != "..";
        walked.append("/").append(part);
      }
    }
  return std::nullopt;
}

} // namespace

ProbesSeen look_at_places(std::span<const NormalizedPath> files,
                          const kestrum_depgraph::graph::CurrentHashes& hashes,
                          const kestrum_depgraph::context::CompileContext& context,
                          std::span<const NormalizedPath> includes, PlaceMemory* memory) {
  ProbesSeen seen;
  seen.observed.lists = {context.iquote, context.user, context.system, context.after};
  PlaceLookups places(memory);
  const auto exists = [&places](const std::string& path) { return places.file_exists(path); };
  auto& records = seen.observed.probes;
  auto& dirs = seen.observed.probe_dirs;
  if (auto why = up_through_missing(context)) {
    seen.unresolvable = std::move(*why);
    return seen;
  }
  std::expected<std::vector<Asked>, std::string> asked = probes_asked(files, hashes, context);
  if (!asked) {
    seen.unresolvable = std::move(asked.error());
    return seen;
  }
  const auto record = [&](std::vector<hi::ProbeRecord> found) {
    for (hi::ProbeRecord& r : found) {
      if (std::find(records.begin(), records.end(), r) != records.end()) continue;
      NormalizedPath dir(places.nearest_existing_dir(r.path.path()));
      seen.places.push_back({dir});
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
      records.push_back(std::move(r));
    }
  };
  for (const Asked& a : *asked) record(hi::resolve_probe(a.op, files[a.file], context, exists));
  // A force include found along the search list was looked for at every place before it: a
  // file appearing at one of them is what the compiler would take instead.
  const auto& written = context.written.force_includes;
  for (std::size_t i = 0; i < std::min(written.size(), context.force_includes.size()); ++i) {
    std::vector<hi::ProbeRecord> found = hi::resolve_force_include(written[i], context, exists);
    if (!found.empty() && found.back().existed && found.back().path == context.force_includes[i])
      record(std::move(found));
  }
  const shadow::SearchList list = shadow::SearchList::of(context);
  const std::vector<std::uint32_t> supplied = shadow::supplying_dirs(list, includes);
  std::vector<std::string> candidates = shadow::candidates(list, includes, supplied);
  seen.absent.reserve(seen.absent.size() + candidates.size());
  for (std::string& candidate : candidates) {
    if (places.file_exists(candidate))
      seen.observed.shadow_present.push_back(std::move(candidate));
    else
      seen.absent.insert(std::move(candidate));
  }
  // Where a shadowing or a precompiled header would appear is watched as a probe's place is: in
  // the directory it would lie in, or the nearest existing one above.
  for (const std::string& parent :
       shadow::place_parents(list, includes, supplied, context.force_includes)) {
    NormalizedPath dir(places.watch_dir(parent));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return seen;
}

void find_force_includes(kestrum_depgraph::context::CompileContext& context) {
  const auto& written = context.written.force_includes;
  for (std::size_t i = 0; i < std::min(written.size(), context.force_includes.size()); ++i) {
    const std::vector<hi::ProbeRecord> found =
        hi::resolve_force_include(written[i], context, probe_file_exists);
    if (!found.empty() && found.back().existed) context.force_includes[i] = found.back().path;
  }
}

std::optional<kestrum_depgraph::graph::ShadowCheck>
verify_context_places(kestrum_depgraph::graph::DepGraph& graph,
                      const kestrum_hash::ContentHash& key,
                      kestrum_depgraph::graph::LookStart start) {
  return graph.verify_shadowing(key, probe_file_exists, nearest_existing_dir, start);
}

} // namespace kestrum_daemon::toolchain
