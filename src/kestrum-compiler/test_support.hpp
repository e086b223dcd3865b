// Helpers of the component's tests: command lines from text, temporary directories and files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler::testing {

// Splits a command line at single spaces; no quoting (tables use words without spaces).
inline std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < line.size()) {
    auto space = line.find(' ', from);
    if (space == std::string_view::npos) space = line.size();
    if (space > from) out.emplace_back(line.substr(from, space - from));
    from = space + 1;
  }
  return out;
}

inline std::vector<std::string> paths_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.path());
  return out;
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kestrum-compiler-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& relative, std::string_view content = "") const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

private:
  std::filesystem::path path_;
};

} // namespace kestrum_compiler::testing
