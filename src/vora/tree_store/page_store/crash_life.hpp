// Test and benchmark helper: randomized lives of a database file on a crash-simulating disk.
// Each session allocates, frees, builds trees of raw pages and ends its transactions with a
// durable commit (either protocol), a non-durable commit or a rollback; the session closes
// cleanly or the process dies, the disk may die at any write before that, and the power then
// goes; the repair that follows may lose power too. Every reopen checks that the data root is the
// last durable commit or the one in flight, that no allocation overlaps a page reachable from the
// committed roots, and that the file is as long as its layout. Single-threaded; one `CrashLife`
// per thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vora/tree_store/page_store/file_backend/memory.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"
#include "vora/tree_store/page_store/tagged_tree.hpp"

namespace vora::tree_store::page_store {

struct CrashLifeConfig {
  const char* name;
  std::uint64_t page_size;
  std::optional<std::uint64_t> region_size; // absent: the largest region the page size allows
};

inline constexpr CrashLifeConfig kCrashLifeConfigs[] = {
    {"4 KiB pages, 64-page regions", 4096, 64 * 4096},
    {"4 KiB pages, 4 GiB regions", 4096, std::nullopt},
    {"512-byte pages, 64-page regions", 512, 64 * 512},
    {"512-byte pages, 512 MiB regions", 512, std::nullopt},
};

struct CrashLifeStats {
  std::uint64_t sessions = 0;
  std::uint64_t commits = 0;
  std::uint64_t power_losses = 0;
  std::uint64_t repairs = 0;
  std::uint64_t losses_in_repair = 0;
};

class CrashLife {
public:
  CrashLife(const CrashLifeConfig& config, std::uint64_t seed) : config_(config), seed_(seed) {
    rng_.seed(seed);
    options_.page_size = config.page_size;
    options_.region_size = config.region_size;
  }

  // Runs `sessions` sessions and a last reopen; the first broken check ends the life with a
  // description of what went wrong and where.
  std::expected<void, std::string> run(int sessions) {
    for (int s = 0; s < sessions; ++s) {
      where_ = fmt::format("{}, seed {}, session {}", config_.name, seed_, s);
      auto mem = reopen_and_check();
      if (!mem) return std::unexpected(mem.error());
      if (auto lived = live(std::move(*mem)); !lived) return lived;
      if (auto again = maybe_lose_power_in_repair(); !again) return again;
    }
    where_ = fmt::format("{}, seed {}, last reopen", config_.name, seed_);
    if (auto last = reopen_and_check(); !last) return std::unexpected(last.error());
    return {};
  }

  const CrashLifeStats& stats() const { return stats_; }

private:
  struct Tree {
    TreeRoot root;
    std::vector<PageNumber> pages;
  };
  // What the allocators hold: the committed trees whose pages are still allocated, by tag, and
  // the tag of the last durable commit's data tree (0: no tree).
  struct Model {
    std::map<std::uint64_t, Tree> trees;
    std::uint64_t durable = 0;
  };

  std::unexpected<std::string> fail(const std::string& what) const {
    return std::unexpected(fmt::format("{}: {}", where_, what));
  }
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  void lose_power() {
    static constexpr file_backend::LossMode kModes[] = {file_backend::LossMode::KeepAll,
                                                        file_backend::LossMode::DropAll,
                                                        file_backend::LossMode::Random};
    disk_->power_loss(kModes[below(3)], rng_());
    ++stats_.power_losses;
  }
  std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open() {
    return TransactionalMemory::open(std::move(*file_backend::CrashBackend::create(disk_)),
                                     options_);
  }
  // An error of a disk that stopped working; anything else is the engine's fault.
  static bool disk_died(const StorageError& e) { return e.is<Io>() || e.is<PreviousIo>(); }
  // A transaction stopped by `e`: false when the disk died, a failure otherwise.
  std::expected<bool, std::string> stopped(const StorageError& e) const {
    if (disk_died(e)) return false;
    return fail(e.message());
  }

  // Opens without failures, repairs when needed, checks, and makes the file writable.
  std::expected<std::shared_ptr<TransactionalMemory>, std::string> reopen_and_check() {
    auto opened = open();
    if (!opened) return fail("open: " + Error(opened.error()).message());
    auto mem = *opened;
    const bool repairing = mem->needs_repair();
    if (repairing) {
      TaggedTreeWalker walker;
      if (auto r = repair_allocators(*mem, walker); !r)
        return fail("repair: " + r.error().message());
      ++stats_.repairs;
    } else {
      // A clean file holds what the last clean close wrote.
      model_ = at_clean_close_;
      acceptable_ = {model_.durable};
    }
    const auto length = disk_->volatile_length();
    if (length != mem->header().layout().total_length())
      return fail(fmt::format("file of {} bytes, layout of {}", length,
                              mem->header().layout().total_length()));
    TaggedTreeWalker walker;
    auto verified = walker.verify(*mem);
    if (!verified || !*verified) return fail("the committed trees fail verification");
    auto tag = TaggedTreeWalker::data_tag(*mem);
    if (!tag) return fail("data root unreadable: " + tag.error().message());
    if (!acceptable_.contains(*tag))
      return fail(
          fmt::format("data tree {} found, {} acceptable", *tag, fmt::join(acceptable_, " or ")));
    if (*tag != 0) {
      const auto it = model_.trees.find(*tag);
      if (it == model_.trees.end() || mem->get_data_root() != it->second.root)
        return fail(fmt::format("data root of tree {} differs from the one committed", *tag));
    }
    if (repairing) {
      // Only the pages reachable from the chosen roots are allocated now.
      Model repaired;
      if (*tag != 0) repaired.trees.emplace(*tag, model_.trees.at(*tag));
      repaired.durable = *tag;
      model_ = std::move(repaired);
    }
    current_ = model_.durable;
    if (auto m = mem->mark_recovery_required(); !m)
      return fail("mark_recovery_required: " + m.error().message());
    if (auto fresh = allocations_avoid_live_pages(*mem); !fresh)
      return std::unexpected(fresh.error());
    return mem;
  }

  std::expected<void, std::string> allocations_avoid_live_pages(TransactionalMemory& mem) {
    std::set<std::pair<std::uint32_t, std::uint64_t>> live;
    auto cover = [](PageNumber p, auto&& each) {
      for (std::uint64_t i = 0; i < (std::uint64_t{1} << p.order); ++i)
        each(std::pair{p.region, (std::uint64_t{p.index} << p.order) + i});
    };
    for (const auto& p : TaggedTreeWalker::reachable(mem))
      cover(p, [&](auto base) { live.insert(base); });
    auto off = PageTracker::off();
    for (int i = 0; i < 24; ++i) {
      auto page = mem.allocate(config_.page_size << below(3), off);
      if (!page) return fail("allocation: " + page.error().message());
      std::optional<PageNumber> clash;
      cover(page->get_page_number(), [&](auto base) {
        if (live.contains(base)) clash = page->get_page_number();
      });
      if (clash) return fail(fmt::format("live page under new allocation {}", clash->text()));
    }
    mem.rollback_uncommitted_writes();
    return {};
  }

  // One session from a writable file until it closes or the process dies, then the power loss.
  std::expected<void, std::string> live(std::shared_ptr<TransactionalMemory> mem) {
    ++stats_.sessions;
    if (chance(75)) disk_->fail_after(below(60));
    std::optional<std::uint64_t> in_flight;
    bool alive = true;
    for (std::uint64_t t = below(5); alive && t > 0; --t) {
      auto done = transaction(*mem, in_flight);
      if (!done) return std::unexpected(done.error());
      alive = *done;
    }
    const bool clean_close = alive && chance(60);
    if (clean_close) {
      at_clean_close_ = model_; // non-durable commits are not part of it
    } else {
      disk_->fail_after(0); // the process dies with the file open
    }
    mem.reset();
    lose_power();
    acceptable_ = {model_.durable};
    if (in_flight) acceptable_.insert(*in_flight);
    return {};
  }

  // One write transaction; false when the disk died during it.
  std::expected<bool, std::string> transaction(TransactionalMemory& mem,
                                               std::optional<std::uint64_t>& in_flight) {
    auto off = PageTracker::off();
    if (chance(50)) {
      // Release every tree no commit in force can reach.
      for (auto it = model_.trees.begin(); it != model_.trees.end();) {
        if (it->first == model_.durable || it->first == current_) {
          ++it;
          continue;
        }
        for (const auto& p : it->second.pages)
          if (auto f = mem.free(p, off); !f) return fail("free: " + f.error().message());
        it = model_.trees.erase(it);
      }
    }
    // Pages allocated and given back within the transaction.
    for (std::uint64_t n = below(40); n > 0; --n) {
      PageNumber number;
      {
        auto page = mem.allocate(config_.page_size << below(2), off);
        if (!page) return stopped(page.error());
        number = page->get_page_number();
      }
      if (chance(70)) {
        auto freed = mem.free_if_uncommitted(number, off);
        if (!freed || !*freed) return fail("free_if_uncommitted of a fresh page");
      }
    }
    const std::uint64_t tag = next_tag_++;
    Tree tree;
    std::vector<TaggedChild> leaves;
    for (std::uint64_t n = below(6); n > 0; --n) {
      auto leaf = try_write_tagged_page(mem, off, tag, {}, config_.page_size << below(3));
      if (!leaf) return stopped(leaf.error());
      leaves.push_back(*leaf);
    }
    auto root = try_write_tagged_page(mem, off, tag, leaves);
    if (!root) return stopped(root.error());
    for (const auto& l : leaves) tree.pages.push_back(l.page);
    tree.pages.push_back(root->page);
    tree.root = TreeRoot{root->page, root->checksum, leaves.size()};

    const auto last = mem.get_last_committed_transaction_id();
    if (!last) return fail(last.error().message());
    const std::uint64_t choice = below(100);
    if (choice < 15) {
      mem.rollback_uncommitted_writes();
      return true;
    }
    model_.trees.emplace(tag, tree);
    const CommitRoots roots{tree.root, {}, {}};
    if (choice < 40) {
      if (auto c = mem.non_durable_commit(roots, *last + 1); !c) return stopped(c.error());
      current_ = tag;
      return true;
    }
    const auto sync = chance(50) ? SyncMode::Full : SyncMode::Barrier;
    const auto protocol = chance(50) ? CommitProtocol::OnePhase : CommitProtocol::TwoPhase;
    if (auto c = mem.commit(roots, *last + 1, sync, protocol); !c) {
      if (!disk_died(c.error())) return fail(c.error().message());
      in_flight = tag;
      return false;
    }
    ++stats_.commits;
    model_.durable = current_ = tag;
    return true;
  }

  // Sometimes the power goes again while the file is being repaired.
  std::expected<void, std::string> maybe_lose_power_in_repair() {
    if (!chance(50)) return {};
    disk_->fail_after(below(40));
    if (auto interrupted = repair_until_the_disk_dies(); !interrupted) return interrupted;
    lose_power();
    ++stats_.losses_in_repair;
    return {};
  }

  std::expected<void, std::string> repair_until_the_disk_dies() {
    auto opened = open();
    if (!opened) {
      const auto* storage = std::get_if<StorageError>(&opened.error().value);
      if (storage && disk_died(*storage)) return {};
      return fail("open during a power loss: " + Error(opened.error()).message());
    }
    auto& mem = **opened;
    if (!mem.needs_repair()) return {};
    TaggedTreeWalker walker;
    auto repaired = repair_allocators(mem, walker);
    if (!repaired)
      return disk_died(repaired.error())
                 ? std::expected<void, std::string>{}
                 : fail("repair during a power loss: " + repaired.error().message());
    // Committed: the next open must find the tree this repair kept, and closing may yet leave
    // the file clean with only that tree allocated.
    auto tag = TaggedTreeWalker::data_tag(mem);
    if (!tag) return fail("data root unreadable after a repair");
    if (!acceptable_.contains(*tag)) return fail(fmt::format("repair kept tree {}", *tag));
    acceptable_ = {*tag};
    at_clean_close_ = Model{};
    at_clean_close_.durable = *tag;
    if (*tag != 0) at_clean_close_.trees.emplace(*tag, model_.trees.at(*tag));
    model_ = at_clean_close_;
    return {};
  }

  CrashLifeConfig config_;
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  PageManagerOptions options_;
  std::shared_ptr<file_backend::CrashDisk> disk_ = std::make_shared<file_backend::CrashDisk>();
  Model model_;
  Model at_clean_close_;      // what a clean reopen finds: the model when a session closed cleanly
  std::uint64_t current_ = 0; // tag of the latest commit, durable or not
  std::set<std::uint64_t> acceptable_{0};
  std::uint64_t next_tag_ = 1;
  std::string where_;
  CrashLifeStats stats_;
};

} // namespace vora::tree_store::page_store
