/*
 * Checks where the socket and lock file are placed for different environments, and that writing
 * the lock file never damages a file reached through a link. The fixtures change the variables of
 * the whole process and put them back afterwards, so these tests must not run in parallel threads.
 * The lock file tests point XDG_RUNTIME_DIR at a temporary directory, which makes dir_/kestrum the
 * lock directory.
 */
#include "kestrum-ipc/endpoint.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrum_ipc {
namespace {

namespace fs = std::filesystem;

// Sets XDG_RUNTIME_DIR and USER for one test and restores them.
class Env : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* n : {"XDG_RUNTIME_DIR", "USER"}) {
      // The value is copied at once, since a later setenv may invalidate the pointer from getenv.
      // An empty optional records that the variable was unset, which differs from being empty.
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }
  // A null value unsets the variable; "" leaves it set but empty.
  static void set(const char* n, const char* v) {
    if (v)
      ::setenv(n, v, 1);
    else
      ::unsetenv(n);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Env, DefaultLocations) {
  set("XDG_RUNTIME_DIR", "/run/user/501");
  EXPECT_EQ(default_endpoint(), "/run/user/501/kestrum/sock");
  EXPECT_EQ(lock_file_path().path(), "/run/user/501/kestrum/daemon.lock");
  set("XDG_RUNTIME_DIR", "/run/user/501/");
  // The endpoint keeps the double slash, while the lock path goes through NormalizedPath, which
  // folds it into one.
  EXPECT_EQ(default_endpoint(), "/run/user/501//kestrum/sock");
  EXPECT_EQ(lock_file_path().path(), "/run/user/501/kestrum/daemon.lock");
  set("XDG_RUNTIME_DIR", "");
  // An empty value still counts as set, so there is no fallback to /tmp.
  EXPECT_EQ(default_endpoint(), "/kestrum/sock");
  // Without the variable the folder is named by the user id, whatever USER says.
  set("XDG_RUNTIME_DIR", nullptr);
  const std::string by_uid = "/tmp/kestrum-" + std::to_string(::getuid());
  // The cast is needed for the list to have one element type; the null entry unsets USER.
  for (const char* user : {"dev", static_cast<const char*>(nullptr), "bad\xFF"}) {
    set("USER", user);
    EXPECT_EQ(default_endpoint(), by_uid + "/sock");
    EXPECT_EQ(lock_file_path().path(), by_uid + "/daemon.lock");
  }
  set("XDG_RUNTIME_DIR", "/x\xFF");
  // A value that isn't valid UTF-8 is treated as if the variable were unset.
  EXPECT_EQ(default_endpoint(), by_uid + "/sock");
}

class LockFile : public Env {
protected:
  void SetUp() override {
    // The base must save the old value before it is overwritten on the next line.
    Env::SetUp();
    set("XDG_RUNTIME_DIR", dir_.c_str());
  }
  void TearDown() override { Env::TearDown(); }
  kestrum_testing::TempDir tmp_{"kestrum-lock"};
  // Declared after tmp_, because members are initialised in declaration order and this one reads
  // tmp_.
  fs::path dir_ = tmp_.path();
};

TEST_F(LockFile, HoldsThePidWithoutNewline) {
  ASSERT_TRUE(write_lock_file(4242).has_value());
  const fs::path lock = dir_ / "kestrum" / "daemon.lock";
  std::ifstream in(lock, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "4242");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "kestrum").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Rewriting truncates.
  ASSERT_TRUE(write_lock_file(7).has_value());
  // Without truncation the file would now hold "7242", the new digit over the old pid.
  std::ifstream again(lock, std::ios::binary);
  std::getline(again, content);
  EXPECT_EQ(content, "7");
  remove_lock_file();
  EXPECT_FALSE(fs::exists(lock));
  remove_lock_file(); // absence is ignored
}

TEST_F(LockFile, SymbolicLinkAtTheLockPathIsNotFollowed) {
  fs::create_directory(dir_ / "kestrum");
  const fs::path target = dir_ / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "kestrum" / "daemon.lock");
  auto r = write_lock_file(1);
  ASSERT_FALSE(r.has_value());
  // ELOOP is what open reports for a link under O_NOFOLLOW, so the directory check let this case
  // through and the open itself refused it.
  EXPECT_TRUE(r.error().is_os(ELOOP));
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// A lock directory that others can write to (or a link in its place) may hold a planted hard
// link; truncating through it would destroy the linked file.
TEST_F(LockFile, DirectoryThatIsNotPrivateIsRefused) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  // O_NOFOLLOW doesn't stop a hard link, so only the refusal of the directory protects the victim
  // here.
  fs::create_hard_link(victim, shared / "daemon.lock");
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "directory is a symbolic link" : "directory is world-writable");
    if (as_link) {
      // The mode is made private for this pass, so that the link is the only thing left to object
      // to.
      ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
      fs::create_directory_symlink(shared, dir_ / "kestrum");
    } else {
      fs::rename(shared, dir_ / "kestrum");
    }
    EXPECT_FALSE(write_lock_file(1).has_value());
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    // Moves the directory back to its first name, which the link in the second pass points to.
    if (!as_link) fs::rename(dir_ / "kestrum", shared);
  }
}

TEST_F(LockFile, UncreatableDirectoryIsAnError) {
  std::ofstream(dir_ / "kestrum") << "a file where the directory should be";
  auto r = write_lock_file(1);
  ASSERT_FALSE(r.has_value());
  // The check in write_lock_file refuses only links and directories that aren't private, so a
  // regular file gets past it and the error comes from creating the directory or from the open.
  EXPECT_TRUE(r.error().is_os(ENOTDIR)) << r.error().message();
}

TEST(ProcessAlive, OwnPid) {
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));
}

} // namespace
} // namespace kestrum_ipc
