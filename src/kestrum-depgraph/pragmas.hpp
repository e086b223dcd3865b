// The pragmas of a C-family text that make a compile compare files: `#pragma once` (the
// compiler takes a later header for this one when it judges them one file: gcc when their bytes
// and modification times agree, Clang when they are the same file) and `#pragma GCC dependency`
// (which compares the dates of two files and warns). Found line by line in the text as written:
// a directive built by `_Pragma` or spread over a line splice is not seen. Pure functions over
// text, callable from any thread.
#pragma once

#include <string_view>

namespace kestrum_depgraph::pragmas {

struct FilePragmas {
  bool once = false;
  bool dependency = false;

  friend bool operator==(const FilePragmas&, const FilePragmas&) = default;
};

FilePragmas scan_pragmas(std::string_view text);

} // namespace kestrum_depgraph::pragmas
