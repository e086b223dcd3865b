#include "platform/inotify_watches.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace platform {
namespace {

// A guard only needs to see the next directory on the way to a lost one appear, and to know
// when it goes away itself.
constexpr std::uint32_t kGuardMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A directory that keeps being replaced while we re-arm it is retried this often per call; the
// next appearance event tries again.
constexpr int kRearmAttempts = 8;

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The path one component below `ancestor` on the way to `path`.
std::string next_below(const std::string& ancestor, const std::string& path) {
  std::size_t start = ancestor == "/" ? 1 : ancestor.size() + 1;
  auto slash = path.find('/', start);
  return slash == std::string::npos ? path : path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string proc_limit(const char* name) {
  std::ifstream in(std::string("/proc/sys/fs/inotify/") + name);
  std::string value;
  if (!(in >> value)) return "unknown";
  return value;
}

FileEvent rescan_event() {
  FileEvent e;
  e.flag = FileEventFlag::Rescan;
  return e;
}

// The entries of a directory that was just armed again, as created: whatever happened to them
// while it was not watched is unknown.
void report_entries(const std::string& root, std::vector<FileNotification>& out) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    out.push_back(rescan_event());
    return;
  }
  FileEvent created;
  created.kind = FileEventKind::Create;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    created.paths.push_back(EventPath{root, std::string(name)});
  }
  ::closedir(dir);
  std::sort(created.paths.begin(), created.paths.end(),
            [](const EventPath& a, const EventPath& b) { return a.name < b.name; });
  if (!created.paths.empty()) out.push_back(std::move(created));
}

void push_error(std::vector<FileNotification>& out, const std::string& root, const IoError& e) {
  out.push_back(
      std::unexpected(FileEventError{fmt::format("cannot watch {} again: {}", root, e.message())}));
}

} // namespace

std::uint32_t inotify_root_mask() {
  return IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
         IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
}

IoError inotify_init_error(int err) {
  if (err == EMFILE)
    return IoError::other(fmt::format(
        "{}: the limit of inotify instances per user (fs.inotify.max_user_instances = {}) or of "
        "open files per process was reached",
        IoError::from_errno(err).message(), proc_limit("max_user_instances")));
  if (err == ENFILE)
    return IoError::other(fmt::format("{}: the system-wide limit of open files was reached",
                                      IoError::from_errno(err).message()));
  return IoError::from_errno(err);
}

IoError inotify_watch_error(int err) {
  if (err == ENOSPC)
    return IoError::other(
        fmt::format("{}: the limit of inotify watches per user (fs.inotify.max_user_watches = {}) "
                    "was reached",
                    IoError::from_errno(err).message(), proc_limit("max_user_watches")));
  return IoError::from_errno(err);
}

const InotifyWatch* InotifyWatches::find(int wd) const {
  auto it = by_wd_.find(wd);
  return it == by_wd_.end() ? nullptr : &it->second;
}

void InotifyWatches::set_armed(const std::string& root, int wd) {
  root_wd_[root] = wd;
  armed_->insert(root);
}

void InotifyWatches::set_disarmed(const std::string& root) {
  root_wd_.erase(root);
  armed_->erase(root);
}

void InotifyWatches::attach_root(int wd, const std::string& root) {
  auto& roots = by_wd_[wd].roots;
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  set_armed(root, wd);
}

void InotifyWatches::release_if_unused(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end() || !it->second.roots.empty() || !it->second.guards.empty()) return;
  by_wd_.erase(it);
  // The kernel answers with IN_IGNORED for this id, which then finds nothing in the table.
  ::inotify_rm_watch(fd_, wd);
}

void InotifyWatches::drop_guard(const std::string& root) {
  std::vector<int> emptied;
  for (auto& [wd, watch] : by_wd_) {
    auto& g = watch.guards;
    auto it = std::find(g.begin(), g.end(), root);
    if (it == g.end()) continue;
    g.erase(it);
    emptied.push_back(wd);
  }
  for (int wd : emptied) release_if_unused(wd);
}

std::expected<void, IoError> InotifyWatches::add_root(const std::string& root,
                                                      std::vector<FileNotification>& out) {
  if (root_wd_.contains(root)) return {};
  int wd = ::inotify_add_watch(fd_, root.c_str(), inotify_root_mask());
  if (wd < 0) return std::unexpected(inotify_watch_error(errno));
  attach_root(wd, root);
  if (lost_.erase(root) != 0) {
    drop_guard(root);
    report_entries(root, out);
  }
  return {};
}

void InotifyWatches::rearm(const std::string& root, std::vector<FileNotification>& out) {
  if (root_wd_.contains(root)) {
    lost_.erase(root);
    return;
  }
  lost_.insert(root);
  drop_guard(root);
  for (int attempt = 0; attempt < kRearmAttempts; ++attempt) {
    int wd = ::inotify_add_watch(fd_, root.c_str(), inotify_root_mask());
    if (wd >= 0) {
      attach_root(wd, root);
      lost_.erase(root);
      report_entries(root, out);
      return;
    }
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return push_error(out, root, inotify_watch_error(err));

    // Guard the nearest ancestor that exists; it tells when the next directory down reappears.
    std::string at = parent_of(root);
    int guard = -1;
    for (;;) {
      guard = ::inotify_add_watch(fd_, at.c_str(), kGuardMask | IN_MASK_ADD);
      if (guard >= 0) break;
      err = errno;
      if ((err != ENOENT && err != ENOTDIR) || at == "/")
        return push_error(out, root, inotify_watch_error(err));
      at = parent_of(at);
    }
    by_wd_[guard].guards.push_back(root);
    // The next directory may have appeared before the guard was armed: then its event is not
    // coming, so go down now.
    if (!is_directory(next_below(at, root))) return;
    drop_guard(root);
  }
  push_error(out, root, IoError::other("the directory keeps being replaced"));
}

void InotifyWatches::lose(int wd, Dropped dropped, std::vector<FileNotification>& out) {
  auto node = by_wd_.extract(wd);
  if (node.empty()) return;
  if (dropped == Dropped::StillArmed) ::inotify_rm_watch(fd_, wd);
  const InotifyWatch& watch = node.mapped();
  for (const auto& root : watch.roots) {
    set_disarmed(root);
    lost_.insert(root);
  }
  for (const auto& root : watch.roots) rearm(root, out);
  for (const auto& root : watch.guards) rearm(root, out);
}

void InotifyWatches::revalidate(std::vector<FileNotification>& out) {
  std::vector<std::pair<std::string, int>> armed(root_wd_.begin(), root_wd_.end());
  for (const auto& [root, wd] : armed) {
    // Adding a watch the directory already has returns its id and changes nothing.
    int now = ::inotify_add_watch(fd_, root.c_str(), inotify_root_mask());
    if (now == wd) continue;
    auto& roots = by_wd_[wd].roots;
    roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
    set_disarmed(root);
    if (now >= 0) {
      attach_root(now, root); // the rescan already covers whatever happened to its entries
    } else {
      lost_.insert(root);
    }
    release_if_unused(wd);
  }
  std::vector<std::string> lost(lost_.begin(), lost_.end());
  for (const auto& root : lost) rearm(root, out);
}

void InotifyWatches::on_directory_appeared(int wd, std::vector<FileNotification>& out) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end() || it->second.guards.empty()) return;
  std::vector<std::string> guards = std::move(it->second.guards);
  it->second.guards.clear();
  for (const auto& root : guards) rearm(root, out);
  release_if_unused(wd);
}

} // namespace platform
