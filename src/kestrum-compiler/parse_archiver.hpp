// Archiver invocation analysis: recognises GNU ar, llvm-ar and the MSVC librarian by file name
// and reads an archive-creating command line into its archive, members and key arguments, or a
// reason why it cannot be cached. Purely textual. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/not_cacheable.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_compiler::parse_archiver {

enum class ArchiverFamily : std::uint8_t { GnuAr = 0, LlvmAr = 1, MsvcLib = 2 };

// Whether the result depends on the archive that exists before the run. GNU-dialect archivers
// add to or replace members of an existing archive and keep the rest, so the link handler must
// key such a run on the old archive's content when one exists.
enum class ExistingArchive { Replaced, Updated };

// Whether the archive records its members' real times and owners: zeroed (the "D" modifier, the
// librarian's "/BREPRO"), real ("U", or the librarian without "/BREPRO"), or as the archiver does
// when the line says neither (GNU ar may be built either way). Of "D" and "U" the last counts.
enum class MemberStamps { Zeroed, Real, ToolDefault };

// Whether a member already in the archive is replaced by the file of its name ("r"), or only by
// a file newer than the archive's copy ("u").
enum class Replace { Always, NewerOnly };

struct ArchiveInvocation {
  kestrum_core::NormalizedPath output;
  std::vector<kestrum_core::NormalizedPath> inputs; // members, in argument order
  std::vector<std::string> key_args;
  MemberStamps stamps = MemberStamps::ToolDefault;
  ArchiverFamily family = ArchiverFamily::GnuAr;
  ExistingArchive existing_archive = ExistingArchive::Replaced;
  Replace replace = Replace::Always;
  // Whether the archive gets a symbol index, whose header holds the time of the run under real
  // stamps: not when the last of "s" and "S" is "S".
  enum class SymbolIndex { Written, Omitted } index = SymbolIndex::Written;
  // Whether the archiver reads the members of the archives among `inputs`: llvm-ar's "L" adds
  // them, and a thin archive ("T", "--thin") takes those of a thin one.
  bool reads_archive_inputs = false;
};

// What the archiver takes from each member's file beside its bytes and name: nothing; its date,
// which "u" compares with the archive's copy; or its date, owner and mode, which real stamps
// record (as stat gives them, following symbolic links).
enum class StampsRead { None, Date, All };

// What the stamps of the archive's members are when the line says neither "D" nor "U", and
// whether the archiver compares dates for "u" only under real stamps (GNU ar) or under both.
struct ArchiverStampRules {
  bool zeroes_by_default = false;
  bool dates_only_when_real = false;
};
enum class ArchiveFile { Absent, Present };

// What the run of `inv` reads of its members' files beyond their bytes, with `existing` the
// archive it writes before the run.
StampsRead stamps_read(const ArchiveInvocation& inv, ArchiverStampRules rules,
                       ArchiveFile existing);

std::optional<ArchiverFamily> detect_archiver_family(std::string_view archiver);

// The invocation, or why it is not cacheable.
Cacheable<ArchiveInvocation> parse_archive_invocation(std::string_view archiver,
                                                      std::span<const std::string> args);

} // namespace kestrum_compiler::parse_archiver
