// The journal thread: appends lines to the main file and the session files, rotates the main
// file and keeps its newest rotated copies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "kestrum-daemon/artifacts/cache_folder.hpp"
#include "kestrum-daemon/server/compile_journal.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/panic.hpp"

namespace kestrum_daemon::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::compile_journal";
constexpr std::string_view kMainName = "compile_journal.jsonl";
constexpr std::string_view kRotatedPrefix = "compile_journal.jsonl.";

int open_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  std::string_view rest = buf;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Writer {
public:
  Writer(int fd, fs::path main_path, std::uint64_t rotate_bytes)
      : fd_(fd), main_path_(std::move(main_path)), rotate_bytes_(rotate_bytes) {
    struct stat st {};
    written_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  ~Writer() {
    for (auto& [path, fd] : sessions_) ::close(fd);
    ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void handle(JournalMessage& m) {
    if (m.kind == JournalMessage::Kind::Close) {
      if (auto it = sessions_.find(*m.session); it != sessions_.end()) {
        ::close(it->second);
        sessions_.erase(it);
      }
      return;
    }
    if (written_ > rotate_bytes_) rotate();
    if (!path_names_open_file()) reopen_main();
    if (!write_line(fd_, m.line)) {
      const int again = open_append(main_path_);
      if (again >= 0) {
        ::close(fd_);
        fd_ = again;
        write_line(fd_, m.line);
      }
    }
    if (m.session) write_line(session_fd(*m.session), m.line);
    written_ += m.line.size() + 1;
  }

private:
  // Whether the main path still names the file being written: the cache folder may have been
  // removed (`rm -rf ~/.kestrum`) or the file moved away, and lines written on would be lost.
  bool path_names_open_file() const {
    struct stat open {
    }, named{};
    return ::fstat(fd_, &open) == 0 && ::stat(main_path_.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
  }

  // A new main file at the path, its private directory made again if it went with the folder.
  // On failure the lines go on into the file held.
  void reopen_main() {
    artifacts::create_private_dirs(main_path_.parent_path());
    const int fresh = open_append(main_path_);
    if (fresh < 0) return;
    ::close(fd_);
    fd_ = fresh;
    struct stat st {};
    written_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  void rotate() {
    std::string stamp = journal_timestamp(std::chrono::system_clock::now());
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    const fs::path rotated = main_path_.parent_path() / fmt::format("{}{}", kRotatedPrefix, stamp);
    if (::rename(main_path_.c_str(), rotated.c_str()) != 0) return; // tried again next line
    const int fresh = open_append(main_path_);
    if (fresh < 0) return; // keeps writing into the renamed file
    prune_rotated();
    ::close(fd_);
    fd_ = fresh;
    written_ = 0;
  }

  void prune_rotated() {
    std::error_code ec;
    fs::directory_iterator it(main_path_.parent_path(), ec);
    if (ec) return;
    std::vector<fs::path> rotated;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().native().starts_with(kRotatedPrefix)) rotated.push_back(it->path());
    }
    if (rotated.size() <= kRotatedJournalsKept) return;
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + kRotatedJournalsKept < rotated.size(); ++i)
      fs::remove(rotated[i], ec);
  }

  int session_fd(const kestrum_core::NormalizedPath& path) {
    if (auto it = sessions_.find(path); it != sessions_.end()) return it->second;
    int fd = open_append(path.fs_path());
    if (fd < 0) {
      platform::log::debug(kTarget, fmt::format("session journal open error: {}",
                                                platform::IoError::last().message()));
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      KESTRUM_INVARIANT(fd >= 0, "cannot open null device");
    }
    sessions_.emplace(path, fd);
    return fd;
  }

  int fd_;
  fs::path main_path_;
  std::uint64_t rotate_bytes_;
  std::uint64_t written_ = 0;
  std::unordered_map<kestrum_core::NormalizedPath, int> sessions_;
};

} // namespace

void run_journal_writer(platform::Receiver<JournalMessage> rx, int main_fd, fs::path main_path,
                        std::uint64_t rotate_bytes) {
  Writer writer(main_fd, std::move(main_path), rotate_bytes);
  while (auto m = rx.blocking_recv()) writer.handle(*m);
}

} // namespace kestrum_daemon::server
