// The gate of the tests that strike a daemon while compiles are in its hands: an assembler found
// by -B that marks its start, writes part of the object as a real assembler would, and waits
// while the test holds a lock; and an archiver that waits after writing lib.a. A tool run
// without KESTRUM_GATE in its environment passes straight through. Owned by one test thread.
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/files.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  return kestrum_testing::eventually(done, limit, 5ms);
}

// The gate the assemblers wait at while the test holds its lock.
class Gate {
public:
  explicit Gate(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    kestrum_testing::write_file(dir_ / "as", "#!/bin/sh\n"
                                             "for a in \"$@\"; do\n"
                                             "  case \"$a\" in\n"
                                             "    *.o) if [ -n \"$KESTRUM_GATE\" ]; then\n"
                                             "           printf partial > \"$a\"\n"
                                             "           : > \"$KESTRUM_GATE/started.$$\"\n"
                                             "           flock -s \"$KESTRUM_GATE/lock\" true\n"
                                             "         fi ;;\n"
                                             "  esac\n"
                                             "done\n"
                                             "exec /usr/bin/as \"$@\"\n");
    fs::permissions(dir_ / "as", fs::perms::owner_all);
    // An archiver that waits after it has written the archive named lib.a.
    kestrum_testing::write_file(dir_ / "ar",
                                "#!/bin/sh\n"
                                "/usr/bin/ar \"$@\" || exit $?\n"
                                "for a in \"$@\"; do\n"
                                "  if [ \"$a\" = lib.a ] && [ -n \"$KESTRUM_GATE\" ]; then\n"
                                "    : > \"$KESTRUM_GATE/started.$$\"\n"
                                "    flock -s \"$KESTRUM_GATE/lock\" true\n"
                                "  fi\n"
                                "done\n");
    fs::permissions(dir_ / "ar", fs::perms::owner_all);
    kestrum_testing::write_file(dir_ / "lock", "");
  }
  ~Gate() { open(); }
  const fs::path& dir() const { return dir_; }
  void close() {
    fd_ = ::open((dir_ / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  void open() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }
  std::size_t waiting() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec))
      n += e.path().filename().native().starts_with("started.");
    return n;
  }

private:
  fs::path dir_;
  int fd_ = -1;
};

} // namespace e2e
