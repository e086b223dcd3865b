/*
 * Builds a record of an artifact's outputs and turns it into a flat little-endian byte form and
 * back. create fills a record, seal_payloads can then add a hash per payload, and encode sizes a
 * buffer with encoded_size and fills it through Writer. decode walks the same layout with Reader
 * and returns an error for malformed input, where the encoding side treats a mismatch as a broken
 * invariant. Optional trailers follow the fixed fields, each announced by a marker, so
 * encoded_size, encode_into and decode must change together.
 */
#include "kestrum-artifact/artifact_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "platform/utf8.hpp"

namespace kestrum_artifact {

namespace {

// A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t wall_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Fills a caller's buffer from the front. Each write first compares its length with the room left,
// so a size computed too small trips the invariant.
class Writer {
public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  // Emits the low byte first whatever the host's byte order. The unsigned cast makes a negative
  // value shift as its bit pattern: exit code -1 becomes FF FF FF FF, and 436 in 32 bits becomes
  // B4 01 00 00.
  template <typename T> void integer(T v) {
    KESTRUM_INVARIANT(pos_ + sizeof(T) <= out_.size(), "artifact index encoder overran");
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out_[pos_++] = static_cast<std::uint8_t>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * i));
  }
  void bytes(std::string_view b) {
    KESTRUM_INVARIANT(pos_ + b.size() <= out_.size(), "artifact index encoder overran");
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  // An 8-byte length and then the content: "ab" takes 10 bytes.
  void blob(std::string_view b) {
    integer<std::uint64_t>(b.size());
    bytes(b);
  }
  std::size_t pos() const { return pos_; }

private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Reads little-endian fields from the front; every length is compared with what is left, and
// nothing is reserved from a stored count before its elements were read.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }

  template <typename T> std::expected<T, IndexDecodeError> integer(std::string_view field) {
    if (remaining() < sizeof(T))
      return std::unexpected(IndexDecodeError{fmt::format("{} cut short", field)});
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<std::make_unsigned_t<T>>(in_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return static_cast<T>(v);
  }
  // Returns a view into the input, not a copy. The length is compared as 64 bits before it is
  // narrowed, so an oversized stored length cannot be truncated into one that fits.
  std::expected<std::string_view, IndexDecodeError> take(std::uint64_t len,
                                                         std::string_view field) {
    if (len > remaining())
      return std::unexpected(IndexDecodeError{fmt::format("{} runs past the end", field)});
    std::string_view out(reinterpret_cast<const char*>(in_.data() + pos_),
                         static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return out;
  }
  std::expected<std::string_view, IndexDecodeError> blob(std::string_view field) {
    auto len = integer<std::uint64_t>(field);
    if (!len) return std::unexpected(len.error());
    return take(*len, field);
  }
  bool starts_with(std::string_view prefix) const {
    return remaining() >= prefix.size() &&
           std::memcmp(in_.data() + pos_, prefix.data(), prefix.size()) == 0;
  }
  // Checks nothing itself: call it after starts_with has matched the same number of bytes.
  void skip(std::size_t n) { pos_ += n; }

private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

std::string_view view(const SharedBytes& b) {
  return b.view();
}

// Decodes the optional trailer after the seventh field: nothing without the marker; with it,
// exactly one mode per output, each within the permission bits.
std::expected<std::optional<std::vector<std::uint32_t>>, IndexDecodeError>
decode_modes(Reader& r, std::size_t outputs) {
  // A missing marker is not an error and consumes nothing, so the next trailer's decoder looks at
  // the same position.
  if (!r.starts_with(kModesMarker)) return std::nullopt;
  r.skip(kModesMarker.size());
  auto k = r.integer<std::uint64_t>("mode count");
  if (!k) return std::unexpected(k.error());
  if (*k != outputs)
    return std::unexpected(IndexDecodeError{fmt::format("{} modes for {} outputs", *k, outputs)});
  std::vector<std::uint32_t> modes;
  for (std::uint64_t i = 0; i < *k; ++i) {
    auto m = r.integer<std::uint32_t>("mode");
    if (!m) return std::unexpected(m.error());
    if ((*m & ~kModeMask) != 0)
      return std::unexpected(IndexDecodeError{fmt::format("mode {:o} beyond 0777", *m)});
    modes.push_back(*m);
  }
  return modes;
}

// Decodes the optional dependency trailer: nothing without its marker; with it, a count and as
// many length-prefixed texts.
std::expected<std::optional<std::vector<std::string>>, IndexDecodeError> decode_deps(Reader& r) {
  if (!r.starts_with(kDepsMarker)) return std::nullopt;
  r.skip(kDepsMarker.size());
  auto k = r.integer<std::uint64_t>("dependency count");
  if (!k) return std::unexpected(k.error());
  // There is no other count to compare this one with, so one that is too large is caught by
  // running out of input: each round takes at least the 8-byte length or fails.
  std::vector<std::string> deps;
  for (std::uint64_t i = 0; i < *k; ++i) {
    auto d = r.blob("dependency");
    if (!d) return std::unexpected(d.error());
    deps.emplace_back(*d);
  }
  return deps;
}

// Decodes the optional trailer of payload hashes: nothing without its marker; with it, exactly
// one 32-byte hash per output.
std::expected<std::optional<std::vector<kestrum_hash::ContentHash>>, IndexDecodeError>
decode_hashes(Reader& r, std::size_t outputs) {
  if (!r.starts_with(kHashesMarker)) return std::nullopt;
  r.skip(kHashesMarker.size());
  auto k = r.integer<std::uint64_t>("hash count");
  if (!k) return std::unexpected(k.error());
  if (*k != outputs)
    return std::unexpected(IndexDecodeError{fmt::format("{} hashes for {} outputs", *k, outputs)});
  std::vector<kestrum_hash::ContentHash> hashes;
  for (std::uint64_t i = 0; i < *k; ++i) {
    auto h = r.take(kestrum_hash::ContentHash{}.bytes.size(), "payload hash");
    if (!h) return std::unexpected(h.error());
    kestrum_hash::ContentHash hash;
    std::memcpy(hash.bytes.data(), h->data(), hash.bytes.size());
    hashes.push_back(hash);
  }
  return hashes;
}

} // namespace

ArtifactIndex ArtifactIndex::create(std::vector<std::string> names,
                                    std::vector<std::uint64_t> sizes, SharedBytes stdout_bytes,
                                    SharedBytes stderr_bytes, std::int32_t exit_code,
                                    std::optional<std::vector<std::uint32_t>> modes) {
  // Names, sizes and modes are matched by position, so their lengths must agree. The checks come
  // before names is moved from.
  KESTRUM_INVARIANT(names.size() == sizes.size(), "artifact output names and sizes differ");
  KESTRUM_INVARIANT(!modes || modes->size() == names.size(),
                    "artifact output names and modes differ");
  ArtifactIndex index;
  index.total_size = 0;
  for (std::uint64_t s : sizes) index.total_size += s; // wraps modulo 2^64 by definition
  index.output_names = std::make_shared<const std::vector<std::string>>(std::move(names));
  index.output_sizes = std::move(sizes);
  index.stdout_bytes = std::move(stdout_bytes);
  index.stderr_bytes = std::move(stderr_bytes);
  index.exit_code = exit_code;
  index.stored_at_secs = wall_secs();
  if (modes) {
    // Bits outside the mask are dropped here because decode_modes refuses a record that has them.
    for (std::uint32_t& m : *modes) m &= kModeMask;
    index.output_modes = std::move(modes);
  }
  return index;
}

// Must add up exactly what encode_into writes. One output named a.o, with empty stdout and stderr
// and no trailers, takes 8 + (8 + 3) for names, 8 + 8 for sizes, 8 + 8 for the stream lengths, 4
// for the exit code and 8 + 8 for total and time: 71 bytes.
std::size_t ArtifactIndex::encoded_size() const {
  std::size_t n = 8;
  for (const std::string& name : *output_names) n += 8 + name.size();
  n += 8 + 8 * output_sizes.size();
  n += 8 + stdout_bytes.size() + 8 + stderr_bytes.size() + 4 + 8 + 8;
  if (stores_modes()) n += kModesMarker.size() + 8 + 4 * output_modes->size();
  if (dependencies) {
    n += kDepsMarker.size() + 8;
    for (const std::string& d : *dependencies) n += 8 + d.size();
  }
  // 32 stands for the byte length of one hash; encode_into writes h.bytes.size(), and the two must
  // stay equal.
  if (payload_hashes) n += kHashesMarker.size() + 8 + 32 * payload_hashes->size();
  return n;
}

void ArtifactIndex::encode_into(std::span<std::uint8_t> out) const {
  // A buffer that is too large is refused as well as one too small; the check at the end confirms
  // that the writes filled it.
  KESTRUM_INVARIANT(out.size() == encoded_size(), "artifact index buffer of the wrong size");
  Writer w(out);
  w.integer<std::uint64_t>(output_names->size());
  for (const std::string& name : *output_names) w.blob(name);
  w.integer<std::uint64_t>(output_sizes.size());
  for (std::uint64_t s : output_sizes) w.integer(s);
  w.blob(view(stdout_bytes));
  w.blob(view(stderr_bytes));
  // The width comes from the field's type here: encoded_size counts 4 bytes and decode reads an
  // int32_t, so changing the type changes the format.
  w.integer(exit_code);
  w.integer(total_size);
  w.integer(stored_at_secs);
  if (stores_modes()) {
    w.bytes(kModesMarker);
    w.integer<std::uint64_t>(output_modes->size());
    for (std::uint32_t m : *output_modes) w.integer(m);
  }
  if (dependencies) {
    w.bytes(kDepsMarker);
    w.integer<std::uint64_t>(dependencies->size());
    for (const std::string& d : *dependencies) w.blob(d);
  }
  if (payload_hashes) {
    // decode_hashes rejects a count unlike the number of names, so such a record must not be
    // written.
    KESTRUM_INVARIANT(payload_hashes->size() == output_count(),
                      "artifact payload hashes and outputs differ");
    w.bytes(kHashesMarker);
    w.integer<std::uint64_t>(payload_hashes->size());
    for (const kestrum_hash::ContentHash& h : *payload_hashes)
      w.bytes(std::string_view(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()));
  }
  KESTRUM_INVARIANT(w.pos() == out.size(), "artifact index encoder left a gap");
}

std::vector<std::uint8_t> ArtifactIndex::encode() const {
  std::vector<std::uint8_t> out(encoded_size());
  encode_into(out);
  return out;
}

std::expected<ArtifactIndex, IndexDecodeError>
ArtifactIndex::decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto n = r.integer<std::uint64_t>("name count");
  if (!n) return std::unexpected(n.error());
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto name = r.blob("name");
    if (!name) return std::unexpected(name.error());
    if (!platform::is_valid_utf8(*name))
      return std::unexpected(IndexDecodeError{"a name is not UTF-8"});
    names.emplace_back(*name);
  }
  auto m = r.integer<std::uint64_t>("size count");
  if (!m) return std::unexpected(m.error());
  if (*m != *n)
    return std::unexpected(IndexDecodeError{fmt::format("{} sizes for {} names", *m, *n)});
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t i = 0; i < *m; ++i) {
    auto s = r.integer<std::uint64_t>("size");
    if (!s) return std::unexpected(s.error());
    sizes.push_back(*s);
  }
  auto out = r.blob("stdout");
  if (!out) return std::unexpected(out.error());
  auto err = r.blob("stderr");
  if (!err) return std::unexpected(err.error());
  auto exit_code = r.integer<std::int32_t>("exit code");
  if (!exit_code) return std::unexpected(exit_code.error());
  auto total = r.integer<std::uint64_t>("total size");
  if (!total) return std::unexpected(total.error());
  auto stored = r.integer<std::uint64_t>("stored time");
  if (!stored) return std::unexpected(stored.error());
  // The order is fixed by encode_into: each decoder looks for its marker at the current position
  // alone, so a trailer written out of order could be missed.
  auto modes = decode_modes(r, names.size());
  if (!modes) return std::unexpected(modes.error());
  auto deps = decode_deps(r);
  if (!deps) return std::unexpected(deps.error());
  auto hashes = decode_hashes(r, names.size());
  if (!hashes) return std::unexpected(hashes.error());

  ArtifactIndex index;
  index.output_names = std::make_shared<const std::vector<std::string>>(std::move(names));
  index.output_sizes = std::move(sizes);
  index.stdout_bytes = SharedBytes::copy_of(*out);
  index.stderr_bytes = SharedBytes::copy_of(*err);
  index.exit_code = *exit_code;
  index.total_size = *total;
  index.stored_at_secs = *stored;
  index.output_modes = std::move(*modes);
  index.dependencies = std::move(*deps);
  index.payload_hashes = std::move(*hashes);
  return index;
}

// Hash i belongs to output i, so payloads must come in output order. Calling it again replaces the
// earlier hashes. Seal before sizing a buffer: the trailer adds its marker, 8 bytes and 32 per
// payload to encoded_size.
void ArtifactIndex::seal_payloads(std::span<const SharedBytes> payloads) {
  KESTRUM_INVARIANT(payloads.size() == output_count(), "sealing a payload count unlike the record");
  std::vector<kestrum_hash::ContentHash> hashes;
  hashes.reserve(payloads.size());
  for (const SharedBytes& b : payloads) hashes.push_back(kestrum_hash::hash_bytes(b.span()));
  payload_hashes = std::move(hashes);
}

// Refuses the empty key and any holding a slash or NUL, which cannot be part of a POSIX file name;
// payload_file_name puts the key into one unchanged.
bool is_record_key(std::string_view key) {
  return !key.empty() && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// 64 hex digits spell 32 bytes. Uppercase is refused, so one value has one spelling.
bool is_handler_key(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Key ab at position 0 gives ab_0. The position is all digits, so the last underscore marks where
// the key ends even when the key has one: a_1 at position 2 gives a_1_2.
std::string payload_file_name(std::string_view key, std::size_t position) {
  return fmt::format("{}_{}", key, position);
}

} // namespace kestrum_artifact
