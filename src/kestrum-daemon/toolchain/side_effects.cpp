/*
 * Finds shared libraries that a link left beside its output by comparing a directory before and
 * after, and lets callers take turns per directory. The snapshot keeps size and modification time
 * of the regular files; detection lists the directory again and filters by name, then by metadata,
 * then by the limits. Neither function takes a lock, so the caller has to hold the one from
 * `DirectoryLocks::lock` from before the snapshot until detection has returned. Lock entries are
 * counted by user and vanish with the last one.
 */
#include "kestrum-daemon/toolchain/side_effects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrum-core/path_util.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::toolchain {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::side_effect";

// Changes only A to Z, so the bytes of other UTF-8 characters stay intact and the locale has no
// influence.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An open directory listing, closed on every path.
class Listing {
public:
  // A failed open leaves a null handle, so `ok` must be checked before `fd` or `next` is called.
  explicit Listing(const std::string& dir) : dir_(::opendir(dir.c_str())) {}
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and "..", none at the end (a failing read ends the listing).
  const char* next() {
    while (dirent* e = ::readdir(dir_)) {
      const std::string_view name(e->d_name);
      // The name belongs to the open listing and may be overwritten by the next read; callers copy
      // it before moving on.
      if (name != "." && name != "..") return e->d_name;
    }
    return nullptr;
  }

private:
  DIR* dir_;
};

// The entry's own metadata when it is a regular file.
std::optional<struct stat> regular_file(int dir_fd, const char* name) {
  struct stat st {};
  // A link is judged as itself, so one pointing at a library is not a regular file. An entry that
  // vanished since it was listed also gives none.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st;
}

SnapshotEntry entry_of(const struct stat& st) {
  return SnapshotEntry{static_cast<std::uint64_t>(st.st_size),
                       FileTimeStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

} // namespace

bool is_shared_library_name(std::string_view name) {
  const std::string lower = ascii_lower(platform::utf8_lossy(name));
  const std::string_view text(lower);
  if (text.ends_with(".dll") || text.ends_with(".dylib") || text.ends_with(".so")) return true;
  const auto so = text.find(".so.");
  if (so == std::string_view::npos) return false;
  // "libfoo.so.1.2" matches at 6, leaving "1.2" from position 10, which is accepted;
  // "libfoo.so.1.bak" leaves "1.bak" and is refused.
  const std::string_view version = text.substr(so + 4);
  return !version.empty() && version.find_first_not_of("0123456789.") == std::string_view::npos;
}

DirSnapshot snapshot_directory(const std::string& dir) {
  DirSnapshot snapshot;
  Listing listing(dir);
  // With an empty snapshot, detection later treats each library it finds as new.
  if (!listing.ok()) return snapshot;
  while (const char* name = listing.next())
    if (auto st = regular_file(listing.fd(), name)) snapshot.emplace(name, entry_of(*st));
  return snapshot;
}

std::expected<std::vector<SideEffectFile>, platform::IoError>
detect_side_effects(const DirSnapshot& before, const std::string& dir, std::string_view primary,
                    const std::set<std::string, std::less<>>& known) {
  Listing listing(dir);
  if (!listing.ok()) return std::unexpected(platform::IoError::last());
  std::vector<SideEffectFile> found;
  while (const char* entry_name = listing.next()) {
    const std::string_view name(entry_name);
    // The name tests come first so that only candidates cost a stat call.
    if (name == primary || known.contains(name) || !is_shared_library_name(name)) continue;
    const auto st = regular_file(listing.fd(), entry_name);
    if (!st) continue;
    const auto was = before.find(name);
    // Skipped only if size and time both match; a file rewritten at the same size still counts
    // through its new time.
    if (was != before.end() && was->second == entry_of(*st)) continue;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    // A file of exactly the limit passes. An oversized one does not use up a place in the file
    // count.
    if (size > kMaxSideEffectBytes) {
      platform::log::warn(
          kTarget, "side-effect file exceeds size limit, skipping",
          {{"file", platform::utf8_lossy(name)}, {"size", size}, {"limit", kMaxSideEffectBytes}});
      continue;
    }
    found.push_back(SideEffectFile{
        kestrum_core::NormalizedPath(kestrum_core::path_util::join(dir, name)), std::string(name)});
    if (found.size() == kMaxSideEffectFiles) {
      platform::log::warn(kTarget, "side-effect file count limit reached, truncating",
                          {{"limit", kMaxSideEffectFiles}});
      break;
    }
  }
  return found;
}

// Clearing the source's `locks_` keeps its destructor from calling `leave` again, which would
// count one user down twice.
DirectoryLocks::Held::Held(Held&& other) noexcept
    : locks_(std::exchange(other.locks_, nullptr)), dir_(std::move(other.dir_)),
      entry_(std::move(other.entry_)), guard_(std::move(other.guard_)) {}

DirectoryLocks::Held& DirectoryLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // Gives up the place held so far before taking over the other's; without this the old
    // directory's count would never reach zero.
    release();
    locks_ = std::exchange(other.locks_, nullptr);
    dir_ = std::move(other.dir_);
    entry_ = std::move(other.entry_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

// The guard goes first, while `entry_` still keeps its mutex alive. A repeated call finds `locks_`
// null and leaves the count alone. The `DirectoryLocks` must outlive its holders, as it is called
// back here.
void DirectoryLocks::Held::release() {
  guard_.release();
  entry_.reset();
  if (auto* locks = std::exchange(locks_, nullptr)) locks->leave(dir_);
}

asio::awaitable<DirectoryLocks::Held> DirectoryLocks::lock(std::string dir) {
  // Normalised so that different spellings of one directory share an entry.
  dir = kestrum_core::NormalizedPath(dir).path();
  std::shared_ptr<Entry> entry;
  {
    // This scope ends before the `co_await`: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard lock(mu_);
    auto& slot = entries_[dir];
    if (!slot) slot = std::make_shared<Entry>();
    // Counted before the wait begins, so `leave` cannot erase the entry while someone is queued on
    // it.
    ++slot->users;
    entry = slot;
  }
  Held held;
  held.locks_ = this;
  held.dir_ = dir;
  held.entry_ = entry;
  // A cancelled wait leaves through `held`'s destructor, which gives up the place.
  held.guard_ = co_await entry->mu.lock();
  co_return held;
}

void DirectoryLocks::leave(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(dir);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

std::size_t DirectoryLocks::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

} // namespace kestrum_daemon::toolchain
