// The one temporary directory of the tests: a fresh directory under the system's temporary
// directory, named from a stem, removed with everything in it when the object goes. Test and
// benchmark binaries only. An object belongs to one thread; distinct objects are independent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum_testing {

class TempDir {
public:
  // Throws std::runtime_error when the directory cannot be made.
  explicit TempDir(std::string_view stem = "kestrum-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself, canonical (symbolic links resolved).
  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` below the directory, as text.
  std::string file(std::string_view relative) const;
  // Writes `content` to `relative`, creating its parents; returns the file's path.
  std::string write(std::string_view relative, std::string_view content = "") const;

private:
  std::filesystem::path path_;
};

} // namespace kestrum_testing
