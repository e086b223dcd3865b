/*
 * Exercises the mapping on real temporary files: a full read, reads beyond a truncation made after
 * mapping, and a refused descriptor. The lambdas pass results out through captured locals, since
 * `read_guarded` itself returns only success or an error.
 */
#include "platform/mapped_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// A temporary file of `size` bytes, opened for reading and writing, removed at once.
int temp_file(std::size_t size) {
  char tmpl[] = "/tmp/kestrum-map-XXXXXX";
  const int fd = ::mkostemp(tmpl, O_CLOEXEC);
  ::unlink(tmpl);
  // Only whole blocks are written, so a size of 5000 would give a file of 8192 bytes.
  const std::string block(4096, 'k');
  for (std::size_t done = 0; done < size; done += block.size())
    EXPECT_EQ(::write(fd, block.data(), block.size()), 4096);
  return fd;
}

TEST(MappedFile, ReadsTheFile) {
  const int fd = temp_file(3 * 4096);
  auto map = MappedFile::map(fd, 3 * 4096);
  ASSERT_TRUE(map.has_value());
  std::size_t ks = 0;
  auto ok = map->read_guarded([&](std::span<const std::uint8_t> b) {
    for (auto c : b) ks += c == 'k';
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ks, 3u * 4096);
  ::close(fd);
}

TEST(MappedFile, TruncationWhileMappedIsAnErrorNotACrash) {
  const std::size_t size = 64 * 4096;
  const int fd = temp_file(size);
  auto map = MappedFile::map(fd, size);
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  // Volatile keeps the compiler from dropping reads whose result is unused; without them nothing
  // would fault.
  volatile std::uint64_t sum = 0;
  auto r = map->read_guarded([&](std::span<const std::uint8_t> b) {
    // With 4096-byte pages, offset 0 still reads and offset 4096 is the first to fault.
    for (std::size_t i = 0; i < b.size(); i += 4096) sum = sum + b[i];
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected end of file");
  // The guard is re-armed for the next read.
  auto again = map->read_guarded([&](std::span<const std::uint8_t> b) { sum = sum + b[size - 1]; });
  EXPECT_FALSE(again.has_value());
  // The first 4096 bytes survived the truncation, so they must still read after two faults.
  auto fine = map->read_guarded([&](std::span<const std::uint8_t> b) { sum = sum + b[0]; });
  EXPECT_TRUE(fine.has_value());
  ::close(fd);
}

TEST(MappedFile, MapFailureIsTheSystemsError) {
  auto bad = MappedFile::map(-1, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_os(EBADF));
}

} // namespace
} // namespace platform
