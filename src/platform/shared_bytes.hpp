// SharedBytes: the one immutable, reference-counted byte buffer of the code base, shared between
// messages and caches without copying. Safe to read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class SharedBytes {
public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : data_(bytes.empty() ? nullptr
                            : std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {
  }
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    return SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  const std::uint8_t* data() const { return data_ ? data_->data() : nullptr; }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.view() == b.view();
  }

private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
};

} // namespace platform
