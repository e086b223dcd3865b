/*
 * Looks for a reason not to keep a compile, in passes that go from cheap to costly. The first
 * gathers the directives of each file that has a digest, the second indexes the once-only files by
 * digest and size, and the last looks on disk for quoted includes that are missing from the list
 * but have the bytes of an indexed file. The first reason found is returned as text.
 */
#include "kestrum-daemon/toolchain/compared_files.hpp"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/includer_places.hpp"
#include "kestrum-daemon/toolchain/pch_source.hpp"
#include "kestrum-depgraph/source_text.hpp"
#include "kestrum-fscache/env.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

std::optional<std::string> compared_files(std::span<const NormalizedPath> files,
                                          const kestrum_depgraph::graph::CurrentHashes& hashes,
                                          const absl::flat_hash_set<std::string>* absent) {
  struct Read {
    const NormalizedPath* file;
    std::shared_ptr<const FileDirectives> directives;
  };
  std::vector<Read> read;
  // The `#pragma once` files by their bytes, and their sizes (a candidate of another size is
  // not read): the size of the bytes the directives were read from, which the digest fixes.
  absl::flat_hash_map<kestrum_hash::ContentHash, const NormalizedPath*> once;
  absl::flat_hash_set<std::uint64_t> once_sizes;
  struct Scanned {
    const NormalizedPath* file;
    const kestrum_hash::ContentHash* hashed;
    std::shared_ptr<const FileDirectives> directives;
  };
  std::vector<Scanned> scanned;
  // `#import` makes the header it names once-only; which one is not read, so with an `#import`
  // anywhere every file counts as a `#pragma once` file.
  bool imports = false;
  // This pass must finish before any file is indexed, because an `#import` in the last file makes
  // the first one count as once-only too.
  for (const NormalizedPath& f : files) {
    const auto hashed = hashes.find(f);
    if (hashed == hashes.end() || is_precompiled_header(f.path())) continue;
    auto directives = quoted_names().of(f.path(), hashed->second);
    if (!directives) continue;
    if (directives->pragmas.dependency)
      return fmt::format("{} compares file dates (#pragma GCC dependency)", f.path());
    imports = imports || directives->pragmas.imports;
    scanned.push_back({&f, &hashed->second, std::move(directives)});
  }
  for (Scanned& s : scanned) {
    const NormalizedPath& f = *s.file;
    const auto* hashed = s.hashed;
    auto directives = std::move(s.directives);
    if (directives->pragmas.once || imports) {
      const auto [at, fresh] = once.try_emplace(*hashed, &f);
      // The same path listed twice is no conflict; only two different paths with one digest are.
      if (!fresh && at->second->path() != f.path())
        return fmt::format("{} and {} are #pragma once files of equal bytes", at->second->path(),
                           f.path());
      once_sizes.insert(directives->size);
    }
    read.push_back({&f, std::move(directives)});
  }
  // With no once-only file there is nothing a header could be mistaken for, and the disk is left
  // alone.
  if (once.empty()) return std::nullopt;
  absl::flat_hash_set<std::string_view> taken;
  // Holds every listed file, also those passed over above for want of a digest or directives.
  for (const NormalizedPath& f : files) taken.insert(f.path());
  // Every file that was read is searched for names, not just the once-only ones, since any
  // includer can name the skipped copy.
  for (const Read& r : read) {
    const auto dir = kestrum_core::path_util::parent(r.file->path());
    if (!dir) continue;
    for (const std::string& name : r.directives->quoted) {
      if (name.empty()) continue;
      const NormalizedPath place(name.front() == '/' ? name
                                                     : kestrum_core::path_util::join(*dir, name));
      if (taken.contains(place.path()) || (absent && absent->contains(place.path()))) continue;
      const auto st = kestrum_fscache::stat_path(place.path());
      // A file whose size matches no once-only file cannot have equal bytes, so most candidates
      // cost a stat and no read.
      if (!st || !S_ISREG(st->mode) || !once_sizes.contains(st->stamp.size)) continue;
      const auto bytes = kestrum_depgraph::source_text::read_whole_file(place.path());
      if (!bytes) continue;
      // Say /p/a/x.h is once-only with 120 bytes and /p/b/m.c includes "x.h". If /p/b/x.h is not
      // listed but exists with 120 bytes, it is read and hashed, and an equal digest gives the
      // reason.
      if (const auto same = once.find(kestrum_hash::hash_bytes(*bytes)); same != once.end())
        return fmt::format("{} has the bytes of the #pragma once file {}, which the compiler may "
                           "have taken it for",
                           place.path(), same->second->path());
    }
  }
  return std::nullopt;
}

} // namespace kestrum_daemon::toolchain
