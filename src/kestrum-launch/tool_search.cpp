#include "kestrum-launch/tool_search.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace kestrum_launch {

namespace {

ToolProblem problem(const std::string& name, int error) {
  const bool bare = name.find('/') == std::string::npos;
  if (error == ENOENT)
    return {127, "kestrum-launch: " + name +
                     (bare ? ": command not found\n" : ": No such file or directory\n")};
  return {126, "kestrum-launch: " + name + ": " + std::strerror(error) + "\n"};
}

// A file is there but cannot run (no execute permission, not a regular file).
constexpr int kNotRunnable = -1;

// 0 when `path` is an executable regular file, kNotRunnable, or why nothing runnable is there
// (the system's error, EISDIR for a directory).
int runnable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return kNotRunnable;
  return 0;
}

std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  char buf[256];
  const std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
  return n > 0 && n <= sizeof buf ? std::string(buf) : std::string("/bin:/usr/bin");
}

// Whether `path` is the file `self` (a real path), under whatever name.
bool is_self(const std::string& path, const std::string* self) {
  if (!self) return false;
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) && *self == buf;
}

std::expected<std::string, ToolProblem> search(const std::string& name, const std::string* self) {
  if (name.empty()) return std::unexpected(problem(name, ENOENT));
  if (name.find('/') != std::string::npos) {
    if (const int error = runnable(name))
      return std::unexpected(problem(name, error == kNotRunnable ? EACCES : error));
    return name;
  }
  // Each PATH entry in turn, an empty one standing for the working directory. A directory of
  // that name is passed over; the first file found that cannot run makes the search end in
  // "Permission denied" for that file, unless a later one runs.
  std::optional<std::string> refused;
  const std::string path = search_path();
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    const int found = runnable(candidate);
    if (found == 0 && !is_self(candidate, self)) return candidate;
    if (found == kNotRunnable && !refused) refused = std::move(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (refused) return std::unexpected(problem(*refused, EACCES));
  return std::unexpected(problem(name, ENOENT));
}

} // namespace

std::expected<std::string, ToolProblem> find_tool(const std::string& name) {
  return search(name, nullptr);
}

std::expected<std::string, ToolProblem> find_tool_other_than(const std::string& name,
                                                             const std::string& self) {
  return search(name, &self);
}

ToolProblem become_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return problem("", ENOENT);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  return problem(argv.front(), errno);
}

} // namespace kestrum_launch
