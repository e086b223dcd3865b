#include "kestrum-daemon/toolchain/link_scripts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "kestrum-compiler/linker_script.hpp"
#include "kestrum-core/path_util.hpp"

namespace kestrum_daemon::toolchain {

namespace {

// Scripts are small; a larger file is no script the linker would read as one.
constexpr std::size_t kScriptBytes = 1 << 20;
constexpr int kIncludeDepth = 16;

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '(' ||
         c == ')' || c == ',' || c == ';' || c == '{' || c == '}';
}

// Words and the punctuation "(" and ")", comments dropped, quoted names kept whole.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '"') {
      const auto end = text.find('"', i + 1);
      const auto stop = end == std::string_view::npos ? text.size() : end;
      out.emplace_back(text.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++i;
    } else if (is_separator(c)) {
      ++i;
    } else {
      const std::size_t from = i;
      while (i < text.size() && !is_separator(text[i]) && text[i] != '"' &&
             text.substr(i, 2) != "/*")
        ++i;
      out.emplace_back(text.substr(from, i - from));
    }
  }
  return out;
}

// The text of a file that may be a script; none for an object or an archive, which are only
// read as far as their magic bytes.
std::optional<std::string> script_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(8, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (kestrum_compiler::linker_script::is_binary_input(data)) return std::nullopt;
  std::string rest(kScriptBytes - data.size(), '\0');
  in.read(rest.data(), static_cast<std::streamsize>(rest.size()));
  rest.resize(static_cast<std::size_t>(in.gcount()));
  return data + rest;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names a script brings in; the "-lNAME" operands (NAME) go to `libraries` when given.
std::vector<std::string> script_names(std::string_view script,
                                      std::vector<std::string>* libraries) {
  const std::vector<std::string> words = tokens(script);
  std::vector<std::string> names;
  int depth = 0; // inside INPUT/GROUP/AS_NEEDED parentheses
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (depth == 0 && w == "INCLUDE" && i + 1 < words.size()) {
      names.push_back(words[++i]);
    } else if ((w == "INPUT" || w == "GROUP" || w == "AS_NEEDED") && i + 1 < words.size() &&
               words[i + 1] == "(") {
      ++depth;
      ++i;
    } else if (depth > 0 && w == ")") {
      --depth;
    } else if (depth > 0 && w.starts_with("-l")) {
      if (libraries) libraries->push_back(w.substr(2));
    } else if (depth > 0 && w != "(") {
      names.push_back(w);
    }
  }
  return names;
}

// Whether the file a "-lNAME" operand resolves to can be among `files`, as the library
// resolution puts it after a script standing in for a library.
bool library_among(const std::string& name, const std::set<std::string>& files) {
  const auto is_named = [&](const std::string& path) {
    const auto file = kestrum_core::path_util::file_name(path).value_or("");
    if (name.starts_with(':')) return file == name.substr(1);
    return file == "lib" + name + ".so" || file == "lib" + name + ".a";
  };
  return std::any_of(files.begin(), files.end(), is_named);
}

} // namespace

std::vector<std::string> script_file_names(std::string_view script) {
  return script_names(script, nullptr);
}

std::expected<std::vector<std::string>, std::string>
script_named_files(std::span<const kestrum_core::NormalizedPath> inputs,
                   std::span<const std::string> library_dirs, const std::string& cwd) {
  using kestrum_core::path_util::join;
  std::set<std::string> seen;
  for (const auto& input : inputs) seen.insert(join(cwd, input.path()));
  std::vector<std::string> found;

  // The working directory, the "-L" directories, then the script's own directory (where the
  // library scripts of the system name their files).
  auto locate = [&](const std::string& name,
                    const std::string& script) -> std::optional<std::string> {
    if (name.starts_with('/')) return is_regular(name) ? std::optional(name) : std::nullopt;
    if (auto here = join(cwd, name); is_regular(here)) return here;
    for (const std::string& dir : library_dirs)
      if (auto there = join(join(cwd, dir), name); is_regular(there)) return there;
    if (auto parent = kestrum_core::path_util::parent(script))
      if (auto beside = join(std::string(*parent), name); is_regular(beside)) return beside;
    return std::nullopt;
  };
  // Reads one file as a script when it is one; fails on the first name found nowhere.
  std::function<std::expected<void, std::string>(const std::string&, int)> scan =
      [&](const std::string& path, int depth) -> std::expected<void, std::string> {
    const auto head = script_text(path);
    if (!head) return {};
    if (depth > kIncludeDepth)
      return std::unexpected(fmt::format("scripts nest too deep: {}", path));
    // A library the script names is found by the library resolution only for a script that
    // stands in for a library; one named on the line (or by "-T") is not followed here.
    std::vector<std::string> libraries;
    const std::vector<std::string> names = script_names(*head, &libraries);
    for (const std::string& library : libraries)
      if (!library_among(library, seen))
        return std::unexpected(fmt::format("{} names -l{}, which is not followed", path, library));
    for (const std::string& name : names) {
      auto file = locate(name, path);
      if (!file) return std::unexpected(fmt::format("{} names {}, found nowhere", path, name));
      const std::string normal = kestrum_core::NormalizedPath(*file).path();
      if (!seen.insert(normal).second) continue;
      found.push_back(normal);
      if (auto deeper = scan(normal, depth + 1); !deeper) return deeper;
    }
    return {};
  };
  for (const auto& input : inputs)
    if (auto done = scan(join(cwd, input.path()), 0); !done) return std::unexpected(done.error());
  return found;
}

} // namespace kestrum_daemon::toolchain
