// What a write transaction costs: a durable commit of one 200-byte insert into a table of
// 100,000 entries, against the page manager's bare durable commit of one page measured in turn
// with it; and emptying a table of 100,000 entries with `clear` against a `retain` that keeps
// nothing, in time and in pages the transaction takes. Files live in a temporary folder that is
// removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vora/transactions.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"
#include "vora_bench_data.hpp"

namespace {

using namespace vora;
using namespace vora::tree_store::page_store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vora_bench::temp_dir;

constexpr TableDefinition<StrKey, Bytes> kTable{"artifacts"};
constexpr int kEntries = 100000;

template <class T, class E> T must(std::expected<T, E> e) {
  if (!e) std::abort();
  return std::move(*e);
}
template <class E> void must(std::expected<void, E> e) {
  if (!e) std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Db {
  fs::path path;
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;

  explicit Db(std::string name) : path(temp_dir().path / name) {
    fs::remove(path);
    auto backend = file_backend::FileBackend::open(path.string());
    if (!backend) std::abort();
    mem = must(TransactionalMemory::open(
        std::make_unique<file_backend::FileBackend>(std::move(*backend)), {}));
    must(mem->mark_recovery_required());
    tracker = std::make_shared<TransactionTracker>(must(mem->get_last_committed_transaction_id()));
  }
  ~Db() {
    tracker.reset();
    mem.reset();
    fs::remove(path);
  }
  WriteTransaction begin() {
    return must(WriteTransaction::begin(tracker, mem, TransactionLease::start_write(tracker)));
  }
  void fill(int n) {
    auto tx = begin();
    {
      auto t = must(tx.open_table(kTable));
      const std::string value(200, 'v');
      for (int i = 0; i < n; ++i) must(t.insert(fmt::format("{:064x}", i), bytes_of(value)));
    }
    must(tx.commit());
  }
  // Base pages in use now.
  std::uint64_t pages_in_use() const {
    std::uint64_t n = 0;
    const auto layout = mem->header().layout();
    for (std::uint32_t r = 0; r < layout.num_regions(); ++r)
      for (std::uint32_t i = 0; i < layout.region_geometry(r).num_pages; ++i)
        if (!mem->base_page_free(r, i)) ++n;
    return n;
  }
};

// The page manager alone: one page written and committed durably.
class BareCommit {
public:
  BareCommit() : db_("bare.vora") {}
  void round() {
    auto page = must(db_.mem->allocate(4096, off_));
    page.memory_mut()[0] = static_cast<std::uint8_t>(id_);
    const vora::tree_store::TreeRoot root{page.get_page_number(), {id_, 0}, 1};
    { auto done = std::move(page); }
    must(db_.mem->commit({root, {}, {}}, id_++, SyncMode::Full, CommitProtocol::OnePhase));
    if (previous_) must(db_.mem->free(*previous_, off_));
    previous_ = root.root_page;
  }

private:
  Db db_;
  PageTracker off_ = PageTracker::off();
  std::optional<PageNumber> previous_;
  std::uint64_t id_ = 1;
};

void BM_InsertCommitIntoALargeTable(benchmark::State& state) {
  Db db("insert.vora");
  db.fill(kEntries);
  BareCommit bare;
  bare.round();
  const std::string value(200, 'n');
  std::uint64_t next = kEntries;
  std::chrono::duration<double> commits{0}, bares{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto tx = db.begin();
    {
      auto t = must(tx.open_table(kTable));
      must(t.insert(fmt::format("{:064x}", next++), bytes_of(value)));
    }
    must(tx.commit());
    const auto committed = Clock::now();
    bare.round();
    const std::chrono::duration<double> commit = committed - start;
    commits += commit;
    bares += Clock::now() - committed;
    state.SetIterationTime(commit.count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_commit_us"] = bares.count() / n * 1e6;
  // How many bare one-page durable commits one table insert and commit costs.
  state.counters["x_bare"] = commits.count() / bares.count();
}
BENCHMARK(BM_InsertCommitIntoALargeTable)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct Emptying {
  double seconds = 0;
  // How far the file grew while the table was emptied (pages held at once), and the pages
  // still taken after the commit.
  std::uint64_t growth_kib = 0;
  std::uint64_t pages_taken = 0;
};

template <class Empty> Emptying empty_table(Empty&& empty) {
  Db db("empty.vora");
  db.fill(kEntries);
  const auto before = db.pages_in_use();
  const auto length = db.mem->header().layout().total_length();
  const auto start = Clock::now();
  auto tx = db.begin();
  std::uint64_t grown = 0;
  {
    auto t = must(tx.open_table(kTable));
    empty(t);
    grown = db.mem->header().layout().total_length() - length;
  }
  must(tx.commit());
  const std::chrono::duration<double> took = Clock::now() - start;
  const auto after = db.pages_in_use();
  return {took.count(), grown / 1024, after > before ? after - before : 0};
}

void BM_ClearAgainstRetainNothing(benchmark::State& state) {
  Emptying clear, retain;
  for (auto _ : state) {
    clear = empty_table([](auto& t) { must(t.clear()); });
    retain = empty_table([](auto& t) {
      must(t.retain(
          [](std::span<const std::uint8_t>, std::span<const std::uint8_t>) { return false; }));
    });
    state.SetIterationTime(clear.seconds);
  }
  state.counters["clear_ms"] = clear.seconds * 1e3;
  state.counters["retain_ms"] = retain.seconds * 1e3;
  state.counters["clear_growth_kib"] = static_cast<double>(clear.growth_kib);
  state.counters["retain_growth_kib"] = static_cast<double>(retain.growth_kib);
  state.counters["clear_pages"] = static_cast<double>(clear.pages_taken);
  state.counters["retain_pages"] = static_cast<double>(retain.pages_taken);
  state.counters["x_retain_time"] = retain.seconds / clear.seconds;
}
BENCHMARK(BM_ClearAgainstRetainNothing)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
