#include "kestrum-hash/hash_file.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace kestrum_hash {
namespace {

namespace fs = std::filesystem;

class HashFile : public ::testing::Test {
protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string p = (dir_ / name).native();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  kestrum_testing::TempDir tmp_{"kestrum-hash"};
  fs::path dir_ = tmp_.path();
};

constexpr ReadMethod kMethods[] = {ReadMethod::Pread, ReadMethod::Mapped};

TEST_F(HashFile, DigestEqualsTheBytesDigestOnEitherSideOfTheMappingThreshold) {
  EXPECT_EQ(hash_file(write("empty", "")).value().hash, hash_bytes(std::string_view()));
  EXPECT_EQ(hash_file(write("small", "int x;\n")).value().hash,
            hash_bytes(std::string_view("int x;\n")));
  for (const std::size_t size : {kMapFromSize - 1, kMapFromSize, 5 * kMapFromSize + 17}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    const std::string p = write("f" + std::to_string(size), bytes);
    EXPECT_EQ(hash_file(p).value().hash, hash_bytes(bytes)) << size;
    for (const ReadMethod m : kMethods)
      EXPECT_EQ(hash_file(p, m).value().hash, hash_bytes(bytes)) << size;
  }
}

TEST_F(HashFile, ErrorsAreTheSystemsErrors) {
  auto missing = hash_file((dir_ / "absent").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_os(ENOENT));
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  for (const ReadMethod m : kMethods) {
    auto directory = hash_file(dir_.native(), m);
    ASSERT_FALSE(directory.has_value());
    EXPECT_TRUE(directory.error().is_os(EISDIR));
  }
}

// A named pipe with no writer, a device and a socket are refused at once (a socket cannot even
// be opened). Reading the pipe would wait for a writer that may never come.
TEST_F(HashFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const std::string fifo = (dir_ / "pipe").native();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket = (dir_ / "sock").native();
  ASSERT_EQ(::mknod(socket.c_str(), S_IFSOCK | 0600, 0), 0);
  const std::string link = (dir_ / "link-to-pipe").native();
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "not a regular file"},
      {link, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {socket, "No such device or address (os error 6)"},
      // Kernel files say size 0 and hold text: their digest would be the empty file's.
      {"/proc/self/status", "file changed while it was read"},
  };
  for (const auto& [path, message] : cases) {
    auto pending = std::async(std::launch::async, [&] { return hash_file(path); });
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": hash_file blocked";
      // Let the blocked open return so that the test can end.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    auto got = pending.get();
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().message(), message) << path;
  }
}

// Whatever a concurrent truncation or growth meets, a digest handed back is the digest of a state
// the file had; a truncation inside the last mapped page must not be read as zeros.
TEST_F(HashFile, AFileChangedWhileItIsReadGivesAnErrorOrTheDigestOfAStateItHad) {
  const std::size_t size = 8 * 1024 * 1024 + 100;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + i % 199);
  const std::string p = (dir_ / "moving").native();
  const struct {
    const char* what;
    std::size_t to;
  } changes[] = {{"cut inside the last page", size - 50},
                 {"cut to a quarter", size / 4},
                 {"grown", size + 5000}};
  for (const auto& change : changes) {
    const std::string after =
        change.to < size ? bytes.substr(0, change.to) : bytes + std::string(change.to - size, '\0');
    const ContentHash legal[] = {hash_bytes(bytes), hash_bytes(after)};
    for (const ReadMethod m : kMethods) {
      for (int round = 0; round < 16; ++round) {
        write("moving", bytes);
        std::thread changer([&] {
          std::this_thread::sleep_for(std::chrono::microseconds(75 * round));
          ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(change.to)), 0);
        });
        auto got = hash_file(p, m);
        changer.join();
        if (got)
          EXPECT_TRUE(got->hash == legal[0] || got->hash == legal[1])
              << change.what << ", method " << int(m) << ", round " << round;
        else
          EXPECT_EQ(got.error().message(), "file changed while it was read");
      }
    }
  }
}

TEST_F(HashFile, ReportsClockMacrosAcrossReadBoundaries) {
  // Names straddling a mapped piece (64 KiB) and the pread buffer (the mapping threshold).
  std::string bytes(kMapFromSize + 4096, 'x');
  bytes.replace(65536 - 3, 8, "__DATE__");
  bytes[65536 - 4] = ' ';
  bytes[65536 + 5] = ')';
  bytes.replace(kMapFromSize - 6, 13, "__TIMESTAMP__");
  bytes[kMapFromSize - 7] = '(';
  bytes[kMapFromSize + 7] = ';';
  const std::string p = write("big.c", bytes);
  ClockMacros expected;
  expected.add(ClockMacro::Date);
  expected.add(ClockMacro::Timestamp);
  for (const ReadMethod m : kMethods) EXPECT_EQ(hash_file(p, m).value().clock_macros, expected);
  EXPECT_FALSE(
      hash_file(write("plain.c", "int main() { return 0; }\n")).value().clock_macros.any());
  EXPECT_TRUE(hash_file(write("time.c", "const char* t = __TIME__;"))
                  .value()
                  .clock_macros.has(ClockMacro::Time));
}

} // namespace
} // namespace kestrum_hash
