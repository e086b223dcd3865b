// What a shared library's dynamic section asks of the linker that links against it: the
// libraries it needs (DT_NEEDED), which the linker looks for and reads to check the symbols they
// must define, and the run-time search path it looks in (DT_RUNPATH, else DT_RPATH). Read from
// the program headers, so only the head and the dynamic segment of a file are read. Pure
// functions over an open file; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrum_compiler::elf_dynamic {

struct Dynamic {
  std::vector<std::string> needed;
  std::vector<std::string> search_path; // as written, "$ORIGIN" unexpanded
};

// The dynamic entries of the ELF shared object at `path` (32 or 64 bits, either byte order);
// none when it cannot be read or is no shared object with a dynamic segment.
std::optional<Dynamic> read_dynamic(const std::string& path);

} // namespace kestrum_compiler::elf_dynamic
