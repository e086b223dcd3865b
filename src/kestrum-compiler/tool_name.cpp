#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {

std::string_view tool_file_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view tool_stem(std::string_view path, LeadingDot dot_file) {
  const std::string_view name = tool_file_name(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  if (dot == 0 && dot_file == LeadingDot::WholeName) return name;
  return name.substr(0, dot);
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  // The last component that is neither empty nor "."; a final ".." names no file.
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t begin = end;
    while (begin > 0 && path[begin - 1] != '/') --begin;
    const std::string_view part = path.substr(begin, end - begin);
    if (part.empty()) return std::nullopt;
    if (part == ".") {
      // "./x" keeps a leading "." only as the current directory, which names no file either.
      end = begin;
      continue;
    }
    if (part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

namespace {
// The split of a file name at its last "."; a name whose only "." leads has no extension.
struct NameSplit {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
NameSplit split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}
} // namespace

std::optional<std::string_view> path_stem(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).stem;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).extension;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  const auto name = path_file_name(path);
  if (!name) return std::string(path);
  // The file name is a view into `path`; everything after it (trailing "/" or "/.") is dropped.
  const std::size_t name_at = static_cast<std::size_t>(name->data() - path.data());
  const NameSplit split = split_name(*name);
  std::string out(path.substr(0, name_at));
  out.append(split.stem);
  if (!ext.empty()) {
    out.push_back('.');
    out.append(ext);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

} // namespace kestrum_compiler
