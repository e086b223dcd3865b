// A read-only memory mapping of an open file, and a guard that turns the SIGBUS a mapped read
// raises when the file shrinks underneath it into an error value instead of the end of the
// process. A mapping may be read from any number of threads; `read_guarded` guards only the
// calling thread's accesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/io_error.hpp"

namespace platform {

class MappedFile {
public:
  // Maps `length` bytes of `fd` from offset 0, read-only and private. `length` must be > 0.
  static std::expected<MappedFile, IoError> map(int fd, std::size_t length);

  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Calls `read(bytes())`. When a page of the mapping has no file behind it any more (the file
  // was truncated) the access raises SIGBUS; the guard ends `read` there and returns
  // IoError "unexpected end of file". `read` must own no resources that need unwinding: it is
  // left by a jump, not by an exception.
  template <typename Read> std::expected<void, IoError> read_guarded(Read&& read) const {
    using Fn = std::remove_reference_t<Read>;
    struct Call {
      static void invoke(void* ctx, std::span<const std::uint8_t> b) {
        (*static_cast<Fn*>(ctx))(b);
      }
    };
    return read_guarded_impl(&Call::invoke, const_cast<void*>(static_cast<const void*>(&read)));
  }

private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<void, IoError> read_guarded_impl(void (*fn)(void*, std::span<const std::uint8_t>),
                                                 void* ctx) const;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace platform
