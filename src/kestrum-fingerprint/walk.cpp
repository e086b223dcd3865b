/*
 * Lists a tree's regular files with one pool task per directory. A visit reads its whole
 * directory, queues a task for each kept subdirectory, then appends its own files to a shared list
 * under a mutex. The first failure sets a flag that makes later visits return at once, and its
 * message replaces the list.
 */
#include "kestrum-fingerprint/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace kestrum_fingerprint {

namespace {

struct Child {
  std::string name;
  unsigned char type;
};

class Walker {
public:
  explicit Walker(const KeepDir& keep) : keep_(keep) {}

  void visit(const std::string& abs, const std::string& rel) {
    // Relaxed order is enough because this only saves work: a stale false costs one more directory
    // read, and the outcome is decided after the wait.
    if (failed_.load(std::memory_order_relaxed)) return;
    std::vector<Child> children;
    if (!read_dir(abs, children)) return;
    // Entries in name order, so a walk meets the same entries in the same order every time.
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    std::vector<WalkedFile> files;
    for (auto& c : children) {
      std::string child_abs = abs.ends_with('/') ? abs + c.name : abs + "/" + c.name;
      std::string child_rel =
          rel.empty() ? platform::utf8_lossy(c.name) : rel + "/" + platform::utf8_lossy(c.name);
      if (c.type == DT_DIR) {
        if (!keep_(c.name, child_rel)) continue;
        group_.run([this, a = std::move(child_abs), r = std::move(child_rel)] { visit(a, r); });
      } else if (c.type == DT_REG) {
        files.push_back({std::move(child_abs), std::move(child_rel)});
      }
    }
    std::lock_guard lock(mu_);
    for (auto& f : files) out_.push_back(std::move(f));
  }

  std::expected<std::vector<WalkedFile>, std::string> run(const std::string& root) {
    group_.run([this, root] { visit(root, ""); });
    // Tasks queue further tasks into this same group and the wait covers those too, so afterwards
    // nothing writes the members and they are read without the lock.
    group_.wait();
    if (failed_) return std::unexpected(error_);
    return std::move(out_);
  }

private:
  void fail(const std::string& path, int err) {
    std::lock_guard lock(mu_);
    if (!failed_.exchange(true))
      error_ = fmt::format("{}: {}", platform::utf8_lossy(path),
                           platform::IoError::from_errno(err).message());
  }

  bool read_dir(const std::string& abs, std::vector<Child>& out) {
    const int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      fail(abs, errno);
      return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // The stream owns the descriptor only once fdopendir succeeds, so here it is closed by hand,
      // after errno has been read.
      fail(abs, errno);
      ::close(fd);
      return false;
    }
    bool ok = true;
    for (;;) {
      // A null from readdir means either the end or an error, told apart only by errno, so it is
      // cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) {
          fail(abs, errno);
          ok = false;
        }
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          fail(abs.ends_with('/') ? abs + std::string(name) : abs + "/" + std::string(name), errno);
          ok = false;
          break;
        }
        // A pipe or socket becomes DT_LNK as a real link does: visit handles only DT_DIR and
        // DT_REG, so it drops them all.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      out.push_back({std::string(name), type});
    }
    ::closedir(dir);
    return ok;
  }

  const KeepDir& keep_;
  tbb::task_group group_;
  std::mutex mu_;
  std::vector<WalkedFile> out_;
  std::atomic<bool> failed_{false};
  std::string error_;
};

} // namespace

std::expected<std::vector<WalkedFile>, std::string> walk_tree(const std::string& root,
                                                              const KeepDir& keep_dir) {
  Walker w(keep_dir);
  return w.run(root);
}

} // namespace kestrum_fingerprint
