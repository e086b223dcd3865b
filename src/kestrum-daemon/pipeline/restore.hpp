// Putting stored outputs back into the build tree on a hit, and keeping the payload files safe
// from the tools that run on a miss. A restore prefers a hard link to the payload file (no copy)
// and otherwise writes the bytes held in memory; either way the output ends up with a fresh
// modification time and the permission bits stored with the artifact, and a name that already
// exists at the output path (a file, or a planted symbolic link) is replaced by a rename, never
// written through. Because a restored output and its payload are one inode, a tool that updates
// its output in place would rewrite the payload: `detach_output` cuts that tie before a tool runs.
// Thread-safety: free functions on the file system, callable from any thread at once (two
// restores of one output both succeed, the last rename wins). They block: run them on the
// request's task only where the caller accepts that, otherwise on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-artifact/artifact_index.hpp"
#include "kestrum-core/path.hpp"
#include "platform/io_error.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_core::NormalizedPath;

// Puts one stored output at `output` (an absolute path whose directory exists). `payload` is the
// output's payload file, `data` its bytes as stored and `mode` its stored permission bits. The
// payload is linked only when it is a regular file of `data.size()` bytes whose permission bits
// are `mode` (when known); otherwise `data` is written to a fresh file in the output's directory
// and renamed over the output. The error is that of the write, the last step tried.
std::expected<void, platform::IoError> write_cached_output(const NormalizedPath& output,
                                                           const NormalizedPath& payload,
                                                           const platform::SharedBytes& data,
                                                           std::optional<std::uint32_t> mode);

// `write_cached_output` as a job for the blocking pool: its result is dropped.
inline auto restore_output_task(NormalizedPath output, NormalizedPath payload,
                                platform::SharedBytes data, std::optional<std::uint32_t> mode) {
  return [output = std::move(output), payload = std::move(payload), data = std::move(data), mode] {
    (void)write_cached_output(output, payload, data, mode);
  };
}

// Whether a stored output name may be joined to a directory: exactly one path component (not
// empty, not "." or "..", no "/" and no NUL).
bool is_single_component(std::string_view name);

// Where the outputs of a stored artifact go: `first` for output 0, `dir` joined with the stored
// name for every later one. None when a later name is not a single component (the artifact
// then counts as not found).
std::optional<std::vector<NormalizedPath>> output_targets(const NormalizedPath& first,
                                                          const NormalizedPath& dir,
                                                          std::span<const std::string> names);

// Restores every output of the artifact `key` in order into `targets` (one per output), the
// payload files taken from `artifacts_dir`. A payload whose bytes are not of the stored size is
// refused; the first failure ends the restore (outputs written so far stay) and is returned.
std::expected<void, platform::IoError>
restore_outputs(std::span<const NormalizedPath> targets, const NormalizedPath& artifacts_dir,
                std::string_view key, const kestrum_artifact::ArtifactIndex& index,
                std::span<const platform::SharedBytes> payloads);

// Whether the tool about to write `path` should find it holding its old bytes.
enum class KeepContent { No, Yes };

// Makes sure a tool writing `path` cannot write into a payload file: a regular file there with
// more than one link is removed, or with `KeepContent::Yes` (an archive the archiver updates)
// replaced by a private copy of itself with the same permission bits and modification time.
// A symbolic link is followed to the file the tool would write (the link itself stays); anything
// else (a missing path or link target, a file with one link) is left alone.
std::expected<void, platform::IoError> detach_output(const NormalizedPath& path, KeepContent keep);

} // namespace kestrum_daemon::pipeline
