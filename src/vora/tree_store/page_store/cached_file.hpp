// The page cache between the page manager and the storage backend: a read cache of clean pages
// in 131 independently locked stripes, a write buffer of changed pages written back on demand,
// and the latch that turns every file operation after a failed one into `PreviousIo`.
// Thread-safe: read transactions read concurrently with the one write transaction. Lock order:
// the write-buffer lock before a stripe lock, never the reverse.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vora/tree_store/page_store/lru_cache.hpp"
#include "vora/tree_store/page_store/storage_backend.hpp"

namespace vora::tree_store::page_store {

// A page's bytes, shared by reference count. Readers only ever see it as const; a writer holds it
// alone.
using PageBuffer = std::shared_ptr<std::vector<std::uint8_t>>;
using ConstPageBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// `Committed` promises that the range belongs to a committed snapshot, so it cannot be pending
// in the write buffer.
enum class ReadHint { Normal = 0, Committed = 1 };

// Whether the caller writes the whole range, so its old contents need not be read.
enum class Overwrite { No, Yes };

struct WriteBuffer {
  std::mutex mutex;
  // Absent while a WritablePage for that offset is alive.
  LruCache<std::optional<PageBuffer>> cache;
};

// Exclusive access to one pending page; dropping it hands the buffer back to the write buffer.
class WritablePage {
public:
  WritablePage(std::shared_ptr<WriteBuffer> buffer, std::uint64_t offset, PageBuffer data)
      : buffer_(std::move(buffer)), offset_(offset), data_(std::move(data)) {}
  WritablePage(WritablePage&&) noexcept = default;
  WritablePage& operator=(WritablePage&&) = delete;
  ~WritablePage();

  std::span<const std::uint8_t> mem() const { return *data_; }
  // Requires that nobody else holds the buffer.
  std::span<std::uint8_t> mem_mut();
  // Whether another holder (a reader's page handle, a cached copy) shares the buffer.
  bool shared() const { return data_.use_count() > 1; }
  std::uint64_t offset() const { return offset_; }

private:
  std::shared_ptr<WriteBuffer> buffer_;
  std::uint64_t offset_;
  PageBuffer data_;
};

class CachedFile {
public:
  static constexpr std::size_t kStripes = 131;

  CachedFile(std::unique_ptr<StorageBackend> backend, std::uint64_t page_size,
             std::uint64_t read_cache_limit, std::uint64_t write_buffer_limit);
  CachedFile(const CachedFile&) = delete;

  std::expected<ConstPageBuffer, StorageError> read(std::uint64_t offset, std::uint64_t length,
                                                    ReadHint hint);
  std::expected<WritablePage, StorageError> write(std::uint64_t offset, std::uint64_t length,
                                                  Overwrite overwrite);
  std::expected<void, StorageError> write_back();
  std::expected<void, StorageError> flush(SyncMode mode);
  void discard_pending_write(std::uint64_t offset);
  // Whether a WritablePage for this offset is alive.
  bool held_writable(std::uint64_t offset);
  void evict_cached_page(std::uint64_t offset, std::uint64_t length);
  void clear_read_cache();
  std::expected<std::vector<std::uint8_t>, StorageError> read_uncached(std::uint64_t offset,
                                                                       std::uint64_t length);
  std::expected<std::uint64_t, StorageError> file_len();
  std::expected<void, StorageError> resize_file(std::uint64_t length);

  std::uint64_t read_cache_used() const { return read_cache_used_.load(); }
  std::uint64_t write_buffer_used() const { return write_buffer_used_.load(); }
  bool io_failed() const { return io_failed_.load(); }

private:
  struct Stripe {
    mutable std::shared_mutex lock;
    LruCache<PageBuffer> cache;
  };
  // The latch rule around one backend call.
  template <class F> auto guarded(F&& call) -> decltype(call());
  Stripe& stripe_for(std::uint64_t offset) { return read_stripes_[offset % kStripes]; }
  // Removes a range from the read cache (under its stripe lock) and hands it over.
  PageBuffer take_cached(std::uint64_t offset, std::uint64_t length);
  // Writes back buffered pages until `needed` bytes are freed; the write-buffer lock is held.
  std::expected<void, StorageError> make_room(std::uint64_t needed);

  std::array<Stripe, kStripes> read_stripes_;
  std::unique_ptr<StorageBackend> backend_;
  std::atomic<bool> io_failed_{false};
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::uint64_t page_size_;
  std::uint64_t read_cache_limit_;
  std::atomic<std::uint64_t> read_cache_used_{0};
  std::uint64_t write_buffer_limit_;
  std::atomic<std::uint64_t> write_buffer_used_{0};
};

} // namespace vora::tree_store::page_store
