/*
 * Implements storage backends over byte vectors held in shared memory. MemoryBackend reads and
 * changes its file's single vector directly. CrashBackend applies each change to the disk's
 * current_ at once and appends it to pending_; sync_data replays that list onto durable_, while
 * power_loss replays a chosen part of it. Between calls, durable_ with pending_ applied in order
 * therefore equals current_. A mutex in the shared file or disk guards this state, and admit and
 * the local helpers rely on their caller to hold it.
 */
#include "testing/vora/memory_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace vora::tree_store::page_store::file_backend {

namespace {

constexpr std::size_t kSector = 512;

std::unexpected<StorageError> short_read() {
  return std::unexpected(StorageError::io(platform::IoError::other("failed to fill whole buffer")));
}

std::expected<std::vector<std::uint8_t>, StorageError>
read_from(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::size_t length) {
  // Testing the offset first keeps the subtraction from wrapping. With 100 bytes stored, 20 bytes
  // at offset 90 fail because only 10 remain, while 0 bytes at offset 100 succeed.
  if (offset > bytes.size() || length > bytes.size() - offset) return short_read();
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

void write_into(std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                std::span<const std::uint8_t> data) {
  // An empty write never extends the file, even when its offset lies past the end.
  if (data.empty()) return;
  // Growth fills any gap with zeros: 4 bytes written at offset 10 of a 6-byte file make it 14
  // bytes long, with bytes 6 to 9 zero.
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
  std::memcpy(bytes.data() + offset, data.data(), data.size());
}

} // namespace

std::expected<std::unique_ptr<MemoryBackend>, DatabaseError>
MemoryBackend::create(std::shared_ptr<MemoryFile> file) {
  std::lock_guard lock(file->mutex);
  if (file->locked) return std::unexpected(DatabaseError{DatabaseAlreadyOpen{}});
  file->locked = true;
  // The new backend shares ownership of the file, so the mutex outlives the guard that is still
  // holding it.
  return std::unique_ptr<MemoryBackend>(new MemoryBackend(std::move(file)));
}

MemoryBackend::~MemoryBackend() {
  std::lock_guard lock(file_->mutex);
  file_->locked = false;
}

std::expected<std::uint64_t, StorageError> MemoryBackend::len() const {
  std::lock_guard lock(file_->mutex);
  return file_->bytes.size();
}

std::expected<std::vector<std::uint8_t>, StorageError>
MemoryBackend::read(std::uint64_t offset, std::size_t length) const {
  std::lock_guard lock(file_->mutex);
  return read_from(file_->bytes, offset, length);
}

std::expected<void, StorageError> MemoryBackend::set_len(std::uint64_t length) {
  std::lock_guard lock(file_->mutex);
  file_->bytes.resize(length);
  return {};
}

std::expected<void, StorageError> MemoryBackend::write(std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(file_->mutex);
  write_into(file_->bytes, offset, bytes);
  return {};
}

// durable_ is declared before current_, so it is copied before the argument is moved from; the
// reverse order would leave it empty.
CrashDisk::CrashDisk(std::vector<std::uint8_t> durable)
    : durable_(durable), current_(std::move(durable)) {}

void CrashDisk::fail_after(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  budget_ = count;
}

std::uint64_t CrashDisk::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::uint64_t CrashDisk::syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

std::uint64_t CrashDisk::resizes() const {
  std::lock_guard lock(mutex_);
  return resizes_;
}

// No budget means no limit. After fail_after(2), two calls pass and later ones fail without being
// counted, until power_loss clears the budget.
bool CrashDisk::admit() {
  if (budget_) {
    if (*budget_ == 0) return false;
    --*budget_;
  }
  ++operations_;
  return true;
}

// Replays pending_ oldest first, so a later surviving write wins where two overlap. The same seed
// and pending list give the same result. locked_ stays as it is, so a live backend still blocks a
// new one.
void CrashDisk::power_loss(LossMode mode, std::uint64_t seed) {
  std::lock_guard lock(mutex_);
  std::mt19937_64 rng(seed);
  for (const auto& op : pending_) {
    // 0 keeps the change, 1 drops it and 2 tears it.
    const unsigned choice = mode == LossMode::KeepAll   ? 0
                            : mode == LossMode::DropAll ? 1
                                                        : static_cast<unsigned>(rng() % 3);
    if (choice == 1) continue;
    if (op.resize) {
      // A resize is all or nothing.
      if (choice == 0 || rng() % 2 == 0) durable_.resize(*op.resize);
      continue;
    }
    if (choice == 0) {
      write_into(durable_, op.offset, op.bytes);
      continue;
    }
    // Torn: each sector of the write reached the disk or did not.
    for (std::size_t at = 0; at < op.bytes.size(); at += kSector) {
      if (rng() % 2 != 0) continue;
      // Pieces are counted from the start of the write, not from disk sector boundaries: 1300
      // bytes split into 512, 512 and 276.
      const auto n = std::min(kSector, op.bytes.size() - at);
      write_into(durable_, op.offset + at, std::span(op.bytes).subspan(at, n));
    }
  }
  pending_.clear();
  current_ = durable_;
  budget_.reset();
}

std::vector<std::uint8_t> CrashDisk::durable_image() const {
  std::lock_guard lock(mutex_);
  return durable_;
}

std::vector<std::uint8_t> CrashDisk::volatile_image() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t CrashDisk::volatile_length() const {
  std::lock_guard lock(mutex_);
  return current_.size();
}

std::expected<std::unique_ptr<CrashBackend>, DatabaseError>
CrashBackend::create(std::shared_ptr<CrashDisk> disk) {
  std::lock_guard lock(disk->mutex_);
  if (disk->locked_) return std::unexpected(DatabaseError{DatabaseAlreadyOpen{}});
  disk->locked_ = true;
  return std::unique_ptr<CrashBackend>(new CrashBackend(std::move(disk)));
}

CrashBackend::~CrashBackend() {
  std::lock_guard lock(disk_->mutex_);
  disk_->locked_ = false;
}

std::expected<std::uint64_t, StorageError> CrashBackend::len() const {
  std::lock_guard lock(disk_->mutex_);
  return disk_->current_.size();
}

// Reads bypass admit, so they still work once the budget is spent.
std::expected<std::vector<std::uint8_t>, StorageError>
CrashBackend::read(std::uint64_t offset, std::size_t length) const {
  std::lock_guard lock(disk_->mutex_);
  return read_from(disk_->current_, offset, length);
}

std::expected<void, StorageError> CrashBackend::set_len(std::uint64_t length) {
  std::lock_guard lock(disk_->mutex_);
  // Admission comes before any change, so a refused resize leaves the bytes, pending_ and resizes_
  // untouched.
  if (!disk_->admit()) return std::unexpected(StorageError::io(platform::IoError::from_errno(EIO)));
  ++disk_->resizes_;
  disk_->current_.resize(length);
  disk_->pending_.push_back({0, {}, length});
  return {};
}

std::expected<void, StorageError> CrashBackend::sync_data(SyncMode) {
  std::lock_guard lock(disk_->mutex_);
  // A refused sync keeps pending_, leaving those changes to the next power_loss.
  if (!disk_->admit()) return std::unexpected(StorageError::io(platform::IoError::from_errno(EIO)));
  ++disk_->syncs_;
  // The changes since the last sync, in order: what copying the whole volatile view would give,
  // at the cost of the changes alone.
  for (const auto& op : disk_->pending_) {
    if (op.resize)
      disk_->durable_.resize(*op.resize);
    else
      write_into(disk_->durable_, op.offset, op.bytes);
  }
  disk_->pending_.clear();
  return {};
}

std::expected<void, StorageError> CrashBackend::write(std::uint64_t offset,
                                                      std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(disk_->mutex_);
  if (!disk_->admit()) return std::unexpected(StorageError::io(platform::IoError::from_errno(EIO)));
  write_into(disk_->current_, offset, bytes);
  // The bytes are copied because the span only borrows the caller's buffer, while the entry must
  // last until a sync or power loss.
  disk_->pending_.push_back({offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {}});
  return {};
}

} // namespace vora::tree_store::page_store::file_backend
