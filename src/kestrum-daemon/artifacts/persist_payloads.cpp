/*
 * Writes the payloads in position order and folds the outcomes into one result, reporting a
 * failure as it happens and sealing a success with the stat data the write handed back.
 */
#include "kestrum-daemon/artifacts/persist_payloads.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "kestrum-daemon/artifacts/payload_files.hpp"
#include "platform/log.hpp"
#include "platform/panic.hpp"
#include "platform/text_escape.hpp"

namespace kestrum_daemon::artifacts {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::artifacts";

void report(PersistVariant variant, const PayloadWriteError& error) {
  switch (variant) {
  case PersistVariant::Compile:
  case PersistVariant::MultiCompile:
    platform::log::warn(kTarget,
                        fmt::format("failed to persist artifact output: {}", error.io.message()),
                        {{"path", platform::debug_quoted(error.path.path())}});
    return;
  case PersistVariant::Link:
    return;
  }
}

} // namespace

bool write_artifact_payloads(const NormalizedPath& dir, const std::string& key,
                             const ArtifactIndex& index, const std::vector<SharedBytes>& payloads,
                             PersistVariant variant, PayloadSeals* seals) {
  KESTRUM_INVARIANT(payloads.size() == index.output_count(),
                    "persist job with a payload count unlike its record");
  // The key becomes part of the file names, so its form is checked before the first write.
  if (!kestrum_artifact::is_handler_key(key)) return false;
  // Starts true, so an artifact without outputs counts as fully written.
  bool all = true;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::optional<std::uint32_t> mode;
    // Without recorded modes the write gets an empty optional, not a default chosen here.
    if (index.output_modes) mode = (*index.output_modes)[i];
    struct stat in_place {};
    auto written = write_payload(dir, key, i, payloads[i], mode, &in_place);
    if (!written) {
      all = false;
      report(variant, written.error());
    } else if (seals) {
      // Reached only after a successful write, so a failed one never seals the position with a
      // stat that describes no finished file.
      seals->seal(i, in_place);
    }
  }
  return all;
}

} // namespace kestrum_daemon::artifacts
