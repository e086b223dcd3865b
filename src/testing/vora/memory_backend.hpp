// Backends for tests: an in-memory file, and a crash-simulating disk that remembers which writes
// reached stable storage and, on a simulated power loss, keeps, drops or tears each write made
// since the last sync. Both are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vora/tree_store/page_store/storage_backend.hpp"

namespace vora::tree_store::page_store::file_backend {

// An in-memory file that outlives its backends, so that a test can open it again. At most one
// backend holds it at a time, as the file lock would have it.
struct MemoryFile {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  bool locked = false;
};

class MemoryBackend final : public StorageBackend {
public:
  // `DatabaseAlreadyOpen` while another backend holds the file.
  static std::expected<std::unique_ptr<MemoryBackend>, DatabaseError>
  create(std::shared_ptr<MemoryFile> file);
  ~MemoryBackend() override;

  std::string debug() const override { return "MemoryBackend"; }
  std::expected<std::uint64_t, StorageError> len() const override;
  std::expected<std::vector<std::uint8_t>, StorageError> read(std::uint64_t offset,
                                                              std::size_t length) const override;
  std::expected<void, StorageError> set_len(std::uint64_t length) override;
  std::expected<void, StorageError> sync_data(SyncMode) override { return {}; }
  std::expected<void, StorageError> write(std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes) override;

private:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  std::shared_ptr<MemoryFile> file_;
};

// What a simulated power loss does with each write or resize made since the last sync.
enum class LossMode {
  KeepAll, // everything reached the disk
  DropAll, // nothing did
  Random,  // each one is kept, dropped, or (a write) torn at 512-byte sector granularity
};

// A disk with a volatile view (what reads see) and a durable image (what survives power loss).
class CrashDisk {
public:
  CrashDisk() = default;
  explicit CrashDisk(std::vector<std::uint8_t> durable);

  // From now on, only `count` more writes, resizes and syncs succeed; later ones fail with an
  // I/O error, as if the process had died at that point.
  void fail_after(std::uint64_t count);
  // Operations (writes, resizes, syncs) performed so far.
  std::uint64_t operations() const;
  std::uint64_t syncs() const;
  std::uint64_t resizes() const;
  // Simulates a power loss: the durable image takes the unsynced changes as `mode` says, the
  // volatile view becomes the durable image, and failure injection is reset.
  void power_loss(LossMode mode, std::uint64_t seed = 0);
  std::vector<std::uint8_t> durable_image() const;
  std::vector<std::uint8_t> volatile_image() const;
  // The length reads see.
  std::uint64_t volatile_length() const;

private:
  friend class CrashBackend;
  struct Pending {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes; // a write; empty with `resize` set for a set_len
    std::optional<std::uint64_t> resize;
  };
  // Counts one mutating operation; false when it must fail.
  bool admit();

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> durable_;
  std::vector<std::uint8_t> current_;
  std::vector<Pending> pending_;
  std::uint64_t operations_ = 0;
  std::uint64_t syncs_ = 0;
  std::uint64_t resizes_ = 0;
  std::optional<std::uint64_t> budget_;
  bool locked_ = false;
};

class CrashBackend final : public StorageBackend {
public:
  static std::expected<std::unique_ptr<CrashBackend>, DatabaseError>
  create(std::shared_ptr<CrashDisk> disk);
  ~CrashBackend() override;

  std::string debug() const override { return "CrashBackend"; }
  std::expected<std::uint64_t, StorageError> len() const override;
  std::expected<std::vector<std::uint8_t>, StorageError> read(std::uint64_t offset,
                                                              std::size_t length) const override;
  std::expected<void, StorageError> set_len(std::uint64_t length) override;
  std::expected<void, StorageError> sync_data(SyncMode mode) override;
  std::expected<void, StorageError> write(std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes) override;

private:
  explicit CrashBackend(std::shared_ptr<CrashDisk> disk) : disk_(std::move(disk)) {}
  std::shared_ptr<CrashDisk> disk_;
};

} // namespace vora::tree_store::page_store::file_backend
