/*
 * Claims a uniquely named directory at construction, resolves and writes files below it, and
 * deletes the tree at destruction.
 */
#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "testing/files.hpp"

namespace kestrum_testing {

TempDir::TempDir(std::string_view stem) {
  // mkdtemp replaces the X's in place, so the string then holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // With an error_code a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative) const {
  return (path_ / relative).string();
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  auto p = file(relative);
  write_file(p, content);
  return p;
}

} // namespace kestrum_testing
