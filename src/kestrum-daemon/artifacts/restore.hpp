// Putting stored outputs back into the build tree on a hit, and keeping the payload files safe
// from the tools that run on a miss. A restore prefers a hard link to the payload file (no copy)
// while the file is known to hold the stored bytes (its seal vouches for the identity `lstat`
// finds, or it hashes to the record's hash once more) and has no other name in a build tree than
// the output's, and otherwise writes the bytes held in memory; either way the output ends up with a
// fresh modification time and the permission bits stored with the artifact, and a name that already
// exists at the output path (a file, or a planted symbolic link) is replaced by a rename, never
// written through, as the compilers, linkers and rustc do with theirs. The permission bits are
// those the tool gives a new file when the client's own run creates it: 0666, or 0777 for what
// it makes executable, less the client's umask. Outputs a tool writes in place (a depfile, an
// archive) are put back as that tool leaves them (`write_in_place_output`). Because a restored
// output and its payload are one inode, a tool that updates its output in place would rewrite the
// payload: `detach_output` cuts that tie before a tool runs. Thread-safety: free functions on the
// file system, callable from any thread at once (two restores of one output both succeed, the last
// rename wins). They block: run them on the request's task only where the caller accepts that,
// otherwise on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "kestrum-artifact/artifact_index.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/payload_seals.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "kestrum-protocol/request.hpp"
#include "platform/io_error.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::artifacts {

using kestrum_core::NormalizedPath;
using kestrum_protocol::Peer;

// The permission bits a tool gives an output it creates anew when `peer` runs it: 0777 when the
// stored bits show the tool made it executable, else 0666, less the peer's umask. `stored` as it
// is when the umask is not known.
std::optional<std::uint32_t> plain_mode(std::optional<std::uint32_t> stored, const Peer& peer);

// Puts `data` at `output` as a tool that writes its output in place (the compilers' depfiles, GNU
// ar's archives) leaves it when `peer` runs it: a symbolic link stays and the file it leads to
// gets the bytes (made when missing); a file with names other than `output` (and than the guard
// link of the launcher `peer`, which is no name of the build's) gets them in place, so that every
// name sees them; a file with no other name is replaced by a rename with its permission bits
// kept; a missing one is made with `new_mode` (when known, else 0666 less the umask). Where such
// a tool fails (a file this user may not write) it fails too, and writes nothing.
std::expected<void, platform::IoError> write_in_place_output(const NormalizedPath& output,
                                                             std::span<const std::uint8_t> data,
                                                             std::optional<std::uint32_t> new_mode,
                                                             const Peer& peer);

// Whether a tool could write `output` in place: nothing there, or a file (where a symbolic link
// leads) this user may write. The error says why not.
std::expected<void, platform::IoError> writable_in_place(const NormalizedPath& output);

// What a restore may trust of a payload file before it links it.
struct PayloadProof {
  PayloadSeals* seals = nullptr; // none: the file is never linked
  std::size_t position = 0;      // the payload's place among the artifact's outputs
  const kestrum_hash::ContentHash* hash = nullptr; // the record's hash of it, when known
  // Deferred: the caller is on a thread that must not read files; a check that needs to hash
  // the file ends the restore with `Restored::Deferred` instead.
  enum class Reads { Allowed, Deferred } reads = Reads::Allowed;
};

enum class Restored {
  Linked,   // the payload file is linked at the output
  Written,  // the bytes were written to a file of the output's own
  Damaged,  // the payload file no longer holds the stored bytes; the bytes were written instead
  Deferred, // nothing done: the check needs a file read (`PayloadProof::Reads::Deferred`)
};

// Puts one stored output at `output` (an absolute path whose directory exists). `payload` is the
// output's payload file, `data` its bytes as stored (checked: from the tool run, or read back and
// hashed) and `mode` its stored permission bits. The payload is linked only when it is a regular
// file of `data.size()` bytes whose permission bits are `mode` (when known) and `proof` shows it
// holds `data`, and it has no name in a build tree but `output` itself; otherwise `data` is written
// to a fresh file in the output's directory and renamed over the output. The error is that of the
// write, the last step tried.
std::expected<Restored, platform::IoError> write_cached_output(const NormalizedPath& output,
                                                               const NormalizedPath& payload,
                                                               const platform::SharedBytes& data,
                                                               std::optional<std::uint32_t> mode,
                                                               const PayloadProof& proof);

// Puts `data` at `output` as a new file of its own (never a link to a payload), with `mode`
// when known, renamed over whatever the name held. For outputs that nothing detaches before
// a later tool may rewrite them in place.
std::expected<void, platform::IoError> write_private_output(const NormalizedPath& output,
                                                            const platform::SharedBytes& data,
                                                            std::optional<std::uint32_t> mode);

// Whether a stored output name may be joined to a directory: exactly one path component (not
// empty, not "." or "..", no "/" and no NUL).
bool is_single_component(std::string_view name);

// Where the outputs of a stored artifact go: `first` for output 0, `dir` joined with the stored
// name for every later one. None when a later name is not a single component (the artifact
// then counts as not found).
std::optional<std::vector<NormalizedPath>> output_targets(const NormalizedPath& first,
                                                          const NormalizedPath& dir,
                                                          std::span<const std::string> names);

// How one output of a restore is put back.
enum class Placing {
  Link,    // as `write_cached_output` does: the payload file may be linked at the target
  Private, // as `write_private_output` does: a file of its own, for outputs nothing detaches
  InPlace, // as `write_in_place_output` does: an output its tool writes in place
  Skip,    // left as it is
};

// The one restore loop of compiles and links: puts every output of the artifact `key` in order
// at `targets` (one per output), the payload files taken from `artifacts_dir` and trusted as
// `seals` (none: never linked) and the record's hashes allow, each as `placing` says (asked once
// per output, just before it is put back). The outputs, payloads and stored sizes are checked
// against each other before anything is written. The first failure ends the restore (outputs
// written so far stay) and is returned; with `reads` deferred, a check that needs a file read ends
// it with `Restored::Deferred`. Otherwise the answer says whether a payload file was found damaged
// (every output was still written from the checked bytes). Each output gets the bits
// `plain_mode` gives its stored ones for `peer`.
std::expected<Restored, platform::IoError>
restore_outputs(std::span<const NormalizedPath> targets, const NormalizedPath& artifacts_dir,
                std::string_view key, const kestrum_artifact::ArtifactIndex& index,
                std::span<const platform::SharedBytes> payloads, PayloadSeals* seals,
                PayloadProof::Reads reads, const Peer& peer,
                absl::FunctionRef<Placing(std::size_t)> placing);

// Whether the tool about to write `path` should find it holding its old bytes.
enum class KeepContent { No, Yes };

// Makes sure a tool writing `path` cannot write into a payload file: a regular file there with
// more than one link is removed (the tools that write such outputs replace them anyway). With
// `KeepContent::Yes` (an archive the archiver updates, which no restore links to a payload) only
// the guard link of the launcher `peer` is cut, by a private copy of the archive with the same
// permission bits and modification time put in its place: the archiver writes an archive with
// other names in place, as it does in a plain run. A symbolic link is followed to the file the
// tool would write (the link itself stays); anything else (a missing path or link target, a file
// with one link) is left alone.
std::expected<void, platform::IoError> detach_output(const NormalizedPath& path, KeepContent keep,
                                                     const Peer& peer = {});

} // namespace kestrum_daemon::artifacts
