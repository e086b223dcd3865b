#include "kestrum-launch/archive_guard.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "kestrum-compiler/ar_line.hpp"
#include "kestrum-compiler/archive_guard_name.hpp"

namespace kestrum_launch {

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

enum class Dialect { None, Gnu, Llvm };

Dialect archiver(std::string_view tool) {
  std::string_view name = file_name(tool);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.starts_with("llvm-ar")) return Dialect::Llvm;
  return name == "ar" || name.ends_with("-ar") ? Dialect::Gnu : Dialect::None;
}

} // namespace

bool is_archiver(std::string_view tool) {
  return archiver(tool) != Dialect::None;
}

bool reads_script_from_stdin(const std::string& tool, const std::vector<std::string>& args) {
  const Dialect dialect = archiver(tool);
  if (dialect == Dialect::None) return false;
  namespace ar = kestrum_compiler::ar_line;
  return ar::read_ar_words(args, dialect == Dialect::Gnu ? ar::Dialect::Gnu : ar::Dialect::Llvm)
      .has('M');
}

std::optional<std::string> changed_archive(const std::string& tool,
                                           const std::vector<std::string>& args) {
  const Dialect dialect = archiver(tool);
  if (dialect == Dialect::None) return std::nullopt;
  namespace ar = kestrum_compiler::ar_line;
  ar::ArWords w =
      ar::read_ar_words(args, dialect == Dialect::Gnu ? ar::Dialect::Gnu : ar::Dialect::Llvm);
  // Dashed modifiers without an operation: GNU ar may take the next word for the letters.
  if (w.letters.find_first_of("dmpqrstx") == std::string::npos && !w.operands.empty()) {
    w.letters += args[w.operands.front()];
    w.operands.erase(w.operands.begin());
  }
  if (w.unread || w.letters.find_first_of("dmqrs") == std::string::npos ||
      w.letters.find_first_of("tpx") != std::string::npos)
    return std::nullopt;
  const std::size_t at = (w.has('a') || w.has('b') || w.has('i') ? 1 : 0) + (w.has('N') ? 1 : 0);
  if (at >= w.operands.size()) return std::nullopt;
  const std::size_t archive = w.operands[at];
  if (w.response_file && *w.response_file <= archive) return std::nullopt;
  return args[archive];
}

ArchiveGuard::ArchiveGuard(std::string path) : path_(std::move(path)) {
  saved_ = kestrum_compiler::archive_guard_name(path_, static_cast<std::uint32_t>(::getpid()));
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) before_ = Before::Absent;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  ::unlink(saved_.c_str()); // left by a launcher of the same pid that was killed
  if (::link(path_.c_str(), saved_.c_str()) == 0) before_ = Before::Linked;
}

ArchiveGuard::~ArchiveGuard() {
  keep();
}

void ArchiveGuard::keep() {
  if (before_ == Before::Linked) ::unlink(saved_.c_str());
  before_ = Before::Unknown;
}

void ArchiveGuard::restore() {
  if (before_ == Before::Linked) {
    // rename() between two names of one file does nothing and would leave the private name: an
    // archive nothing replaced loses only that name.
    struct stat kept {
    }, now{};
    if (::lstat(saved_.c_str(), &kept) == 0 && ::lstat(path_.c_str(), &now) == 0 &&
        kept.st_dev == now.st_dev && kept.st_ino == now.st_ino)
      ::unlink(saved_.c_str());
    else
      ::rename(saved_.c_str(), path_.c_str());
  }
  if (before_ == Before::Absent) ::unlink(path_.c_str());
  before_ = Before::Unknown;
}

void wait_gone(pid_t pid, int limit_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, limit_ms) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  // The keeper reads the end of its socket once the process has closed it, then kills the
  // groups; a tool that renames its result in does so before that or never.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

} // namespace kestrum_launch
