/*
 * Computes the cache paths from a root and removes depfile directories whose owning process has
 * ended. The clean-up reads the process id from each entry's name and asks the platform whether
 * that process is alive. No state is kept between calls, and file system failures are handled
 * through error codes.
 */
#include "kestrum-core/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/process_alive.hpp"
#include "platform/utf8.hpp"

namespace kestrum_core::config {

namespace {

constexpr std::string_view kTarget = "kestrum_core::config";

// Text that is not valid UTF-8 counts as unset, but an empty value is returned as it is. An empty
// HOME therefore still keeps USERPROFILE from being consulted.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Codes that carry an errno value get the platform's wording, such as "Permission denied (os error
// 13)"; other categories keep their own text.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return platform::IoError::from_errno(ec.value()).message();
  return ec.message();
}

} // namespace

NormalizedPath default_cache_dir() {
  std::optional<std::string> home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  return NormalizedPath(home.value_or(".")).join(".kestrum");
}

NormalizedPath index_path(const NormalizedPath& root) {
  return root.join("index.vora");
}
NormalizedPath artifacts_dir(const NormalizedPath& root) {
  return root.join("artifacts");
}
NormalizedPath crash_dump_dir(const NormalizedPath& root) {
  return root.join("crashes");
}
NormalizedPath log_dir(const NormalizedPath& root) {
  return root.join("logs");
}
NormalizedPath tmp_dir(const NormalizedPath& root) {
  return root.join("tmp");
}
NormalizedPath depfile_dir(const NormalizedPath& root) {
  return tmp_dir(root).join("depfiles");
}
NormalizedPath depgraph_dir(const NormalizedPath& root) {
  return root.join("depgraph");
}

std::optional<std::uint32_t> depfile_dir_pid(std::string_view name) {
  // Without a "-" the whole name is taken. "-5" leaves nothing before the dash and is rejected
  // below as empty.
  std::string_view digits = name.substr(0, name.find('-'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is at most 4294967295 before the next multiplication
    // and cannot overflow 64 bits however long the name is.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t cleanup_stale_depfile_dirs(const NormalizedPath& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir.fs_path(), ec);
  // A directory that is missing or cannot be opened counts as nothing to clean, without a log
  // line.
  if (ec) return 0;
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway ends the loop, and the entries removed so far are still counted.
    if (ec) break;
    const fs::path path = it->path();
    std::error_code stat_ec;
    if (!fs::is_directory(path, stat_ec)) continue; // follows links: a link to a directory counts
    const std::string name = path.filename().native();
    if (!platform::is_valid_utf8(name)) continue;
    const auto pid = depfile_dir_pid(name);
    // A number that now belongs to another running process also counts as alive, so that directory
    // stays.
    if (!pid || platform::is_process_alive(*pid)) continue;

    // remove_all deletes a symbolic link itself and never descends through one.
    std::error_code rm_ec;
    fs::remove_all(path, rm_ec);
    // The log gets text with ill-formed bytes replaced: the name was checked above, but the path
    // leading to it was not.
    const std::string shown = platform::utf8_lossy(path.native());
    if (rm_ec) {
      platform::log::warn(kTarget,
                          fmt::format("failed to remove stale depfile dir: {}", error_text(rm_ec)),
                          {{"path", shown}});
      continue;
    }
    ++removed;
    platform::log::info(kTarget, "removed stale depfile dir", {{"path", shown}});
  }
  return removed;
}

} // namespace kestrum_core::config
