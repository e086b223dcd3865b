#include "kestrum-daemon/toolchain/link_analysis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "kestrum-compiler/ar_line.hpp"
#include "kestrum-compiler/library_search.hpp"
#include "kestrum-compiler/link_common.hpp"
#include "kestrum-compiler/parse_archiver.hpp"
#include "kestrum-compiler/parse_linker.hpp"
#include "kestrum-compiler/stdin_line.hpp"
#include "kestrum-compiler/tool_env.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-daemon/toolchain/link_scripts.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "kestrum-hash/link_cache_key.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::toolchain {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::toolchain";

using kestrum_compiler::parse_archiver::ArchiveFile;
using kestrum_compiler::parse_archiver::ArchiveInvocation;
using kestrum_compiler::parse_archiver::ArchiverFamily;
using kestrum_compiler::parse_archiver::ArchiverStampRules;
using kestrum_compiler::parse_archiver::ExistingArchive;
using kestrum_compiler::parse_archiver::MemberStamps;
using kestrum_compiler::parse_archiver::Replace;
using kestrum_compiler::parse_archiver::StampsRead;
using kestrum_compiler::parse_linker::LinkerFamily;
using kestrum_compiler::parse_linker::LinkerInvocation;
using kestrum_hash::LinkCacheKeyBuilder;
using namespace std::string_view_literals;

// Marks in the key's argument list: each holds a zero byte, which no argument of a request can,
// so they never read as arguments.
constexpr std::string_view kDriverInputsMark = "\0driver-inputs"sv;
constexpr std::string_view kExistingArchiveMark = "\0existing-archive"sv;
constexpr std::string_view kScriptInputsMark = "\0script-inputs"sv;
constexpr std::string_view kDeployHookMark = "\0deploy-hook"sv;
constexpr std::string_view kToolNameMark = "\0tool-name"sv;
constexpr std::string_view kListedPathsMark = "\0listed-paths"sv;
constexpr std::string_view kMemberStampsMark = "\0member-stamps"sv;
constexpr std::string_view kThinMembersMark = "\0thin-members"sv;

NormalizedPath resolved(const std::string& cwd, const NormalizedPath& p) {
  return p.path().starts_with('/') ? p
                                   : NormalizedPath(kestrum_core::path_util::join(cwd, p.path()));
}

std::optional<kestrum_hash::ContentHash> hash_of(kestrum_fscache::CacheSystem& files,
                                                 const NormalizedPath& path) {
  auto h = files.metadata.lookup(path.path());
  if (!h) return std::nullopt;
  return h->hash;
}

// One cacheable reading of the line, archive or link.
struct Reading {
  std::vector<NormalizedPath> inputs;
  std::vector<std::string> key_args;
  NormalizedPath output;
  std::vector<NormalizedPath> secondary_outputs;
  std::optional<std::string> warning; // the output may differ from a fresh run's
  bool driver = false;
  bool updates_archive = false;
  bool reads_scripts = false;           // a linker: script inputs may name further files
  std::vector<std::string> search_dirs; // the line's "-L" directories, where scripts look too
  std::vector<kestrum_compiler::parse_linker::ListingFile> listing_files;
  bool lists_paths = false;
  // An archive: what the archiver takes from its members' files beyond their bytes, and the
  // archives among its inputs (the old one too) whose members' files it reads.
  StampsRead stamps = StampsRead::None;
  std::vector<NormalizedPath> thin_candidates;
};

// What the archiver's own rules are, asked of `tool` once, when the line leaves them to matter.
ArchiverStampRules stamp_rules(const ArchiveInvocation& inv, const std::string& tool,
                               ArchiveFile existing, kestrum_compiler::ArchiverDefaults& defaults) {
  if (inv.family == ArchiverFamily::MsvcLib) return {};
  const bool compared = inv.replace == Replace::NewerOnly && existing == ArchiveFile::Present;
  if (inv.stamps != MemberStamps::ToolDefault && !compared) return {};
  const kestrum_compiler::ArchiverHelp help = defaults.ask(tool);
  return {help.zeroes_by_default, help.dates_only_when_real};
}

// Why the archive may differ from a fresh run's; none when its members' stamps are zeroed, by the
// line or by the archiver's own default, or when it gets no symbol index.
std::optional<std::string> archive_warning(const ArchiveInvocation& inv, const std::string& tool,
                                           ArchiverStampRules rules) {
  const std::string& out = inv.output.path();
  if (inv.family == ArchiverFamily::MsvcLib)
    return inv.stamps == MemberStamps::Real
               ? std::optional(fmt::format("the library {} holds the time it was made (no "
                                           "/BREPRO): it is cached, but a fresh run may differ",
                                           out))
               : std::nullopt;
  // Real stamps are in the key; only a symbol index holds the time of the run.
  if (inv.stamps == MemberStamps::Zeroed ||
      (inv.stamps == MemberStamps::ToolDefault && rules.zeroes_by_default) ||
      inv.index == ArchiveInvocation::SymbolIndex::Omitted)
    return std::nullopt;
  return fmt::format("the archive {} keeps its members' real times and owners ({}), and its "
                     "index the time of the run: it is cached, but a fresh run may differ",
                     out,
                     inv.stamps == MemberStamps::Real
                         ? std::string("the U modifier")
                         : fmt::format("{} does unless given the D modifier", tool));
}

Reading reading_of(ArchiveInvocation inv, std::optional<std::string> warning, StampsRead stamps) {
  Reading r;
  r.stamps = stamps;
  r.inputs = std::move(inv.inputs);
  r.key_args = std::move(inv.key_args);
  r.output = std::move(inv.output);
  r.warning = std::move(warning);
  r.updates_archive = inv.existing_archive == ExistingArchive::Updated;
  // A thin archive written onto an old one names the old one's members, and its symbol index
  // is made from their files as they are now: the old archive's members are read when it is a
  // thin one. llvm-ar's "L" adds the members of the archives it is given, and a thin output
  // takes those of a thin input: such inputs' members are read too.
  if (r.updates_archive) r.thin_candidates.push_back(r.output);
  if (inv.reads_archive_inputs)
    r.thin_candidates.insert(r.thin_candidates.end(), r.inputs.begin(), r.inputs.end());
  return r;
}

// What the archiver reads of `path` beyond its bytes, as a text for the key; none when it
// cannot be read. The archive records seconds, and "u" compares them.
std::optional<std::string> member_stamp(const NormalizedPath& path, StampsRead read) {
  struct stat st {};
  if (::stat(path.path().c_str(), &st) != 0) return std::nullopt;
  if (read == StampsRead::Date) return std::to_string(st.st_mtime);
  return fmt::format("{} {} {} {:o}", st.st_mtime, st.st_uid, st.st_gid, st.st_mode);
}

Reading reading_of(LinkerInvocation inv) {
  Reading r;
  r.inputs = std::move(inv.inputs);
  r.key_args = std::move(inv.key_args);
  r.output = std::move(inv.output);
  r.secondary_outputs = std::move(inv.secondary_outputs);
  if (inv.non_deterministic)
    r.warning = determinism_warning(inv.family == LinkerFamily::MsvcLink
                                        ? "/DETERMINISTIC"
                                        : "--build-id=sha1 (avoid --build-id=uuid)");
  r.driver = inv.family == LinkerFamily::CompilerDriver;
  r.reads_scripts = inv.family != LinkerFamily::MsvcLink;
  r.search_dirs = std::move(inv.library_dirs);
  r.search_dirs.insert(r.search_dirs.end(), inv.linker_library_dirs.begin(),
                       inv.linker_library_dirs.end());
  r.listing_files = std::move(inv.listing_files);
  r.lists_paths = inv.lists_paths;
  return r;
}

// Where the linker writes a listing file: as named, but GNU ld puts a map named by a directory
// inside it, under the output's file name with ".map" (LLD then fails the link).
NormalizedPath listing_target(const kestrum_compiler::parse_linker::ListingFile& file,
                              const std::string& cwd, const NormalizedPath& output) {
  using Kind = kestrum_compiler::parse_linker::ListingFile::Kind;
  const NormalizedPath named = resolved(cwd, NormalizedPath(file.path));
  std::error_code ec;
  if (file.kind != Kind::Map || !std::filesystem::is_directory(named.path(), ec)) return named;
  const auto name = kestrum_core::path_util::file_name(output.path());
  return named.join(std::string(name.value_or("")) + ".map");
}

// The response files of the line expanded, as the tool reads them; the arguments as given when
// the line names none.
struct LineArgs {
  ExpandedArgs expanded;
  std::span<const std::string> args;
};
void expand_line(LineArgs& line, LinkCaches caches, const LinkRequestView& request,
                 const std::string& tool) {
  line.args = request.args;
  if (std::none_of(request.args.begin(), request.args.end(), is_response_file_argument)) return;
  line.expanded = expand_args_cached(caches.response_files, caches.files, request.args, request.cwd,
                                     kestrum_compiler::link_response_syntax(tool, request.args));
  line.args = line.expanded.args;
}

bool reads_stdin(std::string_view tool, std::span<const std::string> args) {
  using kestrum_compiler::parse_archiver::ArchiverFamily;
  if (kestrum_compiler::stdin_line::reads_standard_input(args)) return true;
  const auto family = kestrum_compiler::parse_archiver::detect_archiver_family(tool);
  if (!family || family == ArchiverFamily::MsvcLib) return false;
  namespace ar = kestrum_compiler::ar_line;
  // An MRI script ("ar -M") comes on standard input.
  return ar::read_ar_words(args,
                           family == ArchiverFamily::GnuAr ? ar::Dialect::Gnu : ar::Dialect::Llvm)
      .has('M');
}

} // namespace

std::string determinism_warning(std::string_view missing_flag) {
  return fmt::format(
      "non-deterministic invocation (missing {} flag) — output is cached but may differ "
      "from a fresh link",
      missing_flag);
}

LinkAnalysis analyse_link(LinkCaches caches, const LinkRequestView& request) {
  LinkAnalysis result;
  result.tool = resolve_tool(request.tool, request.cwd, request.env);
  const std::string& tool = result.tool;
  const NormalizedPath cwd(request.cwd);

  LineArgs line;
  expand_line(line, caches, request, tool);
  if (reads_stdin(tool, line.args)) {
    result.plan = UncachedLink{false, true};
    return result;
  }
  if (!line.expanded.failures.empty()) {
    KESTRUM_DEBUG(kTarget, "link non-cacheable, passing through",
                  {"reason", line.expanded.failures.front()});
    result.plan = UncachedLink{true};
    return result;
  }
  const std::span<const std::string> args = line.args;

  std::optional<Reading> reading;
  auto archive = kestrum_compiler::parse_archiver::parse_archive_invocation(tool, args);
  if (archive) {
    const ArchiveFile existing =
        ::access(resolved(request.cwd, archive->output).path().c_str(), F_OK) == 0
            ? ArchiveFile::Present
            : ArchiveFile::Absent;
    const ArchiverStampRules rules =
        stamp_rules(*archive, tool, existing, caches.archiver_defaults);
    std::optional<std::string> warning = archive_warning(*archive, tool, rules);
    const StampsRead stamps =
        kestrum_compiler::parse_archiver::stamps_read(*archive, rules, existing);
    reading = reading_of(std::move(*archive), std::move(warning), stamps);
  } else {
    const kestrum_compiler::EnvList* env = request.env ? &*request.env : nullptr;
    kestrum_compiler::library_search::SystemLibraryEnvironment lib_env(caches.library_dirs,
                                                                       request.cwd, env);
    auto link = kestrum_compiler::parse_linker::parse_linker_invocation(tool, args, cwd, lib_env);
    if (!link) {
      KESTRUM_DEBUG(kTarget, "link non-cacheable, passing through",
                    {"ar_reason", archive.error().reason}, {"link_reason", link.error().reason});
      result.plan = UncachedLink{true};
      return result;
    }
    reading = reading_of(std::move(*link));
  }

  if (auto refusal = kestrum_compiler::link_env_refusal(tool, effective_env(request.env))) {
    KESTRUM_DEBUG(kTarget, "link non-cacheable, passing through", {"reason", *refusal});
    result.plan = UncachedLink{true};
    return result;
  }

  if (reading->warning) {
    result.warning = reading->warning;
    platform::log::warn(kTarget, *result.warning);
  }

  const NormalizedPath tool_path(tool);
  const auto tool_hash = hash_of(caches.files, tool_path);
  if (!tool_hash) {
    platform::log::warn(kTarget, fmt::format("cannot hash tool {}", tool));
    return result;
  }
  std::vector<std::pair<NormalizedPath, kestrum_hash::ContentHash>> hashed = {
      {tool_path, *tool_hash}};
  LinkCacheKeyBuilder key = LinkCacheKeyBuilder{}.tool_hash(*tool_hash);
  // The tool begins its messages with the name it was started by ("ar: ", "/usr/bin/ld: ").
  key = std::move(key).arg(kToolNameMark).arg(request.tool);
  for (const std::string& a : reading->key_args) key = std::move(key).arg(a);
  // The variables as the tool sees them: the client's, or the daemon's own without them. A tool
  // the daemon does not know (a script) may read any of them.
  const kestrum_compiler::EnvList tool_env = effective_env(request.env);
  key = std::move(key).link_env(tool_env);
  const bool known = program_form(tool_path) == ProgramForm::Elf;
  for (const auto& [name, value] : tool_env)
    if (!known || kestrum_compiler::link_tool_reads(tool, name))
      key = std::move(key).env(name, value);
  // The hook rewrites the output before it is stored: a line linked without it, or with another
  // one, must not get that output.
  if (const auto deploy = client_deploy_cmd(request.env)) {
    const std::vector<std::string> words = deploy_words(*deploy);
    if (!words.empty()) {
      key = std::move(key).arg(kDeployHookMark).arg(std::to_string(words.size()));
      for (const std::string& w : words) key = std::move(key).arg(w);
    }
  }

  auto add_input = [&](const NormalizedPath& path) {
    const auto h = hash_of(caches.files, path);
    if (!h) {
      platform::log::warn(kTarget,
                          fmt::format("cannot hash input file {}: skipping cache", path.path()));
      return false;
    }
    key = std::move(key).input(*h);
    hashed.emplace_back(path, *h);
    return true;
  };
  for (const NormalizedPath& input : reading->inputs)
    if (!add_input(resolved(request.cwd, input))) return result;

  if (reading->reads_scripts) {
    auto named = script_named_files(reading->inputs, reading->search_dirs, request.cwd);
    if (!named) {
      platform::log::warn(
          kTarget, fmt::format("cannot follow the files a linker script names: {}: skipping cache",
                               named.error()));
      return result;
    }
    if (!named->empty()) {
      key = std::move(key).arg(kScriptInputsMark).arg(std::to_string(named->size()));
      for (const std::string& file : *named)
        if (!add_input(NormalizedPath(file))) return result;
    }
  }

  CachedLinkPlan plan;
  plan.tool = tool;
  plan.output = resolved(request.cwd, reading->output);
  if (reading->driver) {
    const kestrum_compiler::EnvList* env = request.env ? &*request.env : nullptr;
    auto added = caches.driver_inputs.lookup(tool, args, request.cwd, env, caches.library_dirs);
    if (!added) {
      platform::log::warn(kTarget,
                          fmt::format("cannot find the files {} adds to a link: {}: skipping cache",
                                      tool, added.error()));
      return result;
    }
    // By path too: an equal copy of one of the driver's libraries in a directory searched
    // earlier is another file, which the linker names in its messages.
    key = std::move(key).arg(kDriverInputsMark).arg(std::to_string(added->size()));
    for (const std::string& file : *added) {
      key = std::move(key).arg(file);
      if (!add_input(NormalizedPath(file))) return result;
    }
  }
  if (reading->updates_archive) {
    plan.updates_archive = true;
    if (::access(plan.output.path().c_str(), F_OK) == 0) {
      key = std::move(key).arg(kExistingArchiveMark);
      if (!add_input(plan.output)) return result;
    }
  }
  if (!reading->thin_candidates.empty()) {
    const kestrum_compiler::EnvList* env = request.env ? &*request.env : nullptr;
    const kestrum_compiler::library_search::SystemLibraryEnvironment lib_env(caches.library_dirs,
                                                                             request.cwd, env);
    for (const NormalizedPath& archive : reading->thin_candidates) {
      auto files = kestrum_compiler::library_search::thin_archive_files(archive, cwd, lib_env);
      if (!files) {
        platform::log::warn(kTarget, fmt::format("{}: skipping cache", files.error()));
        return result;
      }
      if (files->empty()) continue;
      key = std::move(key).arg(kThinMembersMark).arg(std::to_string(files->size()));
      for (const NormalizedPath& file : *files)
        if (!add_input(file)) return result;
    }
  }
  if (reading->stamps != StampsRead::None) {
    key = std::move(key).arg(kMemberStampsMark).arg(std::to_string(reading->inputs.size()));
    plan.stamps_read = reading->stamps;
    for (const NormalizedPath& input : reading->inputs) {
      const NormalizedPath path = resolved(request.cwd, input);
      auto stamp = member_stamp(path, reading->stamps);
      if (!stamp) {
        platform::log::warn(kTarget,
                            fmt::format("cannot stat member {}: skipping cache", path.path()));
        return result;
      }
      key = std::move(key).arg(*stamp);
      plan.stamps.emplace_back(path, std::move(*stamp));
    }
  }
  for (const NormalizedPath& s : reading->secondary_outputs)
    plan.secondary_outputs.push_back(resolved(request.cwd, s));
  for (const auto& file : reading->listing_files)
    plan.secondary_outputs.push_back(listing_target(file, request.cwd, reading->output));
  if (reading->lists_paths) {
    // A map or a dependency list names the files as the line and the linker's search spell
    // them, and the output too: the line as expanded, then every file of the key by its path.
    key = std::move(key).arg(kListedPathsMark).arg(std::to_string(args.size()));
    for (const std::string& a : args) key = std::move(key).arg(a);
    key = std::move(key).arg(std::to_string(hashed.size()));
    for (const auto& [path, hash] : hashed) key = std::move(key).arg(path.path());
  }
  // The tool reads its response files again: one changed during the run makes it unkept.
  for (const auto& [path, hash] : line.expanded.read)
    hashed.emplace_back(NormalizedPath(path), hash);
  plan.key_hex = std::move(key).build().to_hex();
  plan.warning = result.warning;
  plan.hashed = std::move(hashed);
  result.plan = std::move(plan);
  return result;
}

std::optional<std::string> changed_during_link(kestrum_fscache::CacheSystem& files,
                                               const CachedLinkPlan& plan,
                                               std::chrono::system_clock::time_point started) {
  const auto written = [&](const NormalizedPath& path) {
    return path == plan.output ||
           std::find(plan.secondary_outputs.begin(), plan.secondary_outputs.end(), path) !=
               plan.secondary_outputs.end();
  };
  for (const auto& [path, then] : plan.hashed) {
    if (written(path)) continue; // an archive updated in place: the key holds its old content
    const auto mtime = modification_time(path);
    if (!mtime || *mtime >= started)
      return fmt::format("{} was modified after the link started", path.path());
    if (hash_of(files, path) != then)
      return fmt::format("{} changed while it was linked", path.path());
  }
  for (const auto& [path, then] : plan.stamps)
    if (member_stamp(path, plan.stamps_read) != then)
      return fmt::format("the date, owner or mode of {} changed while it was archived",
                         path.path());
  return std::nullopt;
}

} // namespace kestrum_daemon::toolchain
