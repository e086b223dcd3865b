// Test helper: trees of tagged pages, standing in for B-trees where the page store is tested
// alone. A page holds a child count, a tag, and (page number, checksum) records of its children;
// a page's checksum is XXH3-128 of the whole page. `TaggedTreeWalker` verifies and walks them
// behind the repair interface. Single-threaded.
#pragma once

#include <cstring>
#include <set>
#include <stdexcept>

#include "vora/tree_store/page_store/le.hpp"
#include "vora/tree_store/page_store/repair.hpp"
#include "vora/tree_store/page_store/xxh3.hpp"

namespace vora::tree_store::page_store {

constexpr std::size_t kTaggedHeader = 12;
constexpr std::size_t kTaggedChild = 24;

struct TaggedChild {
  PageNumber page;
  Checksum128 checksum;
};

// Writes a page with the given tag and children; returns its record.
inline std::expected<TaggedChild, StorageError>
try_write_tagged_page(TransactionalMemory& mem, PageTracker& tracker, std::uint64_t tag,
                      const std::vector<TaggedChild>& children, std::uint64_t size = 0) {
  auto page = mem.allocate(size ? size : mem.get_page_size(), tracker);
  if (!page) return std::unexpected(page.error());
  auto bytes = page->memory_mut();
  std::fill(bytes.begin(), bytes.end(), 0);
  store_u32(bytes.first<4>(), static_cast<std::uint32_t>(children.size()));
  store_u64(bytes.subspan<4, 8>(), tag);
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto rec = bytes.subspan(kTaggedHeader + kTaggedChild * i, kTaggedChild);
    store_u64(rec.first<8>(), children[i].page.to_u64());
    store_checksum(children[i].checksum, rec.subspan<8, 16>());
  }
  return TaggedChild{page->get_page_number(), xxh3_128(page->memory())};
}

// The same, for tests where a failure is a test failure.
inline TaggedChild write_tagged_page(TransactionalMemory& mem, PageTracker& tracker,
                                     std::uint64_t tag, const std::vector<TaggedChild>& children,
                                     std::uint64_t size = 0) {
  auto page = try_write_tagged_page(mem, tracker, tag, children, size);
  if (!page) throw std::runtime_error(page.error().message());
  return *page;
}

// A root over `leaves` leaf pages, every page tagged with `tag`.
inline TreeRoot build_tagged_tree(TransactionalMemory& mem, PageTracker& tracker, std::uint64_t tag,
                                  int leaves) {
  std::vector<TaggedChild> children;
  for (int i = 0; i < leaves; ++i) children.push_back(write_tagged_page(mem, tracker, tag, {}));
  const auto root = write_tagged_page(mem, tracker, tag, children);
  return TreeRoot{root.page, root.checksum, static_cast<std::uint64_t>(leaves)};
}

class TaggedTreeWalker final : public ReachablePages {
public:
  std::expected<bool, StorageError> verify(TransactionalMemory& mem) override {
    bool ok = true;
    // A page whose checksum fails is not descended into: its child records are not trusted.
    auto check = [&](PageNumber page, Checksum128 expected) -> std::expected<bool, StorageError> {
      auto ref = mem.get_page(page);
      if (!ref) {
        if (ref.error().is<Corrupted>()) return ok = false;
        return std::unexpected(ref.error());
      }
      if (xxh3_128(ref->memory()) == expected) return true;
      return ok = false;
    };
    if (auto w = walk(mem, check); !w) return std::unexpected(w.error());
    return ok;
  }
  std::expected<void, StorageError> for_each_page(TransactionalMemory& mem,
                                                  const PageVisitor& visit) override {
    return walk(mem, [&](PageNumber page, Checksum128) -> std::expected<bool, StorageError> {
      if (auto v = visit(page); !v) return std::unexpected(v.error());
      return true;
    });
  }
  // The tag of the data root page, or 0 without a data root.
  static std::expected<std::uint64_t, StorageError> data_tag(TransactionalMemory& mem) {
    const auto root = mem.get_data_root();
    if (!root) return 0;
    auto ref = mem.get_page(root->root_page);
    if (!ref) return std::unexpected(ref.error());
    return load_u64(ref->memory().subspan<4, 8>());
  }
  // Every page reachable from the current roots.
  static std::set<PageNumber> reachable(TransactionalMemory& mem) {
    std::set<PageNumber> out;
    TaggedTreeWalker w;
    (void)w.for_each_page(mem, [&](PageNumber p) -> std::expected<void, StorageError> {
      out.insert(p);
      return {};
    });
    return out;
  }

private:
  template <class F> std::expected<void, StorageError> walk(TransactionalMemory& mem, F&& on_page) {
    for (const auto& root : {mem.get_data_root(), mem.get_system_root(), mem.get_freed_root()}) {
      if (!root) continue;
      std::vector<TaggedChild> stack{{root->root_page, root->checksum}};
      while (!stack.empty()) {
        const auto node = stack.back();
        stack.pop_back();
        auto descend = on_page(node.page, node.checksum);
        if (!descend) return std::unexpected(descend.error());
        if (!*descend) continue;
        auto ref = mem.get_page(node.page);
        if (!ref) return std::unexpected(ref.error());
        const auto bytes = ref->memory();
        const std::uint32_t n = load_u32(bytes.first<4>());
        if (kTaggedHeader + std::uint64_t{n} * kTaggedChild > bytes.size())
          return std::unexpected(StorageError::corrupted("tagged page child count out of range"));
        for (std::uint32_t i = 0; i < n; ++i) {
          const auto rec = bytes.subspan(kTaggedHeader + kTaggedChild * i, kTaggedChild);
          stack.push_back({PageNumber::from_u64(load_u64(rec.first<8>())),
                           load_checksum(rec.subspan<8, 16>())});
        }
      }
    }
    return {};
  }
};

} // namespace vora::tree_store::page_store
