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
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DELETE | IN_ONLYDIR;

// An ancestor of a watched directory only needs to tell when it moves (taking the watched one
// along) or goes away, and when a directory below it that we watch is deleted or renamed over:
// a directory some process still holds open (its working directory, a descriptor) gets no
// record of its own deletion until the last holder lets go.
constexpr std::uint32_t kAncestorMask =
    IN_MOVE_SELF | IN_DELETE_SELF | IN_DELETE | IN_MOVED_TO | IN_ONLYDIR;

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

bool strictly_below(const std::string& path, const std::string& place) {
  if (place == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/';
}

void erase_value(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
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
  guard_ancestors(parent_of(root));
}

void InotifyWatches::add_ancestor(const std::string& path, int wd) {
  ancestor_wd_[path] = wd;
  auto& list = by_wd_[wd].ancestors;
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

void InotifyWatches::guard_ancestors(std::string at) {
  // Best effort: a directory we may not watch (no read access) is skipped; its move is still
  // noticed when a directory below it is watched again or the kernel queue overflows.
  for (; at != "/"; at = parent_of(at)) {
    if (ancestor_wd_.contains(at)) continue;
    int wd = ::inotify_add_watch(fd_, at.c_str(), kAncestorMask | IN_MASK_ADD);
    if (wd >= 0) add_ancestor(at, wd);
  }
}

void InotifyWatches::release_if_unused(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end() || !it->second.roots.empty() || !it->second.guards.empty() ||
      !it->second.ancestors.empty())
    return;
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
  if (auto it = root_wd_.find(root); it != root_wd_.end()) {
    const int wd = it->second;
    // Shallowest first: a replaced directory takes everything below it along.
    std::vector<std::string> above;
    for (std::string at = parent_of(root); at != "/"; at = parent_of(at)) above.push_back(at);
    for (auto at = above.rbegin(); at != above.rend(); ++at) {
      auto found = ancestor_wd_.find(*at);
      if (found != ancestor_wd_.end() &&
          replaced(*at, found->second, kAncestorMask | IN_MASK_ADD, Notice::Rescan, out))
        return {};
    }
    replaced(root, wd, inotify_root_mask(), Notice::Rescan, out);
    return {};
  }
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
    // The guard and the directories above it may move as well, taking it along.
    if (at != "/" && !ancestor_wd_.contains(at)) add_ancestor(at, guard);
    guard_ancestors(parent_of(at));
    // The next directory may have appeared before the guard was armed: then its event is not
    // coming, so go down now.
    if (!is_directory(next_below(at, root))) return;
    drop_guard(root);
  }
  push_error(out, root, IoError::other("the directory keeps being replaced"));
}

void InotifyWatches::detach_below(const std::vector<std::string>& places, Forgotten& f) {
  auto below = [&](const std::string& path) {
    return std::any_of(places.begin(), places.end(),
                       [&](const std::string& place) { return strictly_below(path, place); });
  };
  std::vector<int> touched;
  // Takes every path below `places` out of `table` and out of its watch's `list`.
  auto take_below = [&](auto& table, std::vector<std::string> InotifyWatch::*list) {
    std::vector<std::string> taken;
    for (auto it = table.begin(); it != table.end();) {
      if (!below(it->first)) {
        ++it;
        continue;
      }
      if (auto w = by_wd_.find(it->second); w != by_wd_.end())
        erase_value(w->second.*list, it->first);
      touched.push_back(it->second);
      taken.push_back(it->first);
      it = table.erase(it);
    }
    return taken;
  };
  for (auto& root : take_below(root_wd_, &InotifyWatch::roots)) {
    armed_->erase(root); // root_wd_ lost it above; keep its published mirror in step
    lost_.insert(std::move(root));
    f.moved = true;
  }
  take_below(ancestor_wd_, &InotifyWatch::ancestors);
  for (const auto& root : lost_)
    if (below(root)) f.rearm.push_back(root);
  for (int wd : touched) release_if_unused(wd);
}

InotifyWatches::Forgotten InotifyWatches::forget(int wd, Dropped dropped) {
  Forgotten f;
  auto node = by_wd_.extract(wd);
  if (node.empty()) return f;
  if (dropped == Dropped::StillArmed) ::inotify_rm_watch(fd_, wd);
  const InotifyWatch& watch = node.mapped();
  for (const auto& root : watch.roots) {
    set_disarmed(root);
    lost_.insert(root);
    f.rearm.push_back(root);
  }
  for (const auto& path : watch.ancestors)
    if (auto it = ancestor_wd_.find(path); it != ancestor_wd_.end() && it->second == wd)
      ancestor_wd_.erase(it);
  f.moved = dropped == Dropped::StillArmed && !watch.roots.empty();
  // Whatever is watched below this directory went with it, though its own watches saw nothing.
  std::vector<std::string> places = watch.roots;
  places.insert(places.end(), watch.ancestors.begin(), watch.ancestors.end());
  detach_below(places, f);
  f.rearm.insert(f.rearm.end(), watch.guards.begin(), watch.guards.end());
  return f;
}

void InotifyWatches::rearm_all(const std::vector<std::string>& roots,
                               std::vector<FileNotification>& out) {
  std::set<std::string> done;
  for (const auto& root : roots)
    if (done.insert(root).second) rearm(root, out);
}

void InotifyWatches::lose(int wd, Dropped dropped, std::vector<FileNotification>& out) {
  Forgotten f = forget(wd, dropped);
  if (f.moved) out.push_back(rescan_event());
  rearm_all(f.rearm, out);
}

bool InotifyWatches::replaced(const std::string& path, int recorded, std::uint32_t mask,
                              Notice notice, std::vector<FileNotification>& out) {
  // Adding a watch the directory already has returns its id and changes nothing.
  int now = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (now == recorded) return false;
  Forgotten f = forget(recorded, Dropped::StillArmed);
  if (f.moved && notice == Notice::Rescan) out.push_back(rescan_event());
  rearm_all(f.rearm, out);
  // The look-up armed a directory that nothing stands on after all.
  if (now >= 0 && !by_wd_.contains(now)) ::inotify_rm_watch(fd_, now);
  return true;
}

void InotifyWatches::revalidate(std::vector<FileNotification>& out) {
  // The rescan is already sent. Ancestors first, parents before children: a replaced one takes
  // everything below it along.
  std::vector<std::pair<std::string, int>> above(ancestor_wd_.begin(), ancestor_wd_.end());
  for (const auto& [path, wd] : above) {
    auto it = ancestor_wd_.find(path);
    if (it == ancestor_wd_.end() || it->second != wd) continue; // armed again meanwhile
    replaced(path, wd, kAncestorMask | IN_MASK_ADD, Notice::Quiet, out);
  }
  std::vector<std::pair<std::string, int>> armed(root_wd_.begin(), root_wd_.end());
  for (const auto& [root, wd] : armed) {
    auto it = root_wd_.find(root);
    if (it == root_wd_.end() || it->second != wd) continue;
    replaced(root, wd, inotify_root_mask(), Notice::Quiet, out);
  }
  std::vector<std::string> lost(lost_.begin(), lost_.end());
  for (const auto& root : lost) rearm(root, out);
}

bool InotifyWatches::guards_through(int wd, const std::string& name) const {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end() || name.empty()) return false;
  const std::string inner = "/" + name + "/", last = "/" + name;
  return std::any_of(it->second.guards.begin(), it->second.guards.end(), [&](const auto& root) {
    return root.find(inner) != std::string::npos || root.ends_with(last);
  });
}

void InotifyWatches::on_entry_unlinked(int wd, const std::string& name, std::uint32_t mask,
                                       std::vector<FileNotification>& out) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end() || name.empty()) return;
  // A directory is deleted or renamed over only when empty: every entry had its own record, and
  // the directory made again is reported entry by entry when it is armed. A link that led to
  // the watched directory leaves that directory, and all below it, elsewhere: a move.
  const Notice notice = (mask & IN_ISDIR) ? Notice::Quiet : Notice::Rescan;
  std::vector<std::string> places = it->second.roots;
  places.insert(places.end(), it->second.ancestors.begin(), it->second.ancestors.end());
  for (const auto& place : places) {
    const std::string path = place == "/" ? "/" + name : place + "/" + name;
    int recorded = -1;
    std::uint32_t watch_mask = 0;
    if (auto root = root_wd_.find(path); root != root_wd_.end()) {
      recorded = root->second;
      watch_mask = inotify_root_mask();
    } else if (auto up = ancestor_wd_.find(path); up != ancestor_wd_.end()) {
      recorded = up->second;
      watch_mask = kAncestorMask | IN_MASK_ADD;
    } else {
      continue;
    }
    // This record may come before the directory's own (held open, or not yet let go by the
    // remover), which then finds its watch forgotten: report the removal here in its place.
    const auto watched = by_wd_.find(recorded);
    const std::vector<std::string> roots =
        watched == by_wd_.end() ? std::vector<std::string>{} : watched->second.roots;
    std::vector<FileNotification> rearmed;
    if (!replaced(path, recorded, watch_mask, notice, rearmed)) continue;
    for (const auto& root : roots) {
      FileEvent removed;
      removed.kind = FileEventKind::Remove;
      removed.paths.push_back(EventPath{root, ""});
      out.push_back(std::move(removed));
    }
    for (auto& n : rearmed) out.push_back(std::move(n));
  }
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
