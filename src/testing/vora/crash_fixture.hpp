// Test helper: opening a page manager over a crash-simulating disk, and the process dying with
// the file open. Single-threaded.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "testing/vora/memory_backend.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora::tree_store::page_store {

// Regions of 64 pages, so that files have several.
inline PageManagerOptions small_regions(std::uint64_t page_size = 4096) {
  PageManagerOptions o;
  o.page_size = page_size;
  o.region_size = 64 * page_size;
  return o;
}

inline std::shared_ptr<TransactionalMemory>
open_disk(const std::shared_ptr<file_backend::CrashDisk>& disk,
          const PageManagerOptions& options = small_regions()) {
  auto mem =
      TransactionalMemory::open(std::move(*file_backend::CrashBackend::create(disk)), options);
  if (!mem) {
    ADD_FAILURE() << Error(mem.error()).message();
    return nullptr;
  }
  return *mem;
}

// The process stops with the file open: nothing more reaches the disk, and the power goes.
inline void die(const std::shared_ptr<file_backend::CrashDisk>& disk,
                std::shared_ptr<TransactionalMemory>& mem) {
  disk->fail_after(0);
  mem.reset();
  disk->power_loss(file_backend::LossMode::KeepAll);
}

} // namespace vora::tree_store::page_store
