#include "kestrum-daemon/pipeline/link_request.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum-compiler/stdin_line.hpp"
#include "kestrum-daemon/artifacts/artifact_loading.hpp"
#include "kestrum-daemon/artifacts/persist_job.hpp"
#include "kestrum-daemon/pipeline/new_artifact.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-daemon/toolchain/link_analysis.hpp"
#include "kestrum-daemon/toolchain/link_outputs.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;

using server::bump;

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";

using artifacts::CachedArtifact;
using artifacts::PayloadList;
using kestrum_protocol::Request;
using server::ServerState;

// The state as shared by its owner, so that background jobs keep it alive; a state nobody
// shares (a test's) is borrowed.
std::shared_ptr<ServerState> shared_state(ServerState& state) {
  if (auto owned = state.weak_from_this().lock()) return owned;
  return std::shared_ptr<ServerState>(std::shared_ptr<ServerState>(), &state);
}

Response with_warning(Response reply, const std::optional<std::string>& warning) {
  if (auto* r = reply.get_if<Response::LinkResult>()) r->warning = warning;
  return reply;
}

bool succeeded(const Response& reply) {
  const auto* r = reply.get_if<Response::LinkResult>();
  return r && r->exit_code == 0;
}

// The stored outputs put where this line writes them; none when the artifact cannot serve.
asio::awaitable<std::optional<Response>> serve_hit(ServerState& state, const CachedLinkPlan& plan,
                                                   const LinkRequestView& request) {
  auto& table = state.artifacts;
  std::optional<CachedArtifact> artifact =
      table.artifacts_map.write(plan.key_hex, [](CachedArtifact& a) {
        a.last_access = std::chrono::steady_clock::now();
        return a;
      });
  if (!artifact) co_return std::nullopt;
  auto map = std::shared_ptr<artifacts::ArtifactMap>(shared_state(state), &table.artifacts_map);
  auto payloads = co_await artifacts::ensure_payloads(map, table.artifacts_dir, plan.key_hex);
  if (!payloads) {
    if (payloads.error() == artifacts::PayloadFault::Damaged) {
      const void* identity = artifact->identity();
      co_await platform::run_blocking(
          [&] { artifacts::discard_damaged_artifact(table, plan.key_hex, identity); });
    }
    co_return std::nullopt;
  }
  // The bytes must be those of the record read above: the entry may have been replaced since.
  const void* identity = artifact->identity();
  const bool same =
      table.artifacts_map
          .read(plan.key_hex, [&](const CachedArtifact& a) { return a.identity() == identity; })
          .value_or(false);
  if (!same || (*payloads)->size() != artifact->index.output_count()) co_return std::nullopt;
  auto targets = link_targets(plan, request.cwd, *artifact->index.output_names);
  if (!targets) co_return std::nullopt;

  KESTRUM_DEBUG(kTarget, "link cache hit", {"key_hex", plan.key_hex});
  const NormalizedPath artifacts_dir = table.artifacts_dir;
  auto restored = co_await platform::run_blocking([&] {
    return restore_link_outputs(plan, *targets, artifacts_dir, *artifact, **payloads, request.peer);
  });
  if (restored && *restored == artifacts::Restored::Damaged) {
    // Served from checked bytes; the files on disk are not the artifact's any more.
    const void* damaged = artifact->identity();
    co_await platform::run_blocking(
        [&] { artifacts::discard_damaged_artifact(table, plan.key_hex, damaged); });
  }
  if (!restored) {
    // Outputs restored before the failure stay; the tool writes them all again.
    Response reply = co_await run_link_tool(plan.tool, request.args, request.cwd, request.env,
                                            request.tool, request.peer);
    co_return reply;
  }
  bump(state.stats.link_hits);
  Response::LinkResult result;
  result.exit_code = artifact->index.exit_code;
  result.stdout_bytes = artifact->stdout_bytes;
  result.stderr_bytes = artifact->stderr_bytes;
  result.cached = true;
  result.warning = plan.warning;
  co_return Response{std::move(result)};
}

void store_artifact(ServerState& state, const CachedLinkPlan& plan, CollectedOutputs collected,
                    const Response::LinkResult& result) {
  kestrum_protocol::ArtifactData data;
  data.outputs = std::move(collected.outputs);
  data.stdout_bytes = result.stdout_bytes;
  data.stderr_bytes = result.stderr_bytes;
  data.exit_code = 0;
  CachedArtifact artifact = CachedArtifact::from_artifact_data(data, std::move(collected.modes));
  KESTRUM_DEBUG(kTarget, "link artifact cached", {"key_hex", plan.key_hex});
  store_new_artifact(state, plan.key_hex, std::move(artifact), artifacts::PersistVariant::Link);
}

asio::awaitable<Response> run_miss(ServerState& state, const CachedLinkPlan& plan,
                                   const LinkRequestView& request) {
  KESTRUM_DEBUG(kTarget, "link cache miss", {"key_hex", plan.key_hex});
  bump(state.stats.link_misses);
  const std::string out_dir = output_directory(plan, request.cwd);
  // Held from the snapshot to the detection: a link writing into this directory meanwhile would
  // have its fresh files taken for this one's side effects.
  pipeline::DirectoryLocks::Held held = co_await state.link_dirs.lock(out_dir);
  DirSnapshot before = co_await platform::run_blocking([&] {
    DirSnapshot snapshot = snapshot_directory(out_dir);
    detach_link_outputs(plan, request.peer);
    return snapshot;
  });
  std::optional<std::string> deploy = client_deploy_cmd(request.env);
  if (deploy && deploy->empty()) deploy.reset();

  // Not `file_time_floor`: a link starts right after its objects were written or restored, and
  // every input is hashed before the run, so a change of content is seen by its hash.
  const auto started = std::chrono::system_clock::now();
  Response reply = co_await run_link_tool(plan.tool, request.args, request.cwd, request.env,
                                          request.tool, request.peer);
  if (!succeeded(reply)) co_return with_warning(std::move(reply), plan.warning);
  if (deploy) co_await run_post_link_deploy_hook(*deploy, plan.output.path(), request.env);
  // The key holds the inputs as they were before the run; what the tool read may differ.
  const auto unchanged_outputs = [&]() -> std::optional<CollectedOutputs> {
    if (auto changed = changed_during_link(state.cache_system, plan, started)) {
      KESTRUM_DEBUG(kTarget, "link not stored", {"reason", *changed});
      return std::nullopt;
    }
    return collect_link_outputs(plan, before, out_dir);
  };
  std::optional<CollectedOutputs> collected = co_await platform::run_blocking(unchanged_outputs);
  held.release();
  if (collected) {
    store_artifact(state, plan, std::move(*collected), *reply.get_if<Response::LinkResult>());
  }
  co_return with_warning(std::move(reply), plan.warning);
}

} // namespace

asio::awaitable<Response> handle_link_ephemeral(ServerState& state, Request::LinkEphemeral r) {
  bump(state.stats.total_links);
  LinkRequestView request{platform::utf8_lossy(r.tool.path()), std::move(r.args), r.cwd.path(),
                          std::move(r.env), r.peer};
  if (auto bad = check_working_dir(request.cwd)) co_return Response{Response::Error{*bad}};
  LinkCaches caches{state.cache_system, state.link_library_dirs, state.link_driver_inputs,
                    state.response_file_cache, state.archiver_defaults};
  LinkAnalysis analysis =
      co_await platform::run_blocking([&] { return analyse_link(caches, request); });
  const auto* plan = std::get_if<CachedLinkPlan>(&analysis.plan);
  if (!plan) {
    const UncachedLink& uncached = std::get<UncachedLink>(analysis.plan);
    if (uncached.reads_stdin)
      co_return Response{Response::Error{std::string(kestrum_compiler::stdin_line::kNotRunHere)}};
    if (uncached.counted) bump(state.stats.link_non_cacheable);
    Response reply = co_await run_link_tool(analysis.tool, request.args, request.cwd, request.env,
                                            request.tool, request.peer);
    co_return reply;
  }
  if (std::optional<Response> hit = co_await serve_hit(state, *plan, request)) co_return *hit;
  Response reply = co_await run_miss(state, *plan, request);
  co_return reply;
}

} // namespace kestrum_daemon::pipeline
