// Opening the artifact index when another process holds it: a daemon that still serves the folder
// (its serving mark) is told at once; one that has stopped serving is waited for, with one line,
// for as long as the start allows.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum-daemon/server/index_open.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon's log lines while the value lives.
class LogLines {
public:
  LogLines() {
    platform::log::set_filter(*platform::log::Filter::parse("info"));
    platform::log::set_colour(platform::log::Colour::Off);
    platform::log::set_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() { platform::log::set_writer({}); }
  // Waits for a line holding `text`.
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The engine's lock on `path`, as a daemon holds it until its process ends.
class EngineLock {
public:
  explicit EngineLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~EngineLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

class IndexOpen : public ::testing::Test {
protected:
  kestrum_testing::TempDir tmp_{"kestrum-index-open"};
  fs::path index_ = tmp_.path() / "index.vora";
};

TEST_F(IndexOpen, AHolderThatStillServesIsToldAtOnce) {
  LogLines log;
  EngineLock held(index_);
  std::optional<ServingMark> mark = ServingMark::take(index_);
  ASSERT_TRUE(mark.has_value());
  EXPECT_TRUE(ServingMark::held_elsewhere(index_));
  auto opened = open_artifact_index(index_, 3600s);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "the cache folder " + tmp_.path().native() +
                                " is in use by another daemon (its artifact index " +
                                index_.native() +
                                " is locked): stop that daemon, or start this one with another "
                                "HOME");
  EXPECT_EQ(log.count("waiting"), 0u);
  mark->release();
  EXPECT_FALSE(ServingMark::held_elsewhere(index_));
}

TEST_F(IndexOpen, AHolderThatStoppedServingIsWaitedForWithOneLine) {
  LogLines log;
  EngineLock held(index_);
  std::thread stopping([&] {
    // The old daemon's process ends once the start has said it waits.
    EXPECT_TRUE(log.wait_for("waiting up to"));
    held.release();
  });
  auto opened = open_artifact_index(index_, 3600s);
  stopping.join();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(log.count("the artifact index " + index_.native() +
                      " is still held by a daemon that is stopping: waiting up to 3600 s for it"),
            1u);
  EXPECT_EQ(log.count("waiting"), 1u);
}

TEST_F(IndexOpen, AHolderThatNeverEndsEndsTheWaitWithWhatToDo) {
  EngineLock held(index_);
  auto waited = open_artifact_index(index_, 1s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "the artifact index " + index_.native() +
                                " is still locked by another process after 1 s: stop it, or wait "
                                "for it to end, then start again");
  // Without a wait (an in-process server, a test) the engine's own words.
  auto at_once = open_artifact_index(index_);
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error(), "failed to open artifact index at " + index_.native() +
                                 ": Database already open. Cannot acquire lock.");
}

} // namespace
} // namespace kestrum_daemon::server
