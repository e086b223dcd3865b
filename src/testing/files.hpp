// Whole-file reads and writes for tests. Test and benchmark binaries only; safe from any thread
// (each call works on its own file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum_testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with `content`, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);

} // namespace kestrum_testing
