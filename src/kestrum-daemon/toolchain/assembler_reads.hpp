// The files the assembler reads for a compile (`.incbin` data, `.include`d text), which no
// compiler dependency list names. They are learned from what the assembler itself is handed, so
// that no spelling of the directive in the C text (string concatenation, macros) hides one and no
// C text that merely looks like one (a member `includes_`, a comment) counts:
// - gcc runs GNU as, which writes the files it read to a dependency file when asked (`--MD`);
//   the daemon asks through the driver (`-Wa,--MD,FILE`).
// - Clang's integrated assembler reports nothing. For a unit that may hand the assembler text
//   of its own (an assembly source, or a user file naming an `asm` statement) the daemon asks the
//   driver for that text (`-S -fno-integrated-as`, which keeps the statements as written) and
//   reads its directives; so are the files those directives include.
// - MSVC-style drivers: a user file naming a directive anywhere keeps the result from being kept.
// Thread-safety: the free functions are pure or touch only the files named; `AsmStatements` and
// the GNU-as answer table lock themselves.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

// A `.incbin` (data) or `.include` (more assembler text) statement and the file it names.
struct FileDirective {
  bool include = false;
  std::string operand;
  friend bool operator==(const FileDirective&, const FileDirective&) = default;
};

// The file directives of assembler text, in order: statements end at a newline or ';', '#'
// starts a comment to the end of the line, C comments count as blanks, labels ("name:") may come
// first, directive names ignore letter case (as both assemblers read them), an operand is a
// string literal (escapes decoded) or a bare word.
std::vector<FileDirective> file_directives(std::string_view text);

// Whether C-family text names an asm statement: `asm`, `__asm` or `__asm__` as a whole word
// (comments and strings count too: a false "names" only costs a look at the assembler text).
bool names_asm_statement(std::string_view text);

// Whether the text names a directive that reads a file anywhere (the MSVC-style rule).
bool names_file_directive(std::string_view text);

// The files GNU as's dependency file (`--MD`) says it read besides its input: GNU as lists the
// files it opened latest first, so its input (a temporary of the driver, a kept `-save-temps`
// file, the source) comes last unless it read standard input (`-pipe`). Every other listed file
// that exists (a `.file` name may not), relative ones taken from `cwd`, without `source`. None
// when the text is no dependency list.
enum class AssemblerInput { Listed, Piped };
std::optional<std::vector<NormalizedPath>> gnu_as_dependencies(std::string_view text,
                                                               const NormalizedPath& source,
                                                               std::string_view cwd,
                                                               AssemblerInput input);

// Whether the line hands dependency options to the assembler already (`-Wa,--MD`, `-Wa,-MD`,
// `-Xassembler --MD`): the daemon's own would take their place.
bool line_asks_assembler_deps(std::span<const std::string> args);

// Whether the line gives the assembler include directories (`-Wa,-Idir`, `-Xassembler -I`): a
// file it found along one may be shadowed by one appearing in the working directory or an
// earlier directory, which its dependency list cannot show.
bool line_gives_assembler_include_dirs(std::span<const std::string> args);

// The line that asks a Clang driver for the assembler text of the compile `args` (without the
// program): the output, dependency and stop-phase options taken out, then "-S
// -fno-integrated-as -o OUT". None when the line makes intermediate text of another kind
// (LLVM IR) or saves temporaries.
std::optional<std::vector<std::string>> clang_assembly_line(std::span<const std::string> args,
                                                            const std::string& out);

// The files `text` has the assembler read, with those the `.include`d ones name in turn: each a
// path as written joined to `cwd`. None (with the reason) when one cannot be found there (the
// assembler may have found it along an include directory) or cannot be read.
struct AssemblerFiles {
  std::vector<NormalizedPath> files;
  std::optional<std::string> unknown; // why the files read cannot be told
};
AssemblerFiles files_read_by(std::string_view text, std::string_view cwd);

// Whether the assembler at `path` with content `hash` is GNU as (`--version` names it); asked
// once per content.
bool is_gnu_assembler(const std::string& path, const kestrum_hash::ContentHash& hash);

// Whether a file names an asm statement, kept by the digest of its bytes as `HeaderProbes` keeps
// its answers: a known digest asks no read. An unreadable file counts as naming one.
class AsmStatements {
public:
  static constexpr std::size_t kCapacity = 1u << 16;
  bool names(const std::string& path, const kestrum_hash::ContentHash* hashed);

private:
  std::mutex mutex_;
  std::unordered_map<kestrum_hash::ContentHash, bool> known_;
};

AsmStatements& asm_statements();

// Whether the source is assembler text (by its suffix, or a "-x assembler..." before it).
bool assembly_source(const NormalizedPath& source, std::span<const std::string> args);

// Whether a compile may hand the assembler text of its own: its source is assembler text, or one
// of `files` outside `system_dirs` (the source and the headers it read) names an asm statement
// (MSVC style: names a file directive). Asked by the digests the change journal holds from
// `since`.
enum class DirectiveRule { AsmStatement, DirectiveName };
bool may_hand_assembler_text(kestrum_fscache::CacheSystem& cache, const NormalizedPath& source,
                             std::span<const NormalizedPath> files,
                             std::span<const NormalizedPath> system_dirs,
                             std::span<const std::string> args, std::uint64_t since,
                             DirectiveRule rule);

} // namespace kestrum_daemon::toolchain
