// Values handed out by the tree code, read in place from the page or buffer that holds them.
// Rules the caller must keep (checked, never assumed):
// - A guard that holds a writable page (`ValueGuard` of an in-place delete, `ValueGuardMut` of
//   a newly inserted value) is counted in its tree's `WritableGuards`, and must be released
//   before the next operation on that tree; an operation started with one alive is an internal
//   failure.
// - Releasing never throws. A removal guard removes its pair when released; a broken rule found
//   then is reported through the crash hook, and while an exception unwinds a release only drops
//   what it holds.
// A guard belongs to one thread; a read-only guard keeps its page's buffer alive after the page
// was freed or replaced.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "vora/tree_store/btree_base/page_mutators.hpp"

namespace vora::tree_store {

// The live writable guards and the live range iterators of one tree; owned beside the tree's
// root. While an iterator is counted, operations on the tree change no page in place and free
// no replaced page at once, so that every page the iterator may still read stays as it was.
struct WritableGuards {
  std::size_t live = 0;
  std::size_t iterators = 0;
};

// Counts one live iterator in its tree's `WritableGuards` until dropped or moved from.
class IteratorMark {
public:
  IteratorMark() = default;
  explicit IteratorMark(std::shared_ptr<WritableGuards> tree) : tree_(std::move(tree)) {
    if (tree_) ++tree_->iterators;
  }
  IteratorMark(IteratorMark&& other) noexcept : tree_(std::move(other.tree_)) {}
  IteratorMark& operator=(IteratorMark&& other) noexcept {
    if (this != &other) {
      drop();
      tree_ = std::move(other.tree_);
    }
    return *this;
  }
  ~IteratorMark() { drop(); }
  void drop() noexcept {
    if (tree_) --tree_->iterators;
    tree_.reset();
  }

private:
  std::shared_ptr<WritableGuards> tree_;
};

class ValueGuard {
public:
  // A value in a read-only page, or in the kept buffer of a page already freed.
  static ValueGuard in_page(PageRef page, std::size_t offset, std::size_t length);
  // A copy of the value's bytes.
  static ValueGuard owned(ByteSpan bytes);
  // A value still in its writable leaf; releasing the guard removes pair `index` from it.
  static ValueGuard removing(PageMut page, std::size_t index, std::size_t offset,
                             std::size_t length, const TreeDescriptor& d,
                             std::shared_ptr<WritableGuards> guards);

  ValueGuard(ValueGuard&& other) noexcept;
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ~ValueGuard() { release(); }

  ByteSpan value() const;
  bool removes_on_release() const { return removal_.has_value(); }
  // Performs the release now (also what the destructor does); later calls do nothing.
  void release() noexcept;

private:
  struct Removal {
    std::size_t index;
    TreeDescriptor desc;
  };
  using Holder = std::variant<std::monostate, PageRef, PageMut, std::vector<std::uint8_t>>;
  ValueGuard(Holder holder, std::size_t offset, std::size_t length);

  Holder holder_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
  std::optional<Removal> removal_;
  std::shared_ptr<WritableGuards> guards_;
  int unwinding_at_creation_ = 0;
};

// Write access to a value just inserted, in its writable page.
class ValueGuardMut {
public:
  ValueGuardMut(PageMut page, std::size_t offset, std::size_t length,
                std::shared_ptr<WritableGuards> guards);
  ValueGuardMut(ValueGuardMut&& other) noexcept;
  ValueGuardMut& operator=(ValueGuardMut&&) = delete;
  ~ValueGuardMut() { release(); }

  PageNumber page_number() const { return page_->get_page_number(); }
  std::size_t offset() const { return offset_; }
  ByteSpan value() const { return page_->memory().subspan(offset_, length_); }
  std::span<std::uint8_t> value_mut() { return page_->memory_mut().subspan(offset_, length_); }
  void release() noexcept;

private:
  std::optional<PageMut> page_;
  std::size_t offset_;
  std::size_t length_;
  std::shared_ptr<WritableGuards> guards_;
};

} // namespace vora::tree_store
