// Whole-file reads and writes for tests, and a scoped file-mode mask. Test and benchmark binaries
// only; the file functions are safe from any thread (each call works on its own file), the mask
// is the process's.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum_testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with `content`, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);

// Sets the process's file-mode mask for its lifetime.
class UmaskScope {
public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

private:
  mode_t old_;
};

} // namespace kestrum_testing
