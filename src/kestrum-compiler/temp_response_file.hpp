// A response file written for one tool run: the run passes "@file" as its only argument, and the
// file is removed when the value is dropped. For command lines too long to pass directly.
// Thread-safety: writing is safe from any number of threads at once (every file gets a fresh
// name); one value belongs to one thread at a time.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "platform/io_error.hpp"

namespace kestrum_compiler::response_file {

class TempResponseFile {
public:
  // Writes `args` to a new file of a fresh name in the directory `dir`, readable by this user
  // only. Each argument stands in double quotes on a line of its own, with every backslash and
  // double quote escaped by a backslash, so that the C and C++ drivers reading "@file" (and
  // `parse_response_file_content`) give back exactly `args`. Fails, leaving no file behind, when
  // the file cannot be made or written, when an argument holds a NUL byte (no response file
  // can carry one), or when an argument is empty (clang's reader drops it).
  static std::expected<TempResponseFile, platform::IoError> write(std::span<const std::string> args,
                                                                  const std::string& dir);

  TempResponseFile(TempResponseFile&& other) noexcept;
  TempResponseFile& operator=(TempResponseFile&& other) noexcept;
  TempResponseFile(const TempResponseFile&) = delete;
  TempResponseFile& operator=(const TempResponseFile&) = delete;
  // Removes the file; a failure to remove it is ignored.
  ~TempResponseFile();

  // The file holding the arguments.
  const std::string& path() const { return path_; }
  // The argument that names the file to the tool: "@" followed by the path.
  std::string at_arg() const { return "@" + path_; }

private:
  explicit TempResponseFile(std::string path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::string path_; // empty once moved from
};

// The text `TempResponseFile::write` puts in the file for `args` (NUL bytes are not checked here).
std::string response_file_text(std::span<const std::string> args);

} // namespace kestrum_compiler::response_file
