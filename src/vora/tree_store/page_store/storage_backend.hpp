// The one seam between the database and its file: positioned reads and writes, length,
// resizing and syncing. Implementations must be safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vora/error.hpp"

namespace vora::tree_store::page_store {

// How far a sync goes: `Full` waits until the data is on stable storage; `Barrier` only promises
// that writes before it reach stable storage before writes after it.
enum class SyncMode { Full, Barrier };

class StorageBackend {
public:
  virtual ~StorageBackend() = default;

  // A diagnostic description of the backend.
  virtual std::string debug() const = 0;
  virtual std::expected<std::uint64_t, StorageError> len() const = 0;
  // Exactly `length` bytes at `offset`; a range past the end of the file is an error.
  virtual std::expected<std::vector<std::uint8_t>, StorageError> read(std::uint64_t offset,
                                                                      std::size_t length) const = 0;
  virtual std::expected<void, StorageError> set_len(std::uint64_t length) = 0;
  virtual std::expected<void, StorageError> sync_data(SyncMode mode) = 0;
  // Writes every byte; writing past the end extends the file.
  virtual std::expected<void, StorageError> write(std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes) = 0;
};

} // namespace vora::tree_store::page_store
