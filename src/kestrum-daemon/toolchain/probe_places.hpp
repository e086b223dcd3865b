// The places a compile looked at without reading a file there, found after its run: where its
// header probes (`__has_include`, in the source and every header it read, system headers too)
// looked and whether a file was there, and which shadowing candidates of its includes existed
// already. The operands of a file's probes, the uses in it of the macros that ask probes, and
// whether it defines a name are facts of its bytes: they are kept under the digest of the bytes
// they were read from, so a header seen before costs a table look-up; they are resolved for each
// compile with its own search list.
// Thread-safety: every function may be called from any thread at once; they stat and read files,
// so call them from the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/has_include.hpp"
#include "kestrum-depgraph/macro_probes.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

// Whether a file the preprocessor would take is at the path: it exists and is no directory. A
// place in a directory that may not be searched counts too: the compiler stops there with
// "Permission denied", as it would at a file it cannot read, and never looks further.
bool probe_file_exists(const std::string& path);

// The nearest existing directory at or above the path's parent ("/" at the last), or a symbolic
// link on the way that leads to no directory (it cannot be watched: what lies below is looked at
// again on every request).
std::string nearest_existing_dir(const std::string& path);

// What is at a place, looked at without following its last component first: no directory entry
// at all (a symbolic link that leads nowhere is an entry), a file `probe_file_exists` takes
// (also a place below a directory that may not be searched), or something else (a directory, a
// link that leads nowhere, a place that cannot be looked at otherwise).
enum class PlaceEntry : std::uint8_t { None, File, Other };
// One lstat(2), and a stat(2) more only for a symbolic link.
PlaceEntry place_entry(const std::string& path);

// What a look may know of places before it stats them: a place that holds no entry costs no
// stat while something vouches for that, and a look that finds none may be kept.
class PlaceMemory {
public:
  virtual ~PlaceMemory() = default;
  // Whether a file is at the path, as `probe_file_exists` answers.
  virtual bool file_exists(const std::string& path) = 0;
};

// What a path on the way to a place is: a directory (through its links), a symbolic link that
// leads to none (yet), or nothing a search could go through.
enum class PlaceStep : std::uint8_t { Directory, Link, None };

// Whether files are there, for one look at a compile's places: most shadowing candidates of the
// compiler's own headers lie below directories the user's do not have (a `bits/` beside the
// source), and a path whose directory cannot be looked up cannot be found either, whatever the
// file system. So each directory is stat'ed once, and a path below one that is not there costs
// nothing more; a path in one that is there is asked of `memory` (when given) before it is
// statted. One instance belongs to one thread.
class PlaceLookups {
public:
  explicit PlaceLookups(PlaceMemory* memory = nullptr) : memory_(memory) {}

  bool file_exists(const std::string& path);
  bool directory_present(std::string_view dir) { return step(dir) == PlaceStep::Directory; }
  // `nearest_existing_dir` through the same answers.
  std::string nearest_existing_dir(const std::string& path);
  // The directory that tells of an entry appearing in `dir`: itself when it is there (or a
  // link that leads nowhere yet), else the nearest one above.
  std::string watch_dir(const std::string& dir);

private:
  PlaceStep step(std::string_view dir);

  PlaceMemory* memory_;
  absl::flat_hash_map<std::string, PlaceStep> dirs_;
};

class ProbeOperands {
public:
  static constexpr std::size_t kCapacity = 1u << 16;

  // The probes of the file at `path`, given the digest its contents were hashed to (null when not
  // known). A known digest is answered from the table; otherwise the file is read and the scan
  // kept under the digest of the bytes read. A file that cannot be read gives a scan that cannot
  // be resolved, not kept.
  std::shared_ptr<const kestrum_depgraph::has_include::ProbeScan>
  of(const std::string& path, const kestrum_hash::ContentHash* hashed);
  // The uses of the probe macros `names` (sorted, each once) in the file, kept the same way under
  // the digest and the names.
  std::shared_ptr<const kestrum_depgraph::has_include::UseScan>
  uses_of(const std::string& path, const kestrum_hash::ContentHash* hashed,
          std::span<const std::string> names);
  // The first of `names` the file defines (`defines_one_of`), kept the same way.
  struct Defined {
    std::optional<std::string> name;
    std::optional<std::string> unread; // why the file could not be read
  };
  std::shared_ptr<const Defined> defines(const std::string& path,
                                         const kestrum_hash::ContentHash* hashed,
                                         std::span<const std::string> names);

  std::size_t size() const;

private:
  template <typename T> struct Memo {
    std::unordered_map<kestrum_hash::ContentHash, std::shared_ptr<const T>> known;
  };
  template <typename T, typename Read>
  std::shared_ptr<const T> memo_of(Memo<T>& memo, const std::string& path,
                                   const kestrum_hash::ContentHash* hashed,
                                   std::span<const std::string> names, Read read, T unread);

  mutable std::mutex mutex_;
  Memo<kestrum_depgraph::has_include::ProbeScan> scans_;
  Memo<kestrum_depgraph::has_include::UseScan> uses_;
  Memo<Defined> defines_;
};

// The table of the daemon process (facts of bytes, shared by every state).
ProbeOperands& probe_operands();

struct ProbePlace {
  NormalizedPath dir;
};

struct ProbesSeen {
  kestrum_depgraph::graph::Observed observed;
  // One per record of `observed.probes`: the nearest existing directory of its place, which the
  // watcher reports the entries on the way to it in.
  std::vector<ProbePlace> places;
  // Why the compile cannot be described: a probe names no header the text shows.
  std::optional<std::string> unresolvable;
  // The shadowing candidates and the places beside headers that were looked at and held no file.
  absl::flat_hash_set<std::string> absent;
};

// The probes of every file the compile read (`files`: source, includes, force includes, with
// the digests in `hashes`) resolved against `context`'s search list, and the shadowing candidates
// of `includes` that exist now (the compile just ran with them in place). Each place is asked of
// `memory` when one is given.
ProbesSeen look_at_places(std::span<const NormalizedPath> files,
                          const kestrum_depgraph::graph::CurrentHashes& hashes,
                          const kestrum_depgraph::context::CompileContext& context,
                          std::span<const NormalizedPath> includes, PlaceMemory* memory = nullptr);

// Each file a gcc- or clang-style line force-includes (`-include`, `-imacros`) put where the
// compiler finds it (`resolve_force_include`): the working directory first, then the search
// list. A name found nowhere keeps its place in the working directory (the compile fails).
// Call once the context's search list is complete.
void find_force_includes(kestrum_depgraph::context::CompileContext& context);

// The graph's pending shadow and probe check of a context, with the daemon's file system, held
// against the watches armed and the batches applied since `start` (read just before the look).
std::optional<kestrum_depgraph::graph::ShadowCheck>
verify_context_places(kestrum_depgraph::graph::DepGraph& graph,
                      const kestrum_hash::ContentHash& key,
                      kestrum_depgraph::graph::LookStart start);

} // namespace kestrum_daemon::toolchain
