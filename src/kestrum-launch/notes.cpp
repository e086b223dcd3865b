#include "kestrum-launch/notes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "kestrum-launch/daemon_start.hpp"

namespace kestrum_launch {

namespace {

// FNV-1a: a stable name for the folder's stamp file.
std::string folder_key(const std::string& cwd) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : cwd) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) key[static_cast<std::size_t>(i)] = kHex[h & 0xf];
  return key;
}

} // namespace

bool absent_note_due(const std::string& cwd) {
  const auto root = cache_folder();
  if (!root) return true;
  const std::string dir = *root + "/launch/notes";
  for (const std::string& d : {*root, *root + "/launch", dir})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return true;
  const int fd = ::open((dir + "/" + folder_key(cwd)).c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  // One launcher at a time reads and moves the stamp, so that of many at once only one speaks.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  bool due = true;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const std::time_t now = std::time(nullptr);
    due = now < st.st_mtim.tv_sec || now - st.st_mtim.tv_sec >= kNoteEverySeconds;
  }
  if (due) {
    // The size tells a stamp that was taken from a file just made.
    (void)!::pwrite(fd, "1", 1, 0);
    ::futimens(fd, nullptr);
  }
  ::close(fd);
  return due;
}

} // namespace kestrum_launch
