/*
 * Recognises a thin archive by its opening magic and lists its members' names, leaving the parsing
 * to `read_archive`.
 */
#include "kestrum-compiler/thin_archive.hpp"

#include "kestrum-compiler/ar_members.hpp"

namespace kestrum_compiler::thin_archive {

// The first eight bytes of a file are enough here.
bool is_thin_archive(std::string_view head) {
  return head.starts_with("!<thin>\n");
}

// An ordinary archive and an unreadable one both give nullopt.
std::optional<std::vector<std::string>> members(std::string_view bytes) {
  if (!is_thin_archive(bytes)) return std::nullopt;
  auto archive = ar_members::read_archive(bytes);
  if (!archive) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(archive->members.size());
  for (auto& m : archive->members) paths.push_back(std::move(m.name));
  return paths;
}

} // namespace kestrum_compiler::thin_archive
