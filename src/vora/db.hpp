// The database handle: creates or opens a database file with its settings (`Builder`), repairs
// a file that was not closed cleanly (reporting progress to the builder's callback, which may
// stop the repair), and hands out read and write transactions. Releasing the handle saves the
// allocator state when it is not current (waiting for a running writer) and closes the file
// once the last transaction is gone.
// Threads: `begin_read` and `begin_write` may be called from any thread at once; `begin_write`
// blocks while another write transaction lives, except that a file needing recovery fails at
// once. Opening runs on the calling thread before the handle is shared. Releasing the handle on
// a thread that still holds a write transaction is an internal failure (reported, not thrown):
// the file is then left for repair.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vora/transactions.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora {

using tree_store::page_store::Initialize;
using tree_store::page_store::StorageBackend;

// Where a repair stands, handed to the repair callback by reference. Setting `aborted` stops
// the repair (`RepairAborted`) before its next step.
struct RepairProgress {
  double progress = 0.0;
  bool aborted = false;
};
using RepairCallback = std::function<void(RepairProgress&)>;

enum class FileFormat : std::uint8_t { Version2 = 2, Version3 = 3 };

class Database;

// The settings of a database; the defaults are those of the daemon.
struct Builder {
  std::uint64_t page_size = 4096;
  // Absent: the page manager's default.
  std::optional<std::uint64_t> region_size;
  std::uint64_t read_cache_bytes = 966367638;
  std::uint64_t write_cache_bytes = 107374182;
  // Called at each step of a full repair; does nothing by default.
  RepairCallback repair_callback = [](RepairProgress&) {};
  // The commit-slot format of a newly initialised file.
  FileFormat create_format = FileFormat::Version2;

  Builder& set_page_size(std::uint64_t bytes) { return page_size = bytes, *this; }
  Builder& set_region_size(std::uint64_t bytes) { return region_size = bytes, *this; }
  Builder& set_cache_sizes(std::uint64_t read_bytes, std::uint64_t write_bytes) {
    read_cache_bytes = read_bytes;
    write_cache_bytes = write_bytes;
    return *this;
  }
  Builder& set_repair_callback(RepairCallback callback) {
    repair_callback = std::move(callback);
    return *this;
  }
  Builder& set_create_format(FileFormat format) { return create_format = format, *this; }

  // Opens the file at `path` (created when missing, never truncated) under its exclusive lock; an
  // empty file becomes a new database. A lock held elsewhere is `DatabaseAlreadyOpen`.
  std::expected<Database, DatabaseError> create(const std::filesystem::path& path) const;
  // Opens a database over `backend` (already locked).
  std::expected<Database, DatabaseError> open(std::unique_ptr<StorageBackend> backend,
                                              Initialize allow_initialize) const;
};

class Database {
public:
  static Builder builder() { return {}; }
  // `Builder{}.create(path)`.
  static std::expected<Database, DatabaseError> create(const std::filesystem::path& path);
  // `settings.open(backend, allow_initialize)`.
  static std::expected<Database, DatabaseError> open(std::unique_ptr<StorageBackend> backend,
                                                     Initialize allow_initialize,
                                                     const Builder& settings = {});

  Database(Database&& other) noexcept = default;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  // The release; reports nothing.
  ~Database();

  // A reader of the last commit.
  std::expected<ReadTransaction, TransactionError> begin_read() const;
  // Waits for the writer slot. A file needing recovery (an earlier I/O failure) is `PreviousIo`
  // at once, without waiting.
  std::expected<WriteTransaction, TransactionError> begin_write() const;

  // For diagnostics and tests.
  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

private:
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)) {}
  friend struct Builder;
  void release() noexcept;

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
};

} // namespace vora
