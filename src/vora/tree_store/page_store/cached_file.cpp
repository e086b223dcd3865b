/*
 * Serves page reads from memory where it can and holds changed pages back until they must reach
 * the backend. A normal read tries the write buffer, then the stripe of its offset, then the
 * backend. A write takes the page out of the read cache and leaves an empty entry in the write
 * buffer, which the `WritablePage` fills again when it is dropped; `write_back` therefore needs
 * every `WritablePage` gone before it runs. Backend calls go through `guarded`, so one failure
 * stops later ones, while cached pages stay readable.
 */
#include "vora/tree_store/page_store/cached_file.hpp"

#include "platform/panic.hpp"

namespace vora::tree_store::page_store {

WritablePage::~WritablePage() {
  // `CachedFile::write` returns through a moved-from temporary that is destroyed while the
  // write-buffer lock is held. Without this check first, its destructor would lock the same mutex
  // again on the same thread.
  if (!buffer_) return; // moved from
  std::lock_guard lock(buffer_->mutex);
  auto* slot = buffer_->cache.get_mut(offset_);
  // A destructor must not throw: a broken rule is reported and the bytes are dropped.
  if (slot == nullptr || slot->has_value()) {
    platform::report_panic(platform::Panic(slot == nullptr
                                               ? "writable page's write-buffer entry vanished"
                                               : "writable page's write-buffer entry was refilled",
                                           std::source_location::current()));
    return;
  }
  *slot = std::move(data_);
}

std::span<std::uint8_t> WritablePage::mem_mut() {
  // A buffer taken from the read cache may still be in a reader's hands, and changing it would
  // change the page under that reader.
  KESTRUM_INVARIANT(data_.use_count() == 1, "writable page buffer is shared");
  return *data_;
}

CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, std::uint64_t page_size,
                       std::uint64_t read_cache_limit, std::uint64_t write_buffer_limit)
    : backend_(std::move(backend)), write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size), read_cache_limit_(read_cache_limit),
      write_buffer_limit_(write_buffer_limit) {}

template <class F> auto CachedFile::guarded(F&& call) -> decltype(call()) {
  if (io_failed_.load(std::memory_order_acquire))
    return std::unexpected(StorageError::previous_io());
  auto result = call();
  if (!result) io_failed_.store(true, std::memory_order_release);
  return result;
}

std::expected<ConstPageBuffer, StorageError> CachedFile::read(std::uint64_t offset,
                                                              std::uint64_t length, ReadHint hint) {
  // A buffer of another length at this offset is never handed out: a damaged page number can
  // name a block of another order where a real page starts.
  if (hint == ReadHint::Normal) {
    std::lock_guard lock(write_buffer_->mutex);
    if (const auto* pending = write_buffer_->cache.get(offset)) {
      // Only a damaged page number leads a reader to a page the writer holds.
      if (!pending->has_value())
        return std::unexpected(StorageError::corrupted(
            fmt::format("read of the page at offset {} while it is held writable", offset)));
      if ((**pending)->size() == length) return ConstPageBuffer(**pending);
    }
  }
  Stripe& stripe = stripe_for(offset);
  {
    std::shared_lock lock(stripe.lock);
    if (const auto* hit = stripe.cache.get(offset); hit && (*hit)->size() == length)
      return ConstPageBuffer(*hit);
  }
  auto bytes = guarded([&] { return backend_->read(offset, length); });
  if (!bytes) return std::unexpected(bytes.error());
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
  const std::uint64_t before = read_cache_used_.fetch_add(length);
  std::lock_guard lock(stripe.lock);
  if (auto replaced = stripe.cache.insert(offset, buffer))
    read_cache_used_.fetch_sub((*replaced)->size());
  // Victims come from this stripe, whose lock is already held. The new page can be one of them:
  // with a limit of 0 and a length of 512 it is evicted at once, usage returns to 0 and the caller
  // still shares the buffer.
  if (length != 0 && before + length > read_cache_limit_) {
    std::uint64_t freed = 0;
    while (freed < length) {
      auto victim = stripe.cache.pop_victim();
      if (!victim) break;
      freed += victim->second->size();
    }
    read_cache_used_.fetch_sub(freed);
  }
  return ConstPageBuffer(std::move(buffer));
}

std::expected<void, StorageError> CachedFile::make_room(std::uint64_t needed) {
  auto& cache = write_buffer_->cache;
  std::uint64_t freed = 0;
  while (cache.len() != 0 && freed < needed) {
    // Live pages go back into the queue, so the length does not shrink as they are passed over.
    // The count fixed here ends the search after one round when no entry can be written.
    const std::size_t tries = cache.len();
    std::optional<std::pair<std::uint64_t, std::optional<PageBuffer>>> victim;
    for (std::size_t i = 0; i < tries; ++i) {
      auto v = cache.pop_victim();
      if (!v) break;
      if (v->second.has_value()) {
        victim = std::move(v);
        break;
      }
      // A live WritablePage: it goes back to the end of the queue.
      cache.insert(v->first, std::nullopt);
    }
    // With none but live pages left this is still success, and the buffer may grow past its limit.
    if (!victim) return {};
    const auto& data = *victim->second;
    auto written = guarded([&] { return backend_->write(victim->first, *data); });
    if (!written) {
      // The unwritten change must not be lost, so the victim goes back; its size has not been
      // taken off yet and stays counted.
      const auto again = cache.insert(victim->first, std::move(victim->second));
      KESTRUM_INVARIANT(!again, "write-buffer victim reappeared");
      return written;
    }
    write_buffer_used_.fetch_sub(data->size());
    freed += data->size();
  }
  return {};
}

std::expected<WritablePage, StorageError>
CachedFile::write(std::uint64_t offset, std::uint64_t length, Overwrite overwrite) {
  KESTRUM_INVARIANT(offset % page_size_ == 0, "unaligned page write");
  std::lock_guard lock(write_buffer_->mutex);
  PageBuffer candidate = take_cached(offset, length);
  auto& cache = write_buffer_->cache;
  if (auto* pending = cache.get_mut(offset)) {
    KESTRUM_INVARIANT(pending->has_value(), "page is already being written");
    // These bytes were counted when the entry was made, so usage does not change. The earlier
    // contents come back even for `Overwrite::Yes`.
    PageBuffer data = std::move(**pending);
    pending->reset();
    return WritablePage(write_buffer_, offset, std::move(data));
  }
  // The new page is counted before room is made: with a limit of 1024, 1024 bytes in use and a
  // length of 512, the total of 1536 asks `make_room` to free 512.
  const std::uint64_t total = write_buffer_used_.fetch_add(length) + length;
  if (length != 0 && total > write_buffer_limit_) {
    if (auto room = make_room(length); !room) {
      write_buffer_used_.fetch_sub(length);
      return std::unexpected(room.error());
    }
  }
  PageBuffer contents;
  if (candidate) {
    contents = std::move(candidate);
  } else if (overwrite == Overwrite::Yes) {
    contents = std::make_shared<std::vector<std::uint8_t>>(length);
  } else {
    auto bytes = guarded([&] { return backend_->read(offset, length); });
    if (!bytes) {
      write_buffer_used_.fetch_sub(length);
      return std::unexpected(bytes.error());
    }
    contents = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
  }
  // The empty entry goes in after the steps that can fail. If it went in earlier, a failed read
  // would leave it with no `WritablePage` to fill it, and `write_back` would panic on it.
  const auto previous = cache.insert(offset, std::nullopt);
  KESTRUM_INVARIANT(!previous, "write-buffer entry appeared during a write");
  return WritablePage(write_buffer_, offset, std::move(contents));
}

std::expected<void, StorageError> CachedFile::write_back() {
  std::lock_guard lock(write_buffer_->mutex);
  auto& cache = write_buffer_->cache;
  std::expected<void, StorageError> result;
  cache.for_each([&](std::uint64_t offset, const std::optional<PageBuffer>& data) {
    if (!result) return;
    KESTRUM_INVARIANT(data.has_value(), "write-back while a page is being written");
    result = guarded([&] { return backend_->write(offset, **data); });
  });
  if (!result) return result;
  bool caching = true;
  cache.for_each([&](std::uint64_t offset, std::optional<PageBuffer>& data) {
    PageBuffer page = std::move(*data);
    if (!caching) return;
    const std::uint64_t size = page->size();
    // Caching stops at the first page that does not fit, and nothing is evicted for it: with an
    // empty cache, a limit of 1024 and four pages of 512, the third would make 1536, so two are
    // kept.
    if (read_cache_used_.fetch_add(size) + size > read_cache_limit_) {
      read_cache_used_.fetch_sub(size);
      caching = false;
      return;
    }
    Stripe& stripe = stripe_for(offset);
    std::lock_guard stripe_lock(stripe.lock);
    if (auto replaced = stripe.cache.insert(offset, std::move(page)))
      read_cache_used_.fetch_sub((*replaced)->size());
  });
  write_buffer_used_.store(0);
  // The pass above left null buffers in the entries, so they must go before the lock is released.
  cache.clear();
  return {};
}

std::expected<void, StorageError> CachedFile::flush(SyncMode mode) {
  if (auto r = write_back(); !r) return r;
  return guarded([&] { return backend_->sync_data(mode); });
}

bool CachedFile::held_writable(std::uint64_t offset) {
  std::lock_guard lock(write_buffer_->mutex);
  const auto* pending = write_buffer_->cache.get(offset);
  return pending != nullptr && !pending->has_value();
}

void CachedFile::discard_pending_write(std::uint64_t offset) {
  KESTRUM_INVARIANT(offset % page_size_ == 0, "unaligned pending-write discard");
  std::lock_guard lock(write_buffer_->mutex);
  // The entry of a page being written stays: its WritablePage hands the bytes back into it.
  const auto* pending = write_buffer_->cache.get(offset);
  if (pending == nullptr) return;
  KESTRUM_INVARIANT(pending->has_value(), "discard of a page that is being written");
  write_buffer_used_.fetch_sub((**write_buffer_->cache.remove(offset))->size());
}

PageBuffer CachedFile::take_cached(std::uint64_t offset, std::uint64_t length) {
  Stripe& stripe = stripe_for(offset);
  std::lock_guard lock(stripe.lock);
  auto removed = stripe.cache.remove(offset);
  if (!removed) return nullptr;
  read_cache_used_.fetch_sub((*removed)->size());
  // A copy of another length (read through a damaged page number) is dropped, not reused.
  if ((*removed)->size() != length) return nullptr;
  return std::move(*removed);
}

void CachedFile::evict_cached_page(std::uint64_t offset, std::uint64_t length) {
  (void)take_cached(offset, length);
}

void CachedFile::clear_read_cache() {
  // Subtracting what was popped, rather than storing 0, keeps the count right while other threads
  // fill stripes already passed.
  for (auto& stripe : read_stripes_) {
    std::lock_guard lock(stripe.lock);
    while (auto victim = stripe.cache.pop_victim())
      read_cache_used_.fetch_sub(victim->second->size());
  }
}

std::expected<std::vector<std::uint8_t>, StorageError>
CachedFile::read_uncached(std::uint64_t offset, std::uint64_t length) {
  return guarded([&] { return backend_->read(offset, length); });
}

std::expected<std::uint64_t, StorageError> CachedFile::file_len() {
  return guarded([&] { return backend_->len(); });
}

std::expected<void, StorageError> CachedFile::resize_file(std::uint64_t length) {
  // Cached pages past a new, shorter end would otherwise still be served. The write buffer is left
  // as it is.
  clear_read_cache();
  return guarded([&] { return backend_->set_len(length); });
}

} // namespace vora::tree_store::page_store
