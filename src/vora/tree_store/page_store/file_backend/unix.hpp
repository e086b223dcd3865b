// The file backend: a database file of the operating system under an exclusive, non-blocking
// advisory lock held for the backend's whole life. Positioned I/O only, so any number of threads
// may call it at once.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "vora/tree_store/page_store/storage_backend.hpp"

namespace vora::tree_store::page_store::file_backend {

class FileBackend final : public StorageBackend {
public:
  // Takes over `fd` and locks it; on failure the descriptor is closed. A lock held through
  // another open file description (this process or another) gives `DatabaseAlreadyOpen`.
  static std::expected<FileBackend, DatabaseError> create(int fd);
  // Opens `path` for reading and writing (created with mode 0666 before the umask when missing,
  // close-on-exec) and locks it.
  static std::expected<FileBackend, DatabaseError> open(const std::string& path);

  FileBackend(FileBackend&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileBackend& operator=(FileBackend&&) = delete;
  FileBackend(const FileBackend&) = delete;
  ~FileBackend() override;

  std::string debug() const override;
  std::expected<std::uint64_t, StorageError> len() const override;
  std::expected<std::vector<std::uint8_t>, StorageError> read(std::uint64_t offset,
                                                              std::size_t length) const override;
  std::expected<void, StorageError> set_len(std::uint64_t length) override;
  std::expected<void, StorageError> sync_data(SyncMode mode) override;
  std::expected<void, StorageError> write(std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes) override;

private:
  explicit FileBackend(int fd) : fd_(fd) {}
  int fd_;
};

} // namespace vora::tree_store::page_store::file_backend
