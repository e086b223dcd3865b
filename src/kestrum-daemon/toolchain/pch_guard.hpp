// Which precompiled headers gcc may read in place of one of a unit's headers. gcc takes "X.gch"
// silently when it lies in a directory it searches for X, and its depfile then names neither X,
// nor the ".gch", nor the headers X includes: what the compile read is the ".gch" (or one file of
// a ".gch" directory), so the handler makes every one it may take an input, by its bytes, with
// the header it stands for. gcc takes a precompiled header only for a force include or an
// include of the primary source before its first token (never from inside a header), and never
// while it writes one, so those names are the only candidates.
// Thread-safety: pure over its arguments and the file system; any thread at once. Reads the
// source and stats up to two paths per candidate and search directory, unless a `GchMemory`
// vouches that no ".gch" lies at any of a name's places (then that name costs no stat).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-depgraph/context.hpp"

namespace kestrum_daemon::toolchain {

// What the guard may know without a stat. One instance serves one guard call.
class GchMemory {
public:
  virtual ~GchMemory() = default;
  // The sorted names ending in ".gch" that the directory holds (none when there is no such
  // directory), or nullptr when that is not known.
  virtual const std::vector<std::string>* gch_names(const std::string& dir) = 0;
};

// A ".gch" file or directory gcc may take, and where it finds the header the ".gch" stands for
// (none when no directory it searches holds the header).
struct PchUse {
  std::string gch;
  std::optional<std::string> header;
};

// Every ".gch" gcc could take for the context's force includes (searched from `cwd` on) or for
// the include directives that open its source, in the order it would try them; `memory` as for
// `gcc_precompiled_header`.
std::vector<PchUse> gcc_precompiled_headers(const kestrum_depgraph::context::CompileContext& c,
                                            std::string_view cwd, GchMemory* memory = nullptr);

// Clang's driver takes "X.pch", else "X.gch", for a force include X as X is written (a relative
// name from `cwd`, never searched for), and compiles with it in X's place: the first of those
// that exists for each force include, with the header it stands for. Stats two paths for each.
std::vector<PchUse> clang_precompiled_headers(const kestrum_depgraph::context::CompileContext& c,
                                              std::string_view cwd);
// Every path Clang's driver looks at so, whether or not a file is there: one appearing there
// later changes what the line reads.
std::vector<kestrum_core::NormalizedPath>
clang_pch_places(const kestrum_depgraph::context::CompileContext& c, std::string_view cwd);

// The files a use stands for: the ".gch" file, or every regular file of a ".gch" directory in
// name order; why not when the path went away, or a directory holds no file or cannot be listed.
std::expected<std::vector<kestrum_core::NormalizedPath>, std::string> pch_files(const PchUse& use);

// Makes every file of `uses` an input of the context (a force include, so its bytes are hashed
// and its path is in the key), with the header each stands for; why not, when one cannot be.
std::optional<std::string> key_precompiled_headers(kestrum_depgraph::context::CompileContext& c,
                                                   const std::vector<PchUse>& uses);

// The first ".gch" file or directory gcc could take for the context's force includes (searched
// from `cwd` on) or for the include directives that open its source; none when no such path
// exists. With `memory`, a name whose every ".gch" place it vouches absent is passed over
// without a stat (a name without a directory part at no cost at all when every search directory
// is known to hold no ".gch"); the others are searched as without it.
// An unreadable source yields none: the compile itself then fails.
std::optional<std::string>
gcc_precompiled_header(const kestrum_depgraph::context::CompileContext& c, std::string_view cwd,
                       GchMemory* memory = nullptr);

} // namespace kestrum_daemon::toolchain
