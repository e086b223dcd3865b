#include "kestrum-core/path_util.hpp"

namespace kestrum_core::path_util {
namespace {

// Drops trailing separators (keeping a lone root) and "." components that are not the first
// component, so the last segment of the result is the path's final component.
std::string_view trim_back(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos || p.substr(slash + 1) != ".") return p;
    p = p.substr(0, slash + 1);
  }
}

struct Last {
  std::string_view rest;    // the trimmed path
  std::string_view segment; // its final component; empty for "" and the root
};

Last last_component(std::string_view path) {
  const std::string_view rest = trim_back(path);
  if (rest == "/") return {rest, {}};
  const auto slash = rest.rfind('/');
  return {rest, slash == std::string_view::npos ? rest : rest.substr(slash + 1)};
}

struct Split {
  std::string_view stem;
  std::optional<std::string_view> ext;
};

Split split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  const std::string_view seg = last_component(path).segment;
  if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
  return seg;
}

std::optional<std::string_view> extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).ext;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).stem;
}

std::optional<std::string_view> parent(std::string_view path) {
  const Last last = last_component(path);
  if (last.segment.empty()) return std::nullopt;
  std::string_view before = last.rest.substr(0, last.rest.size() - last.segment.size());
  if (before.empty()) return before;
  return trim_back(before);
}

std::string with_extension(std::string_view path, std::string_view ext) {
  const auto stem = file_stem(path);
  if (!stem) return std::string(path);
  // The stem is a view into `path`; everything after it (old extension, trailing "/" or ".")
  // goes.
  std::string out(
      path.substr(0, static_cast<std::size_t>(stem->data() - path.data()) + stem->size()));
  if (!ext.empty()) {
    out.push_back('.');
    out.append(ext);
  }
  return out;
}

std::string join(std::string_view base, std::string_view component) {
  if (!component.empty() && component.front() == '/') return std::string(component);
  std::string out;
  out.reserve(base.size() + 1 + component.size());
  out.append(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

} // namespace kestrum_core::path_util
