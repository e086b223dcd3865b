// The compile request's miss path: the compiler run with the client's arguments and the
// daemon's own additions, the outputs read, the dependencies found, the inputs hashed and
// checked, and the artifact stored.

#include <atomic>
#include <cstdio>

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum-compiler/cl_line.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/pipeline/run_additions.hpp"
#include "kestrum-daemon/pipeline/uncached_run.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-daemon/toolchain/assembler_reads.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "kestrum-daemon/toolchain/pch_guard.hpp"
#include "kestrum-daemon/toolchain/pch_source.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "kestrum-daemon/toolchain/rustc_crates.hpp"
#include "kestrum-daemon/toolchain/rustc_outputs.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-depgraph/show_includes.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

using server::bump;
namespace {

// Names the daemon's own files of a run (the assembler's list, the assembler text asked of
// clang) apart within this process; the pid sets them apart across processes.
std::atomic<std::uint64_t> private_file_counter{0};

namespace depfile = kestrum_depgraph::depfile;
using kestrum_compiler::CompilerFamily;
using kestrum_depgraph::scanner::ScanResult;
using Kind = depfile::DepfileTarget::Kind;

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";

std::string short_hex(const ContentHash& key) {
  return key.to_hex().substr(0, 8);
}

std::string file_name_text(const NormalizedPath& p) {
  auto name = kestrum_core::path_util::file_name(p.path());
  return name ? platform::utf8_lossy(*name) : std::string();
}

// How this run finds its dependencies and what it adds to the client's arguments.
struct RunPlan {
  std::vector<std::string> extra_args;
  depfile::DepfileTarget target;
  std::optional<NormalizedPath> dep_info; // rustc: the line's own dep-info
  std::optional<RustcLayout> layout;      // rustc
  std::vector<RustcFile> rustc_files;     // rustc: every file its emit kinds write
  std::vector<NormalizedPath> to_detach;  // outputs a tool must not write in place
  // The client's depfile: no restore links it to a payload, and the compiler writes it in place
  // (through a link, into a file with other names) as in a plain run.
  std::optional<NormalizedPath> depfile;
  // The "Note: including file:" lines are the daemon's own: a client that asked for them reads
  // them, one that did not never sees them.
  bool strip_notes = false;
  // The object holds its command line, which must stay the client's: the notes come from a
  // second run that only reads the source.
  bool notes_run = false;
  std::optional<NormalizedPath> assembler_deps; // where GNU as lists the files it read
};

// The compiler's run: a bare name starts the file its lookup found (no second walk along PATH),
// under the name the client wrote.
platform::ProcessSpec compiler_spec(const SingleCompile& compile, std::vector<std::string> args) {
  return for_peer(named_tool_spec(compile.request.compiler.path(), compile.built.found_compiler,
                                  std::move(args), compile.request.cwd.path(), compile.request.env),
                  compile.request.peer);
}

RunPlan plan_run(const SingleCompile& compile) {
  RunPlan plan;
  plan.to_detach.push_back(compile.output);
  if (auto* rust = std::get_if<RustcBuilt>(&compile.built.value)) {
    plan.layout = rustc_layout(*rust->args, compile.request.cwd);
    plan.rustc_files = rustc_files(compile.expanded.args, *rust->args, compile.request.cwd);
    plan.dep_info = client_dep_info(plan.rustc_files);
    for (const RustcFile& f : plan.rustc_files) plan.to_detach.push_back(f.path);
    return plan;
  }
  const auto& c = std::get<CBuilt>(compile.built.value);
  const auto family = compile.unit.family;
  const bool make_style = family == CompilerFamily::Gcc || family == CompilerFamily::Clang;
  depfile::DepfilePlan dp = depfile::prepare_depfile(
      make_style ? depfile::DepfileSupport::Supported : depfile::DepfileSupport::Unsupported,
      c.depfile, c.deps_requested ? depfile::DepsRequested::Yes : depfile::DepsRequested::No,
      compile.output, compile.state.instance_depfile_dir);
  plan.extra_args = dp.extra_args;
  plan.target = dp.target;
  if (family == CompilerFamily::Msvc && plan.target.kind == Kind::Off) {
    const bool asked =
        c.deps_requested || kestrum_compiler::cl_asks_show_includes(compile.expanded.args);
    plan.notes_run = !asked && kestrum_compiler::cl_records_command_line(compile.expanded.args);
    plan.strip_notes = !asked && !plan.notes_run;
    if (plan.strip_notes) plan.extra_args.emplace_back("/showIncludes");
    plan.target.kind = Kind::ShowIncludes;
  }
  if (plan.target.kind == Kind::User || plan.target.kind == Kind::BesideOutput)
    plan.depfile = plan.target.path;
  if (compile.built.gnu_assembler && !line_asks_assembler_deps(compile.expanded.args)) {
    NormalizedPath deps = compile.state.instance_depfile_dir.join(
        fmt::format("as_{}_{}.d", ::getpid(), private_file_counter.fetch_add(1)));
    // The driver splits -Wa at commas.
    if (deps.path().find(',') == std::string::npos) {
      plan.extra_args.push_back("-Wa,--MD," + deps.path());
      plan.assembler_deps = std::move(deps);
    }
  }
  return plan;
}

// Clang's integrated assembler lists nothing: the driver is asked for the text it would hand
// the assembler, and that text's directives are read.
std::optional<std::string> clang_assembler_text(const SingleCompile& compile,
                                                std::string& unknown) {
  const NormalizedPath out = compile.state.instance_depfile_dir.join(
      fmt::format("asm_{}_{}.s", ::getpid(), private_file_counter.fetch_add(1)));
  auto line = clang_assembly_line(compile.expanded.args, out.path());
  if (!line) {
    unknown = "its assembler text cannot be asked for";
    return std::nullopt;
  }
  const platform::ProcessSpec spec = tool_spec(compile.request.compiler.path(), std::move(*line),
                                               compile.request.cwd.path(), compile.request.env);
  auto ran = platform::run_process(spec);
  std::string error;
  std::optional<std::string> text = read_output(out, error);
  ::unlink(out.path().c_str());
  if (!ran || ran->exit_code != 0) {
    unknown = "the driver did not give its assembler text";
    return std::nullopt;
  }
  // An assembly source is handed to the assembler as it is: -S leaves nothing to write.
  if (!text || text->empty()) text = read_output(compile.source, error);
  if (!text) unknown = fmt::format("cannot read the assembler text: {}", error);
  return text;
}

// Adds the files the assembler read to what the compile read; the reason when they cannot be
// told, and then nothing may be stored.
std::optional<std::string> add_assembler_reads(SingleCompile& compile, const RunPlan& plan,
                                               ScanResult& scan) {
  if (compile.is_rustc()) return std::nullopt;
  const CompilerFamily family = compile.unit.family;
  std::vector<NormalizedPath> read;
  const auto may_hand_text = [&] {
    std::vector<NormalizedPath> files{compile.source};
    files.insert(files.end(), scan.resolved_includes.begin(), scan.resolved_includes.end());
    files.insert(files.end(), compile.context().force_includes.begin(),
                 compile.context().force_includes.end());
    return may_hand_assembler_text(compile.state.cache_system, compile.source, files,
                                   header_system_dirs(compile.context()), compile.expanded.args,
                                   compile.start_clock,
                                   family == CompilerFamily::Msvc ? DirectiveRule::DirectiveName
                                                                  : DirectiveRule::AsmStatement);
  };
  if (plan.assembler_deps) {
    std::string error;
    const std::optional<std::string> text = read_output(*plan.assembler_deps, error);
    ::unlink(plan.assembler_deps->path().c_str());
    if (text) {
      const bool piped = std::find(compile.expanded.args.begin(), compile.expanded.args.end(),
                                   "-pipe") != compile.expanded.args.end();
      auto listed = gnu_as_dependencies(*text, compile.source, compile.request.cwd.path(),
                                        piped ? AssemblerInput::Piped : AssemblerInput::Listed);
      if (!listed) return "the assembler's dependency list cannot be read";
      if (!listed->empty() && line_gives_assembler_include_dirs(compile.expanded.args))
        return "the assembler read files and searches its include directories";
      read = std::move(*listed);
    } else if (may_hand_text()) {
      return "the assembler wrote no dependency list";
    }
  } else if (family == CompilerFamily::Clang) {
    if (!may_hand_text()) return std::nullopt;
    std::string unknown;
    const std::optional<std::string> text = clang_assembler_text(compile, unknown);
    if (!text) return unknown;
    AssemblerFiles files = files_read_by(*text, compile.request.cwd.path());
    if (files.unknown) return files.unknown;
    read = std::move(files.files);
  } else if (may_hand_text()) {
    return "the files its assembler reads cannot be told";
  }
  for (NormalizedPath& f : read)
    if (f != compile.source &&
        std::find(scan.resolved_includes.begin(), scan.resolved_includes.end(), f) ==
            scan.resolved_includes.end())
      scan.resolved_includes.push_back(std::move(f));
  return std::nullopt;
}

// What the compile read, by the depfile, rustc's dep-info, /showIncludes or the scanner; the
// dependency texts of a make-style depfile are kept for the client's depfile after a hit.
struct Discovered {
  ScanResult scan;
  std::optional<kestrum_depgraph::graph::EnvDeps> env_deps;
  std::optional<std::vector<std::string>> dependency_texts;
  std::optional<std::string> unstorable; // why nothing tells all the compile read
  // rustc: where it looked for a file and found none that would change its answer (the other
  // place of each module file, the places of the native libraries it bundled).
  std::vector<NormalizedPath> places;
  // The depfile names a file by bytes no record can hold (not UTF-8): the scanner cannot stand in
  // for it, so what the compile read is not known and the result is not kept.
  bool unrecordable_path = false;
};

// The headers the /showIncludes notes name. clang in cl mode prints them on standard output, cl
// may print them on either stream: both are read, and the notes are taken out of both when the
// daemon asked for them.
ScanResult read_show_includes(const SingleCompile& compile, const RunPlan& plan,
                              std::string& out_text, std::string& err_text) {
  ScanResult all;
  for (std::string* text : {&out_text, &err_text}) {
    auto [scan, filtered] = kestrum_depgraph::show_includes::parse_show_includes(
        *text, compile.source.path(), compile.request.cwd.path());
    for (NormalizedPath& p : scan.resolved_includes)
      if (std::find(all.resolved_includes.begin(), all.resolved_includes.end(), p) ==
          all.resolved_includes.end())
        all.resolved_includes.push_back(std::move(p));
    if (plan.strip_notes) *text = std::move(filtered);
  }
  return all;
}

Discovered discover(SingleCompile& compile, const RunPlan& plan, const NewArtifact& artifact,
                    std::string& stdout_text, std::string& stderr_text) {
  Discovered d;
  const auto scan_fallback = [&] {
    return kestrum_depgraph::scanner::scan_recursive(
        compile.source.path(), kestrum_depgraph::scanner::IncludeDirs::of(compile.context()));
  };
  if (auto* rust = std::get_if<RustcBuilt>(&compile.built.value)) {
    RustcDeps deps = scan_rustc_deps(*rust->args, plan.dep_info.value_or(NormalizedPath()),
                                     compile.source, compile.request.cwd);
    if (!deps.dep_info_read) d.unstorable = "rustc wrote no readable dep-info";
    // What rustc found by name (crates, native libraries) are inputs too; the crate names are
    // kept with the entry.
    auto& list = deps.scan.resolved_includes;
    std::vector<NormalizedPath> sources{compile.source};
    sources.insert(sources.end(), list.begin(), list.end());
    RustcInputs taken = rustc_inputs_after_run(compile, sources, artifact);
    if (taken.unstorable && !d.unstorable) d.unstorable = std::move(taken.unstorable);
    for (NormalizedPath& c : taken.inputs)
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
    deps.scan.unresolved_includes = std::move(taken.names);
    d.places = std::move(deps.module_places);
    d.places.insert(d.places.end(), taken.places.begin(), taken.places.end());
    d.scan = std::move(deps.scan);
    d.env_deps = std::move(deps.env_deps);
    return d;
  }
  switch (plan.target.kind) {
  case Kind::Generated:
  case Kind::User:
  case Kind::BesideOutput: {
    const std::string& path = plan.target.path.path();
    CompilerDepfile read =
        read_compiler_depfile(plan.target.path, compile.source.path(), compile.request.cwd.path());
    d.dependency_texts = std::move(read.dependency_texts);
    d.unrecordable_path = read.unrecordable_path;
    auto& parsed = read.scan;
    if (plan.target.kind == Kind::Generated) ::unlink(path.c_str());
    if (parsed) {
      d.scan = std::move(*parsed);
    } else {
      platform::log::warn(kTarget, fmt::format("depfile parse failed, falling back to scanner: {}",
                                               parsed.error().message()));
      compile.log(fmt::format("[DIAG] depfile_parse_fail: path={} error={}", path,
                              parsed.error().message()));
      d.scan = scan_fallback();
    }
    return d;
  }
  case Kind::ShowIncludes:
    d.scan = read_show_includes(compile, plan, stdout_text, stderr_text);
    return d;
  case Kind::Off:
    break;
  }
  d.scan = scan_fallback();
  return d;
}

// After a -MMD line ran with -MD for the daemon's record, the client's depfile is written again
// without the system headers, as -MMD would have.
void rewrite_user_depfile(const SingleCompile& compile, const RunPlan& plan,
                          const std::vector<std::string>& deps) {
  if (!compile.deps.user_headers_only || plan.layout) return;
  auto d = client_depfile(compile.deps, compile.unit.family, compile.request.cwd, compile.output,
                          compile.unit.output.path(), compile.source);
  if (!d) return;
  if (auto written = write_client_depfile(*d, deps, header_system_dirs(compile.context()),
                                          compile.request.cwd, compile.request.peer);
      !written)
    platform::log::warn(kTarget, fmt::format("failed to write depfile {}: {}", d->path.path(),
                                             written.error().message()));
}

asio::awaitable<void> watch_after_compile(server::ServerState& state,
                                          std::vector<NormalizedPath> dirs, NormalizedPath output) {
  co_await server::watch_directories(state, std::move(dirs));
  if (auto parent = kestrum_core::path_util::parent(output.path()))
    co_await server::ensure_watched(state, *parent);
  const NormalizedPath changed[] = {output};
  state.cache_system.apply_changes(changed);
}

std::vector<NormalizedPath> parent_dirs(const std::vector<NormalizedPath>& files) {
  std::vector<NormalizedPath> dirs;
  for (const NormalizedPath& f : files) {
    auto parent = kestrum_core::path_util::parent(f.path());
    if (!parent) continue;
    NormalizedPath dir(*parent);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<NormalizedPath> input_dirs(const InputsAfterRun& inputs) {
  std::vector<NormalizedPath> dirs = parent_dirs(inputs.files);
  for (auto& d : parent_dirs(inputs.link_entries))
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  return dirs;
}

void detach_all(const RunPlan& plan) {
  for (const NormalizedPath& p : plan.to_detach)
    (void)artifacts::detach_output(p, artifacts::KeepContent::No);
}

// Just before the run: tools that write in place must not write into payload files, and the
// source's contents are pinned so a change while the compiler reads it is seen.
BeforeRun before_run(SingleCompile& compile, const RunPlan& plan) {
  detach_all(plan);
  BeforeRun b;
  if (auto it = compile.hashes.find(compile.source); it != compile.hashes.end()) {
    b.source_hash = it->second;
  } else if (auto h = hash_input(compile.state.cache_system, compile.source.path(),
                                 compile.start_clock)) {
    b.source_hash = h->hash;
    compile.hashes.insert_or_assign(compile.source, h->hash);
    if (h->stamp) compile.stamps.insert_or_assign(compile.source, *h->stamp);
  }
  // The crates rustc reads that its line tells: hashed now, a file put there just before the
  // request (a hit of the crate, restored as a second name of the daemon's payload) is told
  // after the run from one written while rustc ran by its identity, not by its times alone.
  for (const NormalizedPath& crate : crates_read_by_line(compile)) {
    if (compile.hashes.contains(crate)) continue;
    if (auto h = hash_input(compile.state.cache_system, crate.path(), compile.start_clock)) {
      compile.hashes.insert_or_assign(crate, h->hash);
      if (h->stamp) compile.stamps.insert_or_assign(crate, *h->stamp);
    }
  }
  b.hashed = &compile.hashes;
  b.stamps = &compile.stamps;
  b.response_files = &compile.expanded.read;
  for (const auto& [path, hash] : compile.expanded.read) {
    auto st = kestrum_fscache::stat_path(path);
    b.response_stamps.push_back(st ? std::optional(st->stamp) : std::nullopt);
  }
  b.clock = compile.state.cache_system.current_clock();
  b.started = file_time_floor();
  // Last: every write made before now is counted before the compiler starts.
  b.window = RunWindow::open(compile.state);
  return b;
}

// Outputs, dependencies, inputs: the file work after a successful run.
struct AfterRun {
  std::optional<NewArtifact> artifact; // none when the outputs could not be read
  Discovered discovered;
  InputsAfterRun inputs;
  std::optional<std::string> assembler_unknown;  // why the files the assembler read are not known
  std::optional<std::string> outputs_unstorable; // rustc: why a file it wrote cannot be kept
  std::string unread;                            // why there is no artifact
  std::uint64_t deps_ns = 0, hash_ns = 0;
};

AfterRun after_run(SingleCompile& compile, const RunPlan& plan, const BeforeRun& before,
                   std::string& stdout_text, std::string& stderr_text) {
  AfterRun a;
  NewArtifact art;
  if (plan.layout) {
    RustcOutputs outputs =
        collect_rustc_outputs(plan.rustc_files, *plan.layout, compile.output, before.started);
    if (outputs.primary.empty()) {
      a.unread = fmt::format("failed to read output file {}", compile.output.path());
      return a;
    }
    a.outputs_unstorable = std::move(outputs.unstorable);
    art.outputs = std::move(outputs.outputs);
    art.output_paths.push_back(compile.output);
    for (std::size_t i = 1; i < art.outputs.size(); ++i)
      art.output_paths.push_back(plan.layout->out_dir.join(art.outputs[i].first));
  } else {
    std::string error;
    auto bytes = read_output(compile.output, error);
    if (!bytes) {
      a.unread = fmt::format("failed to read output file {}: {}", compile.output.path(), error);
      return a;
    }
    art.outputs.emplace_back(file_name_text(compile.output),
                             platform::SharedBytes::copy_of(*bytes));
    art.output_paths.push_back(compile.output);
  }
  const auto deps_start = MonoClock::now();
  a.discovered = discover(compile, plan, art, stdout_text, stderr_text);
  // Clang's driver looked for a precompiled form of each force include beside it.
  if (compile.unit.family == CompilerFamily::Clang &&
      std::holds_alternative<CBuilt>(compile.built.value))
    for (NormalizedPath& p : clang_pch_places(compile.context(), compile.request.cwd.path()))
      a.discovered.places.push_back(std::move(p));
  if (a.discovered.dependency_texts)
    rewrite_user_depfile(compile, plan, *a.discovered.dependency_texts);
  a.assembler_unknown = add_assembler_reads(compile, plan, a.discovered.scan);
  a.deps_ns = ns_since(deps_start);
  const auto hash_start = MonoClock::now();
  a.inputs = hash_inputs_after_run(compile.state, compile.source, a.discovered.scan,
                                   compile.context().force_includes, compile.start_clock, before,
                                   compile.context(), a.discovered.places);
  a.hash_ns = ns_since(hash_start);
  if (compile.deps.writes_depfile && !plan.layout) art.dependencies = a.discovered.dependency_texts;
  a.artifact = std::move(art);
  return a;
}

// The compiler's run and, when it succeeded, what came after it.
struct Ran {
  std::expected<ToolRun, platform::IoError> run;
  std::uint64_t compile_ns = 0;
  std::string stdout_text, stderr_text; // as replied
  std::optional<AfterRun> after;
  bool additions_unready = false; // the folder of the daemon's additions could not be made
};

std::string_view first_line(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// Why what the run made must not be stored, if it must not.
std::optional<std::string> why_not_stored(const SingleCompile& compile, const AfterRun& after) {
  const InputsAfterRun& inputs = after.inputs;
  if (inputs.changed_during_run) return inputs.changed_during_run;
  if (after.outputs_unstorable) return after.outputs_unstorable;
  if (after.discovered.unstorable) return after.discovered.unstorable;
  if (after.assembler_unknown)
    return fmt::format("{}: {}", compile.source.path(), *after.assembler_unknown);
  if (output_depends_on_clock(inputs.clock_macros, compile.run_env, compile.unit.family))
    return fmt::format("{} names a clock macro", compile.source.path());
  if (inputs.compares_files) return inputs.compares_files;
  if (after.discovered.unrecordable_path)
    return fmt::format("the depfile of {} names a path that is not UTF-8", compile.source.path());
  if (compile.deps.writes_depfile && !after.artifact->dependencies && !compile.is_rustc())
    return fmt::format("no dependency list for {}", compile.source.path());
  return std::nullopt;
}

// The line as the client gave it, uncached: a file the daemon adds to it could not be made.
asio::awaitable<Response> run_as_given(SingleCompile& compile, const RunPlan& plan) {
  co_await platform::run_blocking([&plan] { detach_all(plan); });
  count_not_kept(compile, NotKept::Refused, "a file the daemon adds to the run could not be made");
  co_return co_await run_uncached(compile);
}

} // namespace

asio::awaitable<std::uint64_t> store_miss(server::ServerState& state, SessionId session,
                                          const NormalizedPath& source, const ContentHash& key,
                                          NewArtifact artifact,
                                          std::optional<MonoClock::time_point> request_start) {
  const std::uint64_t total = co_await store_artifact(state, key, std::move(artifact));
  bump(state.stats.cache_misses);
  if (request_start) bump(state.stats.miss_latency_ns, ns_since(*request_start));
  bump(state.stats.miss_bytes, total);
  kestrum_depgraph::record_session_miss(state.sessions, session, source, total);
  co_return total;
}

asio::awaitable<Response> miss_path(SingleCompile& compile) {
  auto& state = compile.state;
  state.verified_contexts.remove(compile.context_key);
  compile.log(fmt::format("[MISS] {} -> {} (reason: {})", compile.source.path(),
                          compile.output.path(), compile.verdict.reason));
  const auto compile_start = MonoClock::now();
  const RunPlan plan = plan_run(compile);

  std::optional<std::vector<std::string>> client_args =
      compile.is_rustc() ? std::optional(compile.request.args)
                         : with_full_dependencies(compile.deps, compile.request.args);
  if (!client_args) {
    co_await platform::run_blocking([&plan] { detach_all(plan); });
    count_not_kept(compile, NotKept::Refused, "-MMD inside a response file");
    co_return co_await run_uncached(compile);
  }
  const bool uses_depfile_dir =
      plan.target.kind == Kind::Generated || plan.assembler_deps.has_value();
  std::vector<std::string> args = std::move(*client_args);
  args.insert(args.end(), plan.extra_args.begin(), plan.extra_args.end());
  std::optional<platform::ProcessSpec> notes_spec;
  if (plan.notes_run) {
    std::vector<std::string> notes_args = args;
    notes_args.insert(notes_args.end(), {"/Zs", "/showIncludes"});
    notes_spec = compiler_spec(compile, std::move(notes_args));
  }
  platform::ProcessSpec spec = compiler_spec(compile, std::move(args));
  // rustc's outputs beside the one its line names: a run cut short takes them back too.
  for (const NormalizedPath& p : plan.to_detach) spec.outputs.push_back(p.path());
  if (plan.depfile) spec.outputs.push_back(plan.depfile->path());

  // From the folder of the daemon's additions to the checks of the inputs in one job on the
  // blocking pool: every hop to the pool and back wakes a thread on each side, which costs CPU
  // and, on a loaded machine, time.
  Ran ran = co_await platform::run_blocking([&]() {
    Ran r;
    if (uses_depfile_dir && !ensure_depfile_dir(state)) {
      r.additions_unready = true;
      return r;
    }
    const BeforeRun before = before_run(compile, plan);
    // GNU as writes its list whether or not the compile succeeds; `after_run` reads it first.
    struct DropList {
      const std::optional<NormalizedPath>& path;
      ~DropList() {
        if (path) ::unlink(path->path().c_str());
      }
    } drop_assembler_deps{plan.assembler_deps};
    r.run = run_tool_here(spec, ToolKind::Compiler);
    if (!r.run) return r;
    r.compile_ns = ns_since(compile_start);
    r.stdout_text = std::move(r.run->stdout_bytes);
    r.stderr_text = std::move(r.run->stderr_bytes);
    if (r.run->exit_code != 0) {
      if (plan.target.kind == Kind::ShowIncludes)
        (void)read_show_includes(compile, plan, r.stdout_text, r.stderr_text);
      return r;
    }
    const NormalizedPath changed[] = {compile.output};
    state.cache_system.apply_changes(changed);
    if (!notes_spec) {
      r.after = after_run(compile, plan, before, r.stdout_text, r.stderr_text);
      return r;
    }
    // Syntax only: the run writes no file, its notes are read and its messages dropped.
    auto notes = run_tool_here(*notes_spec, ToolKind::Compiler);
    if (!notes || notes->exit_code != 0) {
      r.after.emplace();
      r.after->unread = fmt::format("no /showIncludes notes for {}", compile.source.path());
      return r;
    }
    r.after = after_run(compile, plan, before, notes->stdout_bytes, notes->stderr_bytes);
    return r;
  });
  if (ran.additions_unready) co_return co_await run_as_given(compile, plan);
  if (!ran.run) {
    count_compile_error(compile); // a run that failed to start is a run that failed
    co_return compiler_start_failure(ran.run.error());
  }
  if (ran.run->exit_code != 0 && failed_on_addition(state, ran.stderr_text)) {
    warn_addition_failed(state, first_line(ran.stderr_text));
    co_return co_await run_as_given(compile, plan);
  }
  const std::uint64_t compile_ns = ran.compile_ns;
  const auto out = platform::SharedBytes::copy_of(ran.stdout_text);
  if (ran.run->exit_code != 0) {
    count_compile_error(compile);
    co_return compile_reply(ran.run->exit_code, out,
                            platform::SharedBytes::copy_of(ran.stderr_text), Cached::No);
  }
  AfterRun& after = *ran.after;
  const std::string& stderr_text = ran.stderr_text;
  const auto err = platform::SharedBytes::copy_of(stderr_text);
  if (!after.artifact) {
    count_not_kept(compile, NotKept::NotStored, after.unread);
    co_return compile_reply(0, out, err, Cached::No);
  }

  const InputsAfterRun& inputs = after.inputs;
  if (inputs.failures > 0)
    compile.log(fmt::format("[DIAG] hash_failures: {} of {} files failed to hash for {}",
                            inputs.failures, inputs.files.size(), compile.source.path()));
  const auto update_start = MonoClock::now();
  std::optional<ContentHash> key;
  std::optional<std::string> unkept = why_not_stored(compile, after);
  const std::size_t includes = after.discovered.scan.resolved_includes.size();
  if (!unkept) {
    for (const auto& [path, hash] : inputs.hashes) compile.hashes.insert_or_assign(path, hash);
    // The graph keeps the dependency list: handed over, not copied.
    key =
        state.dep_graph->update_context(compile.context_key, std::move(after.discovered.scan),
                                        compile.hashes, after.discovered.env_deps, inputs.observed);
    if (!key)
      unkept =
          fmt::format("{}: a file the compile read could not be hashed", compile.source.path());
  }
  if (unkept) count_not_kept(compile, NotKept::NotStored, *unkept);
  if (key) {
    compile.log(fmt::format("[DIAG] update: {} ctx={} artifact_key={} includes={}",
                            compile.source.path(), short_hex(compile.context_key), short_hex(*key),
                            includes));
    record_pch_source(state.pch_sources, compile.output, compile.source);
    after.artifact->stdout_bytes = out;
    after.artifact->stderr_bytes = err;
    co_await store_miss(state, compile.session, compile.source, *key, std::move(*after.artifact),
                        compile.start);
  }
  auto& p = state.profiler;
  bump(p.miss_compile_ns, compile_ns);
  bump(p.miss_deps_ns, after.deps_ns);
  bump(p.miss_hash_ns, after.hash_ns);
  bump(p.miss_store_ns, ns_since(update_start));
  bump(p.miss_total_ns, compile.elapsed_ns());
  bump(p.miss_count);
  std::vector<NormalizedPath> watch = input_dirs(inputs);
  // Where a shadowing header or a probed one would appear: the user directories (those from
  // outside the line too) and the directories of the places the probes looked.
  for (const auto* list :
       {&compile.context().iquote, &compile.context().user, &inputs.observed.probe_dirs})
    for (const NormalizedPath& d : *list)
      if (std::find(watch.begin(), watch.end(), d) == watch.end()) watch.push_back(d);
  if (auto* rust = std::get_if<RustcBuilt>(&compile.built.value))
    for (const NormalizedPath& d : crate_search_dirs(*rust->args))
      if (std::find(watch.begin(), watch.end(), d) == watch.end()) watch.push_back(d);
  platform::spawn_task(co_await asio::this_coro::executor,
                       watch_after_compile(state, std::move(watch), compile.output));
  co_return compile_reply(0, out, err, Cached::No);
}

} // namespace kestrum_daemon::pipeline
