// The payload codec behind wire.hpp: an encoder that first sizes a message exactly and then
// writes it into one buffer, and a decoder that reads one message from the slice of a frame.
// Internal to kestrum-protocol; each object belongs to one call on one thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "kestrum-protocol/fields.hpp"
#include "kestrum-protocol/messages.hpp"
#include "platform/utf8.hpp"

namespace kestrum_protocol::codec {

// Sizes (when `out` is null) or writes a payload. Sizing also checks that every path and text is
// valid UTF-8, so the writing pass cannot fail.
class Encoder {
public:
  explicit Encoder(std::uint8_t* out = nullptr) : out_(out) {}

  std::size_t size() const { return size_; }
  const std::optional<std::string>& error() const { return error_; }

  template <typename T> void operator()(const char*, const T& field) { put(field); }

  template <typename T> void put(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      const std::uint8_t b = v ? 1 : 0;
      raw(&b, 1);
    } else if constexpr (std::is_integral_v<T>) {
      fixed(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v, "text contains invalid UTF-8 characters");
    } else if constexpr (std::is_same_v<T, NormalizedPath>) {
      text(v.path(), "path contains invalid UTF-8 characters");
    } else if constexpr (std::is_same_v<T, SharedBytes>) {
      fixed(static_cast<std::uint64_t>(v.size()));
      raw(v.data(), v.size());
    } else if constexpr (fields::IsOptional<T>::value) {
      put(v.has_value());
      if (v) put(*v);
    } else if constexpr (fields::IsVector<T>::value) {
      fixed(static_cast<std::uint64_t>(v.size()));
      for (const auto& e : v) put(e);
    } else if constexpr (fields::IsPair<T>::value) {
      put(v.first);
      put(v.second);
    } else if constexpr (fields::VariantWrapper<T>) {
      fixed(static_cast<std::uint32_t>(v.value.index()));
      std::visit([this](const auto& alt) { record(alt); }, v.value);
    } else {
      record(v);
    }
  }

private:
  template <typename R> void record(const R& r) { R::each(r, *this); }

  template <typename I> void fixed(I v) {
    // Little-endian on the wire; every platform we build for is little-endian.
    static_assert(std::endian::native == std::endian::little);
    raw(reinterpret_cast<const std::uint8_t*>(&v), sizeof v);
  }

  void text(std::string_view s, const char* invalid) {
    if (!out_ && !error_ && !platform::is_valid_utf8(s)) error_ = invalid;
    fixed(static_cast<std::uint64_t>(s.size()));
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  void raw(const std::uint8_t* p, std::size_t n) {
    if (out_ && n > 0) std::memcpy(out_ + size_, p, n);
    size_ += n;
  }

  std::uint8_t* out_;
  std::size_t size_ = 0;
  std::optional<std::string> error_;
};

// Reads one value from a frame's payload. After the first failure every further read does
// nothing; `error()` holds the failure text.
class Decoder {
public:
  explicit Decoder(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  const std::optional<std::string>& error() const { return error_; }

  template <typename T> void operator()(const char*, T& field) { get(field); }

  template <typename T> void get(T& v) {
    if (error_) return;
    if constexpr (std::is_same_v<T, bool>) {
      std::uint8_t b = 0;
      if (!fixed(b)) return;
      if (b > 1) fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
      v = b == 1;
    } else if constexpr (std::is_integral_v<T>) {
      fixed(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, NormalizedPath>) {
      std::string s;
      if (text(s)) v = NormalizedPath(std::move(s));
    } else if constexpr (std::is_same_v<T, SharedBytes>) {
      std::uint64_t n = 0;
      if (!fixed(n)) return;
      if (n > remaining()) return fail_eof();
      v = SharedBytes::copy_of(std::span<const std::uint8_t>(p_, static_cast<std::size_t>(n)));
      p_ += n;
    } else if constexpr (fields::IsOptional<T>::value) {
      std::uint8_t tag = 0;
      if (!fixed(tag)) return;
      if (tag == 0) {
        v.reset();
      } else if (tag == 1) {
        get(v.emplace());
      } else {
        fail(fmt::format("tag for enum is not valid, found {}", tag));
      }
    } else if constexpr (fields::IsVector<T>::value) {
      std::uint64_t n = 0;
      if (!fixed(n)) return;
      // Reserve from the declared count only up to 1 MiB of elements; a count that the frame
      // cannot back fails when its elements run out.
      constexpr std::uint64_t kCap = (1u << 20) / sizeof(typename T::value_type);
      v.clear();
      v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kCap)));
      for (std::uint64_t i = 0; i < n && !error_; ++i) get(v.emplace_back());
    } else if constexpr (fields::IsPair<T>::value) {
      get(v.first);
      get(v.second);
    } else if constexpr (fields::VariantWrapper<T>) {
      variant(v, std::make_index_sequence<std::variant_size_v<decltype(T::value)>>());
    } else {
      T::each(v, *this);
    }
  }

private:
  template <typename W, std::size_t... I> void variant(W& w, std::index_sequence<I...>) {
    std::uint32_t index = 0;
    if (!fixed(index)) return;
    constexpr std::size_t n = sizeof...(I);
    if (index >= n) {
      return fail(
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, n));
    }
    ((index == I ? (void)get_alternative<I>(w) : void()), ...);
  }

  template <std::size_t I, typename W> void get_alternative(W& w) {
    auto& alt = w.value.template emplace<I>();
    std::remove_reference_t<decltype(alt)>::each(alt, *this);
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  template <typename I> bool fixed(I& v) {
    if (remaining() < sizeof v) {
      fail_eof();
      return false;
    }
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return true;
  }

  bool text(std::string& out) {
    std::uint64_t n = 0;
    if (!fixed(n)) return false;
    if (n > remaining()) {
      fail("io error: ");
      return false;
    }
    const std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    if (auto ok = platform::validate_utf8(s); !ok) {
      fail("string is not valid utf8: " + ok.error().message());
      return false;
    }
    out.assign(s);
    p_ += n;
    return true;
  }

  void fail_eof() { fail("io error: unexpected end of file"); }
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::optional<std::string> error_;
};

} // namespace kestrum_protocol::codec
