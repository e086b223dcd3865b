// The files of one link on the file system: where the outputs of a stored artifact go for this
// line, putting them there on a hit, cutting a restored output from its payload before the tool
// runs, and reading what the tool wrote after a successful run.
// Artifact output order: the primary output, then each secondary output of the analysis, then the
// side-effect files (stored under their own names, restored beside the primary output).
// Thread-safety: free functions on the file system; they block, so run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum-daemon/artifacts/cached_artifact.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/toolchain/link_analysis.hpp"
#include "kestrum-daemon/toolchain/side_effects.hpp"
#include "kestrum-protocol/records.hpp"
#include "platform/io_error.hpp"

namespace kestrum_daemon::toolchain {

// The directory the output is written into.
std::string output_directory(const CachedLinkPlan& plan, const std::string& cwd);

// One target per stored output: output 0 to this line's output, the next ones to this line's
// secondary outputs, the rest into the output's directory under their stored names. None when
// the artifact holds fewer outputs than the line writes, or a stored name is not one path
// component (the artifact then counts as not found).
std::optional<std::vector<NormalizedPath>> link_targets(const CachedLinkPlan& plan,
                                                        const std::string& cwd,
                                                        std::span<const std::string> names);

// Restores every output into its target. Nothing is put back when the folder of a target is
// gone (the plain link would fail there): that is the error. A side-effect file already there
// that is newer than the artifact is left alone: another link wrote it since.
// The first failure ends the restore and is returned; otherwise the answer is `Restored::Damaged`
// when a payload file was found holding other bytes (the checked bytes were written instead).
// The outputs are put back as the tool leaves them when `peer` runs it: the linker's anew (a
// symbolic link or other name at the path replaced), the archiver's archive in place.
std::expected<artifacts::Restored, platform::IoError>
restore_link_outputs(const CachedLinkPlan& plan, std::span<const NormalizedPath> targets,
                     const NormalizedPath& artifacts_dir, const artifacts::CachedArtifact& artifact,
                     std::span<const platform::SharedBytes> payloads, const artifacts::Peer& peer);

// Before the tool runs: no output it writes may still be one file with a payload. An archive the
// archiver updates keeps its content, and is detached only from the guard link of the launcher
// `peer`: its other names see what the archiver writes, as in a plain run.
void detach_link_outputs(const CachedLinkPlan& plan, const artifacts::Peer& peer);

struct CollectedOutputs {
  std::vector<kestrum_protocol::ArtifactOutput> outputs;
  std::vector<std::uint32_t> modes; // st_mode of each output
};

// After a successful run: the output, every secondary output (none of it when one cannot be
// read, so stored positions never shift), then the side-effect files found against `before`.
std::optional<CollectedOutputs> collect_link_outputs(const CachedLinkPlan& plan,
                                                     const DirSnapshot& before,
                                                     const std::string& out_dir);

} // namespace kestrum_daemon::toolchain
