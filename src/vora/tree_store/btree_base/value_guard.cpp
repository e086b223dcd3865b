/*
 * Hands out values together with whatever keeps their bytes alive: a page handle or a copied
 * buffer. `value` reads through the holder, and `release`, also run by the destructors, ends the
 * hold. For a guard made by `removing`, release first takes the pair out of its leaf. Guards on
 * writable pages raise the tree's shared `live` count when made and lower it once on release; a
 * move passes that duty on with the count unchanged.
 */
#include "vora/tree_store/btree_base/value_guard.hpp"

#include <exception>

#include "platform/panic.hpp"

namespace vora::tree_store {

// The count of exceptions in flight is a baseline. A guard made at 0 and released at 1 is being
// unwound and skips its removal; one made at 1, in cleanup code during an unwind, and released at
// 1 still removes.
ValueGuard::ValueGuard(Holder holder, std::size_t offset, std::size_t length)
    : holder_(std::move(holder)), offset_(offset), length_(length),
      unwinding_at_creation_(std::uncaught_exceptions()) {}

ValueGuard ValueGuard::in_page(PageRef page, std::size_t offset, std::size_t length) {
  KESTRUM_INVARIANT(offset + length <= page.memory().size(), "value guard outside its page");
  return ValueGuard(std::move(page), offset, length);
}

ValueGuard ValueGuard::owned(ByteSpan bytes) {
  return ValueGuard(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0, bytes.size());
}

ValueGuard ValueGuard::removing(PageMut page, std::size_t index, std::size_t offset,
                                std::size_t length, const TreeDescriptor& d,
                                std::shared_ptr<WritableGuards> guards) {
  // Both checks run before the guard exists, so a failure neither removes a pair nor changes
  // `live`.
  KESTRUM_INVARIANT(offset + length <= page.memory().size(), "value guard outside its page");
  KESTRUM_INVARIANT(guards != nullptr, "a writable guard must be counted by its tree");
  ValueGuard g(std::move(page), offset, length);
  g.removal_ = Removal{index, d};
  g.guards_ = std::move(guards);
  ++g.guards_->live;
  return g;
}

namespace {

// Moves a holder without assigning one alternative to another (page handles are not
// assignable).
template <class Holder> void move_holder(Holder& to, Holder& from) {
  // `to` must be empty on entry: a `from` that is already empty leaves `to` as it was.
  std::visit(
      [&](auto& h) {
        using H = std::decay_t<decltype(h)>;
        if constexpr (!std::is_same_v<H, std::monostate>) to.template emplace<H>(std::move(h));
      },
      from);
  from.template emplace<std::monostate>();
}

} // namespace

// Moving an optional leaves the source engaged, so `removal_` is exchanged for nullopt; otherwise
// the source would still report `removes_on_release`.
ValueGuard::ValueGuard(ValueGuard&& other) noexcept
    : offset_(other.offset_), length_(other.length_),
      removal_(std::exchange(other.removal_, std::nullopt)), guards_(std::move(other.guards_)),
      unwinding_at_creation_(other.unwinding_at_creation_) {
  move_holder(holder_, other.holder_);
}

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this == &other) return *this;
  // Ends the old hold first, which may remove a pair from the old leaf. It also empties `holder_`,
  // as `move_holder` requires.
  release();
  move_holder(holder_, other.holder_);
  offset_ = other.offset_;
  length_ = other.length_;
  removal_ = std::exchange(other.removal_, std::nullopt);
  guards_ = std::move(other.guards_);
  unwinding_at_creation_ = other.unwinding_at_creation_;
  return *this;
}

ByteSpan ValueGuard::value() const {
  return std::visit(
      [&](const auto& h) -> ByteSpan {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<H, std::vector<std::uint8_t>>) {
          return ByteSpan(h).subspan(offset_, length_);
        } else {
          return h.memory().subspan(offset_, length_);
        }
      },
      holder_);
}

void ValueGuard::release() noexcept {
  if (std::holds_alternative<std::monostate>(holder_)) return;
  if (removal_ && std::uncaught_exceptions() <= unwinding_at_creation_) {
    try {
      auto* page = std::get_if<PageMut>(&holder_);
      KESTRUM_INVARIANT(page != nullptr, "a removal guard must hold its leaf writable");
      LeafMutator(*page, removal_->desc).remove(removal_->index);
    } catch (const platform::Panic& p) {
      platform::report_panic(p);
    } catch (const std::exception& e) {
      platform::report_panic(platform::Panic(e.what(), std::source_location::current()));
    }
  }
  removal_.reset();
  holder_.emplace<std::monostate>();
  // Lowered last, so `live` does not reach zero while this guard still holds its page.
  if (guards_) {
    --guards_->live;
    guards_.reset();
  }
}

ValueGuardMut::ValueGuardMut(PageMut page, std::size_t offset, std::size_t length,
                             std::shared_ptr<WritableGuards> guards)
    : page_(std::move(page)), offset_(offset), length_(length), guards_(std::move(guards)) {
  KESTRUM_INVARIANT(offset + length <= page_->memory().size(), "value guard outside its page");
  KESTRUM_INVARIANT(guards_ != nullptr, "a writable guard must be counted by its tree");
  ++guards_->live;
}

// Taking `page_` out of `other` turns its later `release` into a no-op, so the count drops once.
ValueGuardMut::ValueGuardMut(ValueGuardMut&& other) noexcept
    : page_(std::exchange(other.page_, std::nullopt)), offset_(other.offset_),
      length_(other.length_), guards_(std::move(other.guards_)) {}

void ValueGuardMut::release() noexcept {
  if (!page_) return;
  page_.reset();
  if (guards_) {
    --guards_->live;
    guards_.reset();
  }
}

} // namespace vora::tree_store
