/*
 * Exercises three storage backends: the one over a real file, one over shared memory, and one over
 * a simulated disk that can lose power or start failing. The file tests work in a temporary
 * directory and check the exclusive lock, the close-on-exec flag and the results of positioned
 * I/O. The memory and crash tests hold the file or disk in a `shared_ptr` apart from the backend,
 * so contents can be examined, or opened again, independently of one backend's life.
 */
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/vora/memory_backend.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"

namespace vora::tree_store::page_store::file_backend {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The lock belongs to an open file description, so two opens conflict even inside one process,
// which is what lets a single test process play both parties.
TEST(FileBackend, SecondOpenIsRefusedUntilTheFirstCloses) {
  kestrum_testing::TempDir dir{"vora-backend"};
  const auto path = (dir.path() / "db").string();
  auto first = FileBackend::open(path);
  ASSERT_TRUE(first);
  auto second = FileBackend::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(Error(second.error()).message(), "Database already open. Cannot acquire lock.");
  { auto gone = std::move(*first); }
  // The move left `first` with descriptor -1, so destroying `gone` at the end of its block
  // released the lock, although `first` itself is still in scope.
  EXPECT_TRUE(FileBackend::open(path));
}

TEST(FileBackend, DescriptorIsCloseOnExec) {
  kestrum_testing::TempDir dir{"vora-backend"};
  const int fd = ::open((dir.path() / "db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  auto backend = FileBackend::create(fd);
  ASSERT_TRUE(backend);
  // open() must give the same flag: check through /proc of the descriptor it made.
  auto opened = FileBackend::open((dir.path() / "other").string());
  ASSERT_TRUE(opened);
  bool found_cloexec_only = true;
  // The scan sees every descriptor of the process, so links are matched by the temporary
  // directory's prefix; the iterator's own descriptor points into /proc and is passed over. An
  // entry whose link can't be read is skipped through `ec`. Both `backend` and `opened` must still
  // be alive here.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int n = std::stoi(entry.path().filename().string());
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().find(dir.path().string()) == 0)
      found_cloexec_only = found_cloexec_only && (::fcntl(n, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found_cloexec_only);
}

TEST(FileBackend, ReadWriteResizeAndSync) {
  kestrum_testing::TempDir dir{"vora-backend"};
  auto backend = FileBackend::open((dir.path() / "db").string());
  ASSERT_TRUE(backend);
  EXPECT_EQ(*backend->len(), 0u);
  // Writing 5 bytes at offset 10 of an empty file extends it to 15, and the gap 0..9 reads as
  // zeros.
  ASSERT_TRUE(backend->write(10, bytes("hello")));
  EXPECT_EQ(*backend->len(), 15u);
  EXPECT_EQ(*backend->read(10, 5), bytes("hello"));
  EXPECT_EQ(*backend->read(0, 2), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_TRUE(backend->read(0, 0)->empty());
  // Bytes 12..16 are wanted but the file ends at 15: three bytes arrive, the next `pread` returns
  // 0, and the whole read fails instead of giving a short result.
  const auto past = backend->read(12, 5);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "I/O error: failed to fill whole buffer");
  ASSERT_TRUE(backend->set_len(12));
  EXPECT_EQ(*backend->read(10, 2), bytes("he"));
  // Growing after the cut to 12 must expose zeros, not the old "llo".
  ASSERT_TRUE(backend->set_len(4096));
  EXPECT_EQ(*backend->read(12, 3), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_TRUE(backend->sync_data(SyncMode::Full));
  EXPECT_TRUE(backend->sync_data(SyncMode::Barrier));
  // 2^63 is one more than the largest signed 64-bit offset, so it is refused before `ftruncate` is
  // reached.
  EXPECT_FALSE(backend->set_len(std::uint64_t{1} << 63));
  EXPECT_NE(backend->debug().find("FileBackend"), std::string::npos);
}

TEST(MemoryBackend, SharesItsFileAndLocksIt) {
  auto file = std::make_shared<MemoryFile>();
  auto a = MemoryBackend::create(file);
  ASSERT_TRUE(a);
  EXPECT_TRUE(MemoryBackend::create(file).error().is<DatabaseAlreadyOpen>());
  ASSERT_TRUE((*a)->write(2, bytes("xy")));
  // Destroying the backend frees the lock, while `file` keeps the bytes for the next one.
  a->reset();
  auto b = MemoryBackend::create(file);
  ASSERT_TRUE(b);
  EXPECT_EQ(*(*b)->read(0, 4), (std::vector<std::uint8_t>{0, 0, 'x', 'y'}));
  // The file is 4 bytes long, so reading 3..4 runs one byte past its end.
  EXPECT_FALSE((*b)->read(3, 2));
}

TEST(CrashDisk, PowerLossKeepsSyncedWritesAndDecidesTheRest) {
  // The first write is synced and must survive in both modes; the fate of the second, which is not
  // synced, depends on the mode. The backend stays usable after the loss and reads what the disk
  // kept.
  const struct {
    LossMode mode;
    std::string_view tail;
  } cases[] = {{LossMode::KeepAll, "BBBB"}, {LossMode::DropAll, "AAAA"}};
  for (const auto& c : cases) {
    auto disk = std::make_shared<CrashDisk>();
    auto backend = CrashBackend::create(disk);
    ASSERT_TRUE(backend);
    ASSERT_TRUE((*backend)->write(0, bytes("AAAAAAAA")));
    ASSERT_TRUE((*backend)->sync_data(SyncMode::Full));
    ASSERT_TRUE((*backend)->write(4, bytes("BBBB")));
    EXPECT_EQ(*(*backend)->read(4, 4), bytes("BBBB")); // reads see unsynced writes
    disk->power_loss(c.mode);
    EXPECT_EQ(disk->durable_image(), bytes(std::string("AAAA") + std::string(c.tail)));
    EXPECT_EQ(*(*backend)->read(4, 4), bytes(c.tail));
  }
}

TEST(CrashDisk, RandomLossTearsWritesAtSectorGranularity) {
  bool saw_torn = false;
  // Whether a given seed tears the write is up to the random choice, so up to 64 seeds are tried
  // until one does. The uniformity of the sectors is checked for every seed tried.
  for (std::uint64_t seed = 0; seed < 64 && !saw_torn; ++seed) {
    auto disk = std::make_shared<CrashDisk>(std::vector<std::uint8_t>(4096, 0));
    auto backend = CrashBackend::create(disk);
    ASSERT_TRUE((*backend)->write(0, std::vector<std::uint8_t>(4096, 1)));
    disk->power_loss(LossMode::Random, seed);
    const auto image = disk->durable_image();
    ASSERT_EQ(image.size(), 4096u);
    std::size_t ones = 0;
    for (std::size_t s = 0; s < 8; ++s) {
      const auto first = image[s * 512];
      for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(image[s * 512 + i], first);
      // A surviving sector is filled with 1 and a lost one with 0, so `ones` counts the survivors
      // among 8 sectors; 1 to 7 of them means a torn write.
      ones += first;
    }
    saw_torn = ones != 0 && ones != 8;
  }
  EXPECT_TRUE(saw_torn);
}

TEST(CrashDisk, FailAfterStopsEveryLaterOperation) {
  auto disk = std::make_shared<CrashDisk>();
  auto backend = CrashBackend::create(disk);
  // The write and the sync use up the two permitted operations. The refused write and resize don't
  // raise the count, and they leave no trace in the image, even under `KeepAll`.
  disk->fail_after(2);
  EXPECT_TRUE((*backend)->write(0, bytes("a")));
  EXPECT_TRUE((*backend)->sync_data(SyncMode::Full));
  EXPECT_TRUE((*backend)->write(1, bytes("b")).error().is<Io>());
  EXPECT_TRUE((*backend)->set_len(0).error().is<Io>());
  EXPECT_EQ(disk->operations(), 2u);
  EXPECT_EQ(disk->syncs(), 1u);
  disk->power_loss(LossMode::KeepAll);
  EXPECT_EQ(disk->durable_image(), bytes("a"));
  // The power loss also ended the failing state, so the same backend accepts writes again.
  EXPECT_TRUE((*backend)->write(1, bytes("b")));
}

} // namespace
} // namespace vora::tree_store::page_store::file_backend
