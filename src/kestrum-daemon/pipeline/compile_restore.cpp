// GCC 12 pairs asio's coroutine-frame allocator with the wrong delete when it inlines the frame
// destruction; the allocation and the release are asio's own and do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "kestrum-daemon/pipeline/compile_restore.hpp"

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/pipeline/compile_hash.hpp"
#include "kestrum-daemon/pipeline/depfile_write.hpp"
#include "kestrum-daemon/pipeline/request_fingerprint.hpp"
#include "kestrum-daemon/pipeline/restore.hpp"
#include "kestrum-daemon/pipeline/session_log.hpp"
#include "kestrum-daemon/server_state.hpp"
#include "platform/blocking_pool.hpp"

namespace kestrum_daemon::pipeline {
namespace {

using artifacts::ArtifactIndex;
using artifacts::CachedArtifact;
using artifacts::PayloadList;

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool matches(const ArtifactIndex& index, const PayloadList& payloads) {
  if (!payloads || payloads->size() != index.output_count()) return false;
  for (std::size_t i = 0; i < payloads->size(); ++i)
    if ((*payloads)[i].size() != index.output_sizes[i]) return false;
  return true;
}

} // namespace

std::optional<ClientDepfile> client_depfile(const DepfileRequest& request,
                                            kestrum_compiler::CompilerFamily family,
                                            const NormalizedPath& cwd, const NormalizedPath& output,
                                            std::string_view default_output) {
  using kestrum_compiler::CompilerFamily;
  if (!request.writes_depfile || (family != CompilerFamily::Gcc && family != CompilerFamily::Clang))
    return std::nullopt;
  ClientDepfile d;
  d.path = request.depfile_operand
               ? cwd.join(*request.depfile_operand)
               : NormalizedPath(kestrum_core::path_util::with_extension(output.path(), "d"));
  d.targets =
      depfile_targets(request, request.output_operand.value_or(std::string(default_output)),
                      family == CompilerFamily::Gcc ? TargetOrder::MtFirst : TargetOrder::AsGiven);
  d.phony = request.phony_targets;
  d.user_headers_only = request.user_headers_only;
  return d;
}

namespace {

std::uint64_t ns_between(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// `restore_artifact_now` after `earlier_lookup_ns` spent looking the key up already.
std::optional<Served> restore_now(server::ServerState& state, const RestoreRequest& request,
                                  std::uint64_t earlier_lookup_ns) {
  auto& map = state.artifacts.artifacts_map;
  const auto lookup_start = std::chrono::steady_clock::now();
  struct Seen {
    ArtifactIndex index;
    PayloadList payloads;
  };
  std::optional<Seen> seen = map.write(request.key, [](CachedArtifact& a) {
    a.last_access = std::chrono::steady_clock::now();
    return Seen{a.index, a.payloads};
  });
  const std::uint64_t lookup_ns =
      earlier_lookup_ns + ns_between(lookup_start, std::chrono::steady_clock::now());
  if (!seen) return std::nullopt;
  const ArtifactIndex& index = seen->index;
  if (request.depfile && !index.dependencies) return std::nullopt;
  if (!seen->payloads) {
    std::optional<PayloadList> loaded =
        artifacts::reload_payloads(map, state.artifacts.artifacts_dir, request.key);
    if (!loaded) return std::nullopt;
    seen->payloads = *loaded;
  }
  if (!matches(index, seen->payloads)) return std::nullopt;

  const auto& names = *index.output_names;
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!single_component(names[i])) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const NormalizedPath target = i == 0 ? request.output : request.sibling_dir.join(names[i]);
    const NormalizedPath payload =
        state.artifacts.artifacts_dir.join(kestrum_artifact::payload_file_name(request.key, i));
    std::optional<std::uint32_t> mode;
    if (index.output_modes) mode = (*index.output_modes)[i];
    if (!write_cached_output(target, payload, (*seen->payloads)[i], mode)) return std::nullopt;
  }
  if (request.depfile) {
    const ClientDepfile& d = *request.depfile;
    const std::vector<std::string> deps =
        d.user_headers_only
            ? without_system_headers(*index.dependencies, request.system_dirs, request.cwd)
            : *index.dependencies;
    const std::string text =
        render_depfile(d.targets, deps, d.phony ? PhonyTargets::Yes : PhonyTargets::No);
    if (!write_depfile(d.path, text)) return std::nullopt;
  }
  return Served{index.exit_code, index.stdout_bytes, index.stderr_bytes, index.total_size,
                lookup_ns};
}

} // namespace

std::optional<Served> restore_artifact_now(server::ServerState& state,
                                           const RestoreRequest& request) {
  return restore_now(state, request, 0);
}

asio::awaitable<std::optional<Served>> restore_artifact(server::ServerState& state,
                                                        RestoreRequest request) {
  // Bytes in memory: the restore is a link per output, cheaper than a hop to the pool.
  const auto lookup_start = std::chrono::steady_clock::now();
  const bool in_memory =
      state.artifacts.artifacts_map
          .read(request.key, [](const CachedArtifact& a) { return a.payloads != nullptr; })
          .value_or(false);
  const std::uint64_t lookup_ns = ns_between(lookup_start, std::chrono::steady_clock::now());
  if (in_memory) co_return restore_now(state, request, lookup_ns);
  co_return co_await platform::run_blocking(
      [&state, &request, lookup_ns] { return restore_now(state, request, lookup_ns); });
}

} // namespace kestrum_daemon::pipeline
