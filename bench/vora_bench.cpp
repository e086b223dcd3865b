// The page store's costs that a user feels: a durable commit of one page (against the raw write
// and data sync it rests on), and opening a 1 GiB file, clean or needing a repair (the tree walk
// stubbed to a flat list of the reachable pages). The files live in one temporary folder that is
// removed at exit; at most one 1 GiB file exists at a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "testing/temp_dir.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"
#include "vora/tree_store/page_store/repair.hpp"

namespace {

using kestrum_testing::TempDir;

using namespace vora::tree_store::page_store;
using vora::tree_store::TreeRoot;
namespace fs = std::filesystem;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kGiBPages = (std::uint64_t{1} << 30) / kPage;

TempDir& temp_dir() {
  static TempDir dir{"vora-bench"};
  return dir;
}

std::shared_ptr<TransactionalMemory> open_db(const fs::path& path) {
  auto backend = file_backend::FileBackend::open(path.string());
  if (!backend) std::abort();
  auto mem = TransactionalMemory::open(
      std::make_unique<file_backend::FileBackend>(std::move(*backend)), {});
  if (!mem) std::abort();
  return *mem;
}

// One pwrite of a page plus fdatasync: the floor under any durable commit. It is measured once
// after every commit, in turn with it, so that both see the disk in the same state (a floor
// measured apart drifts with the disk's cache and the other work on the machine).
class RawWriteSync {
public:
  RawWriteSync() : path_(temp_dir().path() / "raw"), page_(kPage, 1) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
    round(); // the first write extends the file; the measured ones overwrite the page
  }
  ~RawWriteSync() {
    ::close(fd_);
    fs::remove(path_);
  }
  RawWriteSync(const RawWriteSync&) = delete;
  RawWriteSync& operator=(const RawWriteSync&) = delete;

  void round() {
    if (::pwrite(fd_, page_.data(), page_.size(), 0) < 0 || ::fdatasync(fd_) != 0) std::abort();
  }

private:
  fs::path path_;
  std::vector<std::uint8_t> page_;
  int fd_ = -1;
};

void BM_DurableCommitOfOnePage(benchmark::State& state) {
  const auto protocol = state.range(0) ? CommitProtocol::TwoPhase : CommitProtocol::OnePhase;
  const auto path = temp_dir().path() / "commit.vora";
  fs::remove(path);
  auto mem = open_db(path);
  if (!mem->mark_recovery_required()) std::abort();
  auto off = PageTracker::off();
  std::optional<PageNumber> previous;
  std::uint64_t id = 1;
  RawWriteSync raw;
  std::chrono::duration<double> commits{0}, raws{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = mem->allocate(kPage, off);
    if (!page) std::abort();
    page->memory_mut()[0] = static_cast<std::uint8_t>(id);
    const TreeRoot root{page->get_page_number(), {id, 0}, 1};
    { auto done = std::move(*page); }
    if (!mem->commit({root, {}, {}}, id++, SyncMode::Full, protocol)) std::abort();
    // The page of the previous commit is no longer reachable: the file stays small.
    if (previous && !mem->free(*previous, off)) std::abort();
    previous = root.root_page;
    const auto committed = std::chrono::steady_clock::now();
    raw.round();
    const std::chrono::duration<double> commit = committed - start;
    commits += commit;
    raws += std::chrono::steady_clock::now() - committed;
    state.SetIterationTime(commit.count());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["raw_write_sync_us"] = raws.count() / iterations * 1e6;
  // How many plain one-page write+fdatasync rounds one commit costs.
  state.counters["x_raw"] = commits.count() / raws.count();
  mem.reset();
  fs::remove(path);
}
BENCHMARK(BM_DurableCommitOfOnePage)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("two_phase")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A 1 GiB file of single pages, all reachable, closed cleanly.
fs::path big_file() {
  const auto path = temp_dir().path() / "big.vora";
  if (fs::exists(path)) return path;
  auto mem = open_db(path);
  if (!mem->mark_recovery_required()) std::abort();
  auto off = PageTracker::off();
  for (std::uint64_t i = 0; i < kGiBPages; ++i) {
    if (!mem->allocate(kPage, off)) std::abort();
  }
  if (!mem->commit({}, 1, SyncMode::Full, CommitProtocol::TwoPhase)) std::abort();
  return path;
}

// The reachable pages of the big file, listed flat instead of walked from tree roots.
class FlatList final : public ReachablePages {
public:
  std::vector<PageNumber> pages;
  std::expected<bool, vora::StorageError> verify(TransactionalMemory&) override { return true; }
  std::expected<void, vora::StorageError> for_each_page(TransactionalMemory&,
                                                        const PageVisitor& visit) override {
    for (const auto& p : pages)
      if (auto r = visit(p); !r) return r;
    return {};
  }
};

void set_recovery_flag(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  std::uint8_t flags = 0;
  if (::pread(fd, &flags, 1, 9) != 1) std::abort();
  flags |= 2;
  if (::pwrite(fd, &flags, 1, 9) != 1 || ::fdatasync(fd) != 0) std::abort();
  ::close(fd);
}

void BM_OpenCleanFile(benchmark::State& state) {
  const auto path = big_file();
  for (auto _ : state) {
    auto mem = open_db(path);
    if (mem->needs_repair()) std::abort();
    state.PauseTiming();
    mem.reset(); // closing writes the allocator state back: not part of opening
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
}
BENCHMARK(BM_OpenCleanFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenFileThatNeedsRepair(benchmark::State& state) {
  const auto path = big_file();
  FlatList reachable;
  {
    auto mem = open_db(path);
    // Every data page but the free-index page: what the trees of the file would reach.
    const auto free_index = mem->header().free_index_page;
    for (std::uint32_t i = 0; i <= kGiBPages; ++i)
      if (PageNumber{0, i, 0} != free_index) reachable.pages.push_back({0, i, 0});
    reachable.pages.resize(kGiBPages);
  }
  for (auto _ : state) {
    state.PauseTiming();
    set_recovery_flag(path);
    state.ResumeTiming();
    auto mem = open_db(path);
    if (!mem->needs_repair()) std::abort();
    if (!repair_allocators(*mem, reachable)) std::abort();
    state.PauseTiming();
    mem.reset();
    state.ResumeTiming();
  }
  state.counters["pages"] = static_cast<double>(reachable.pages.size());
  fs::remove(path);
}
BENCHMARK(BM_OpenFileThatNeedsRepair)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
