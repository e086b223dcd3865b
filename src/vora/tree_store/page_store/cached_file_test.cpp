/*
 * Checks the page cache against an in-memory backend that counts calls and can be told to fail.
 * The counts show where a page came from: an unchanged `reads` means that memory served it, and
 * `writes` shows when buffered pages reach the file. The starting file has 16 pages, each filled
 * with its own number, so one byte tells which page was read. A `WritablePage` must be dropped
 * before its bytes are back in the write buffer, which is why many tests write inside a block or
 * loop body.
 */
#include "vora/tree_store/page_store/cached_file.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/file_backend/memory.hpp"

namespace vora::tree_store::page_store {
namespace {

constexpr std::uint64_t kPage = 512;

// Counts backend calls and fails every call once `fail` is set.
class CountingBackend final : public StorageBackend {
public:
  explicit CountingBackend(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  mutable int reads = 0;
  int writes = 0;
  bool fail = false;

  std::string debug() const override { return "CountingBackend"; }
  std::expected<std::uint64_t, StorageError> len() const override {
    if (fail) return error();
    return bytes_.size();
  }
  std::expected<std::vector<std::uint8_t>, StorageError> read(std::uint64_t offset,
                                                              std::size_t length) const override {
    // Counted before the failure check, so refused calls count too. Reading past the end is an
    // error, while `write` below extends the file.
    ++reads;
    if (fail || offset + length > bytes_.size()) return error();
    return std::vector<std::uint8_t>(bytes_.begin() + static_cast<long>(offset),
                                     bytes_.begin() + static_cast<long>(offset + length));
  }
  std::expected<void, StorageError> set_len(std::uint64_t length) override {
    if (fail) return error();
    bytes_.resize(length);
    return {};
  }
  std::expected<void, StorageError> sync_data(SyncMode) override {
    if (fail) return error();
    return {};
  }
  std::expected<void, StorageError> write(std::uint64_t offset,
                                          std::span<const std::uint8_t> data) override {
    ++writes;
    if (fail) return error();
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<long>(offset));
    return {};
  }
  std::uint8_t at(std::size_t i) const { return bytes_[i]; }

private:
  static std::unexpected<StorageError> error() {
    return std::unexpected(StorageError::io(platform::IoError::from_errno(EIO)));
  }
  std::vector<std::uint8_t> bytes_;
};

struct Fixture {
  // Must stay declared before `file`: members are initialised in this order, so the raw pointer is
  // taken before the constructor moves the backend into `file`, which owns it from then on.
  CountingBackend* backend;
  CachedFile file;
  explicit Fixture(std::uint64_t read_limit = 1 << 20, std::uint64_t write_limit = 1 << 20)
      : Fixture(std::make_unique<CountingBackend>(pattern()), read_limit, write_limit) {}
  static std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> bytes(16 * kPage);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / kPage);
    return bytes;
  }

private:
  Fixture(std::unique_ptr<CountingBackend> b, std::uint64_t r, std::uint64_t w)
      : backend(b.get()), file(std::move(b), kPage, r, w) {}
};

TEST(CachedFile, SecondReadIsServedFromTheReadCache) {
  Fixture f;
  auto first = f.file.read(kPage, kPage, ReadHint::Normal);
  ASSERT_TRUE(first);
  EXPECT_EQ((**first)[0], 1);
  auto second = f.file.read(kPage, kPage, ReadHint::Normal);
  EXPECT_EQ(f.backend->reads, 1);
  EXPECT_EQ(first->get(), second->get()); // the same shared buffer, no copy
  EXPECT_EQ(f.file.read_cache_used(), kPage);
}

TEST(CachedFile, ZeroReadCacheStillReturnsData) {
  Fixture f(0);
  for (int i = 0; i < 3; ++i) {
    // The page is inserted and evicted within the same read, as 0 + 512 exceeds the limit of 0;
    // the returned buffer keeps the bytes alive.
    auto page = f.file.read(2 * kPage, kPage, ReadHint::Normal);
    ASSERT_TRUE(page);
    EXPECT_EQ((**page)[0], 2);
  }
  EXPECT_EQ(f.backend->reads, 3);
  EXPECT_EQ(f.file.read_cache_used(), 0u);
}

TEST(CachedFile, WriteTakesThePageOutOfTheReadCacheAndReusesItsContents) {
  Fixture f;
  // The returned handle is a temporary and is gone after this statement. If it were kept, the
  // buffer would be shared and `mem_mut` below would panic.
  ASSERT_TRUE(f.file.read(3 * kPage, kPage, ReadHint::Normal));
  {
    auto page = f.file.write(3 * kPage, kPage, Overwrite::Yes);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem()[0], 3); // the cached contents, not zeros
    page->mem_mut()[0] = 99;
  }
  EXPECT_EQ(f.file.read_cache_used(), 0u);
  EXPECT_EQ(f.file.write_buffer_used(), kPage);
  EXPECT_EQ(f.backend->reads, 1);
  // The running transaction reads its own pending change; a committed read does not.
  EXPECT_EQ((**f.file.read(3 * kPage, kPage, ReadHint::Normal))[0], 99);
  // `Committed` skips the write buffer, and the file still holds 3 because nothing has been
  // written back yet.
  EXPECT_EQ((**f.file.read(3 * kPage, kPage, ReadHint::Committed))[0], 3);
}

TEST(CachedFile, RewritingABufferedPageReturnsItsBufferedContents) {
  Fixture f;
  {
    auto page = f.file.write(4 * kPage, kPage, Overwrite::No);
    EXPECT_EQ(page->mem()[0], 4);
    page->mem_mut()[1] = 7;
  }
  const int reads = f.backend->reads;
  auto again = f.file.write(4 * kPage, kPage, Overwrite::Yes);
  EXPECT_EQ(again->mem()[1], 7);
  EXPECT_EQ(f.backend->reads, reads);
}

TEST(CachedFile, FreshOverwritePageIsZeroFilled) {
  Fixture f;
  auto page = f.file.write(5 * kPage, kPage, Overwrite::Yes);
  EXPECT_EQ(page->mem()[0], 0);
  EXPECT_EQ(f.backend->reads, 0);
}

TEST(CachedFile, WriteBackWritesPendingPagesAndCachesThemUpToTheLimit) {
  Fixture f(2 * kPage);
  for (int i = 0; i < 4; ++i) {
    auto page = f.file.write(static_cast<std::uint64_t>(i) * kPage, kPage, Overwrite::Yes);
    page->mem_mut()[0] = static_cast<std::uint8_t>(100 + i);
  }
  ASSERT_TRUE(f.file.write_back());
  EXPECT_EQ(f.backend->writes, 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(f.backend->at(static_cast<std::size_t>(i) * kPage), 100 + i);
  EXPECT_EQ(f.file.write_buffer_used(), 0u);
  EXPECT_EQ(f.file.read_cache_used(), 2 * kPage);
}

TEST(CachedFile, FullWriteBufferWritesVictimsBack) {
  Fixture f(1 << 20, 2 * kPage);
  for (int i = 0; i < 3; ++i) {
    auto page = f.file.write(static_cast<std::uint64_t>(i) * kPage, kPage, Overwrite::Yes);
    page->mem_mut()[0] = 42;
  }
  // The third page brings the total to 1536 against a limit of 1024, so one earlier page of 512 is
  // written out and 1024 bytes stay buffered.
  EXPECT_EQ(f.backend->writes, 1);
  EXPECT_EQ(f.file.write_buffer_used(), 2 * kPage);
  // Live writable pages are never victims: the write goes ahead without writing anything back.
  Fixture g(1 << 20, kPage);
  auto a = g.file.write(0, kPage, Overwrite::Yes);
  auto b = g.file.write(kPage, kPage, Overwrite::Yes);
  // 1024 bytes are now counted against a limit of 512: `make_room` found just the empty entry of
  // the first page and gave up without an error.
  ASSERT_TRUE(b);
  EXPECT_EQ(g.backend->writes, 0);
}

TEST(CachedFile, FailedOperationLatchesPreviousIo) {
  Fixture f;
  ASSERT_TRUE(f.file.read(0, kPage, ReadHint::Normal));
  { auto page = f.file.write(kPage, kPage, Overwrite::Yes); }
  f.backend->fail = true;
  // The write of the pending page fails, so the sync is not reached. This first failure reports
  // `Io`; later calls that need the backend get `PreviousIo` from the latch.
  const auto failed = f.file.flush(SyncMode::Full);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<Io>());
  EXPECT_TRUE(f.file.io_failed());
  f.backend->fail = false; // even a healthy backend is not asked again
  EXPECT_TRUE(f.file.read(6 * kPage, kPage, ReadHint::Normal).error().is<PreviousIo>());
  EXPECT_TRUE(f.file.flush(SyncMode::Full).error().is<PreviousIo>());
  EXPECT_TRUE(f.file.file_len().error().is<PreviousIo>());
  EXPECT_TRUE(f.file.read(0, kPage, ReadHint::Normal)); // cached pages are still served
  EXPECT_EQ(f.file.write_buffer_used(), kPage);         // the pending page stayed
}

TEST(CachedFile, DiscardAndEvictDropBothCopies) {
  Fixture f;
  { auto page = f.file.write(kPage, kPage, Overwrite::Yes); }
  ASSERT_TRUE(f.file.read(2 * kPage, kPage, ReadHint::Normal));
  f.file.discard_pending_write(kPage);
  f.file.evict_cached_page(2 * kPage, kPage);
  EXPECT_EQ(f.file.write_buffer_used(), 0u);
  EXPECT_EQ(f.file.read_cache_used(), 0u);
  ASSERT_TRUE(f.file.write_back());
  // The first page was dropped before it reached the file, and the second was merely a read copy.
  EXPECT_EQ(f.backend->writes, 0);
}

TEST(CachedFile, ABufferOfAnotherLengthAtTheSameOffsetIsNeverHandedOut) {
  // A damaged page number can name a block of another order at the offset of a real page.
  Fixture f;
  ASSERT_TRUE(f.file.read(kPage, 2 * kPage, ReadHint::Normal));
  // The cached buffer has 1024 bytes, so asking for 512 misses and reads the file; the new buffer
  // replaces the longer one. The next read misses the other way round.
  auto one = f.file.read(kPage, kPage, ReadHint::Normal);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->size(), kPage);
  auto two = f.file.read(kPage, 2 * kPage, ReadHint::Normal);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->size(), 2 * kPage);
  EXPECT_EQ((**two)[kPage], 2);
  {
    auto page = f.file.write(kPage, kPage, Overwrite::Yes);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem().size(), kPage);
  }
  // `write` took the 1024-byte copy out of the read cache although its length did not match, and
  // did not reuse it.
  EXPECT_EQ(f.file.read_cache_used(), 0u);
  // The pending page has 512 bytes, so this read of 1024 passes it by and takes the bytes from the
  // file.
  auto pending = f.file.read(kPage, 2 * kPage, ReadHint::Normal);
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)->size(), 2 * kPage);
}

TEST(CachedFile, MisuseIsAnInternalFailure) {
  Fixture f;
  EXPECT_THROW((void)f.file.write(1, kPage, Overwrite::Yes), platform::Panic);
  auto page = f.file.write(0, kPage, Overwrite::Yes);
  // Only a damaged page number makes a reader ask for a page being written: a value, not a stop.
  const auto held = f.file.read(0, kPage, ReadHint::Normal);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is<Corrupted>());
  EXPECT_TRUE(f.file.held_writable(0));
  // The panic unwinds through the lock guard, which releases the write-buffer mutex, so the calls
  // below and the destructor of `page` can lock it again.
  EXPECT_THROW((void)f.file.write_back(), platform::Panic);
  // Discarding a page being written keeps its entry, so that dropping the page cannot throw.
  EXPECT_THROW(f.file.discard_pending_write(0), platform::Panic);
  EXPECT_TRUE(f.file.held_writable(0));
}

TEST(CachedFile, ResizeClearsTheReadCache) {
  Fixture f;
  ASSERT_TRUE(f.file.read(0, kPage, ReadHint::Normal));
  ASSERT_TRUE(f.file.resize_file(32 * kPage));
  // The cache is emptied even when the file grows, as here from 16 to 32 pages.
  EXPECT_EQ(f.file.read_cache_used(), 0u);
  EXPECT_EQ(*f.file.file_len(), 32 * kPage);
}

} // namespace
} // namespace vora::tree_store::page_store
