#include "kestrum-daemon/artifacts/cache_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "kestrum-core/config.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::artifacts {
namespace {

constexpr std::string_view kTarget = "kestrum_daemon::artifacts";

} // namespace

void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

bool renew_removed_cache_folder(ArtifactState& state) {
  if (!state.artifact_store || !state.artifact_store->file_replaced()) return false;
  const std::unique_lock no_persist_midway(state.clearing);
  if (!state.artifact_store->file_replaced()) return false; // another job renewed it meanwhile
  // Emptied before the index is made again: whoever finds the new index finds no artifact of
  // the old folder in memory.
  state.artifacts_map.clear();
  create_private_dirs(state.artifacts_dir.fs_path());
  // The journal reopens its file where it was; the depfile directory is made when next needed.
  const NormalizedPath root(state.artifacts_dir.fs_path().parent_path().native());
  create_private_dirs(kestrum_core::config::log_dir(root).fs_path());
  if (auto reopened = state.artifact_store->reopen(); !reopened)
    platform::log::warn(kTarget, fmt::format("failed to make the artifact index again: {}",
                                             reopened.error().message()));
  state.folder_renewals.fetch_add(1, std::memory_order_acq_rel);
  platform::log::warn(kTarget,
                      "the cache folder was removed while the daemon ran: made it again (the "
                      "artifacts it held are gone)",
                      {{"path", root.path()}});
  return true;
}

} // namespace kestrum_daemon::artifacts
