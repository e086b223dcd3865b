/*
 * Moves whole files in binary mode, so bytes pass through unchanged; writing to a bare name such
 * as "a.txt", which has no parent path, skips the directory creation.
 */
#include "testing/files.hpp"

#include <fstream>
#include <sstream>

namespace kestrum_testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

} // namespace kestrum_testing
