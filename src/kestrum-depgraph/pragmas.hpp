// The pragmas of a C-family text that make a compile compare files: `#pragma once` (the
// compiler takes a later header for this one when it judges them one file: gcc when their bytes
// and modification times agree, Clang when they are the same file), `#import` (which makes the
// header it names once-only alike) and `#pragma GCC dependency` / `#pragma clang dependency`
// (which compare the dates of two files and warn). Read as the compiler's tokens see the text:
// line splices and comments between the words count for nothing. A pragma made by `_Pragma`
// (or by a macro around it) is not read: a file holding `_Pragma` and the word `once` or
// `dependency` counts as holding that pragma, as does the word `dependency` after `GCC` or
// `clang` anywhere. Pure functions over text, callable from any thread.
#pragma once

#include <string_view>

namespace kestrum_depgraph::pragmas {

struct FilePragmas {
  bool once = false;
  bool dependency = false;
  bool imports = false;

  friend bool operator==(const FilePragmas&, const FilePragmas&) = default;
};

FilePragmas scan_pragmas(std::string_view text);

} // namespace kestrum_depgraph::pragmas
