/*
 * Works out, for headers of a compile, which files their quoted includes would have matched beside
 * the header itself, and whether each exists now. `add_includer_places` gets a header's quoted
 * names from the process-wide table, joins them to the header's directory and appends the results
 * to the caller's `ProbesSeen`. The table answers a known digest without touching the disk; on a
 * miss it reads the file and scans its text, with `#import` lines rewritten as includes.
 */
#include "kestrum-daemon/toolchain/includer_places.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/pch_source.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "kestrum-depgraph/source_text.hpp"

namespace kestrum_daemon::toolchain {
namespace {

// The `#import` lines of `text`, each written as the `#include` of the same operand.
std::string imports_as_includes(std::string_view text) {
  std::string out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    // On a last line without a newline `end` is the text's size, so `from` passes it and the loop
    // ends.
    from = end + 1;
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] != '#') continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string_view::npos || line.substr(at, 6) != "import") continue;
    // Only the operand part is copied: `  # import "x.h"` becomes `#include "x.h"`.
    out.append("#include").append(line.substr(at + 6)).push_back('\n');
  }
  return out;
}

} // namespace

std::shared_ptr<const FileDirectives> QuotedNames::of(const std::string& path,
                                                      const kestrum_hash::ContentHash& hashed) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(hashed); it != known_.end()) return it->second;
  }
  // Read without the lock, so a slow disk holds up no other lookup. Two threads may then scan the
  // same contents; the later insert replaces an equal entry, and the shared pointer keeps the
  // earlier one alive for its caller.
  const auto bytes = kestrum_depgraph::source_text::read_whole_file(path);
  if (!bytes) return nullptr;
  FileDirectives found;
  found.pragmas = kestrum_depgraph::pragmas::scan_pragmas(*bytes);
  // `#import "x.h"` looks for its header as `#include "x.h"` does.
  const std::string imports = found.pragmas.imports ? imports_as_includes(*bytes) : std::string();
  for (const std::string_view text : {std::string_view(*bytes), std::string_view(imports)})
    for (auto& d : kestrum_depgraph::scanner::scan_includes_str(text))
      if (d.kind == kestrum_depgraph::scanner::IncludeKind::Quoted &&
          std::find(found.quoted.begin(), found.quoted.end(), d.name) == found.quoted.end())
        found.quoted.push_back(std::move(d.name));
  found.size = bytes->size();
  auto kept = std::make_shared<const FileDirectives>(std::move(found));
  // Kept under the digest of the bytes read, which may be newer than the one asked for.
  const kestrum_hash::ContentHash read = kestrum_hash::hash_bytes(*bytes);
  std::lock_guard lock(mutex_);
  // A full table is emptied whole; results already handed out stay valid through their shared
  // pointers.
  if (known_.size() >= kCapacity) known_.clear();
  known_.insert_or_assign(read, kept);
  return kept;
}

QuotedNames& quoted_names() {
  static QuotedNames table;
  return table;
}

void add_includer_places(ProbesSeen& seen, std::span<const NormalizedPath> headers,
                         const kestrum_depgraph::graph::CurrentHashes& hashes,
                         PlaceMemory* memory) {
  PlaceLookups lookups(memory);
  absl::flat_hash_set<std::string_view> taken;
  for (const NormalizedPath& h : headers) taken.insert(h.path());
  auto& records = seen.observed.probes;
  auto& dirs = seen.observed.probe_dirs;
  for (const NormalizedPath& header : headers) {
    const auto hashed = hashes.find(header);
    if (hashed == hashes.end() || is_precompiled_header(header.path())) continue;
    const auto directives = quoted_names().of(header.path(), hashed->second);
    const auto dir = kestrum_core::path_util::parent(header.path());
    if (!directives || !dir) continue;
    for (const std::string& name : directives->quoted) {
      if (name.empty() || name.front() == '/') continue; // an absolute name is looked for as is
      NormalizedPath place(kestrum_core::path_util::join(*dir, name));
      // With "/a/x.h" quoting "y.h" the place is "/a/y.h": skipped when that is itself one of
      // `headers`, recorded otherwise.
      if (taken.contains(place.path())) continue;
      kestrum_depgraph::has_include::ProbeRecord r{place, lookups.file_exists(place.path())};
      // Done before the duplicate check, so an absent place enters `seen.absent` even when an
      // equal record is already there.
      if (!r.existed) seen.absent.insert(place.path());
      if (std::find(records.begin(), records.end(), r) != records.end()) continue;
      NormalizedPath watch(lookups.nearest_existing_dir(place.path()));
      // `dirs` holds a directory once, while `places` gains one entry for each new record; `watch`
      // must be copied here before it is moved below.
      if (std::find(dirs.begin(), dirs.end(), watch) == dirs.end()) dirs.push_back(watch);
      seen.places.push_back({std::move(watch)});
      records.push_back(std::move(r));
    }
  }
}

} // namespace kestrum_daemon::toolchain
