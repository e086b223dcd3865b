/*
 * Turns one stat call into a refusal or none; `path` goes through utf8_lossy for the message only,
 * and stat gets it unchanged.
 */
#include "kestrum-compiler/output_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace kestrum_compiler {

std::optional<NotCacheable> refuse_special_output(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return NotCacheable{fmt::format("output is not a regular file: {}", platform::utf8_lossy(path))};
}

} // namespace kestrum_compiler
