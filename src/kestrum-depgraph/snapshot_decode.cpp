// Reading a snapshot: the header checks in their order, then one pass over the payload that
// validates every offset, count and length before it reads through it (fields are copied out with
// memcpy, never read through casts of unaligned memory) and builds the records. Nothing decoded is
// handed out unless the whole payload passed.
#include <cstring>

#include "kestrum-depgraph/snapshot.hpp"
#include "kestrum-depgraph/snapshot_layout.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::snapshot {
namespace {

using namespace layout;

// Thrown by Reader at the first broken rule and caught in decode, which turns it into a Corrupt
// error, so the record functions need no error returns.
struct Invalid {
  std::string what;
};

// Keeps a window [lo_, hi_) of payload bytes open to claims. Each text and non-empty array must
// lie inside it, and lo_ then moves past that part, so no two parts can overlap or be shared. This
// relies on fields being read in the order the encoder wrote their parts: with two calls swapped,
// the earlier part would lie below lo_ and a good file would be rejected.
class Reader {
public:
  // The payload must hold at least kRoot bytes, or the subtraction wraps; decode checks this
  // before it builds a Reader.
  explicit Reader(std::string_view payload) : p_(payload), hi_(payload.size() - kRoot) {}

  // Makes no range check: `at` must lie in the root record or in an array that vector has already
  // claimed.
  template <typename T> T get(std::size_t at) const {
    T v;
    std::memcpy(&v, p_.data() + at, sizeof v);
    return v;
  }
  kestrum_hash::ContentHash hash(std::size_t at) const {
    kestrum_hash::ContentHash h;
    std::memcpy(h.bytes.data(), p_.data() + at, h.bytes.size());
    return h;
  }
  bool flag(std::size_t at, std::string_view what) const {
    auto b = get<std::uint8_t>(at);
    if (b > 1) throw Invalid{fmt::format("{} byte {} at {} is neither 0 nor 1", what, b, at)};
    return b == 1;
  }

  void zero(std::size_t at, std::size_t n, std::string_view what) const {
    for (std::size_t i = 0; i < n; ++i)
      if (p_[at + i] != '\0') throw Invalid{fmt::format("{} at {} is not zero", what, at + i)};
  }

  // Byte 7 of the 8-byte record tells the two forms apart. Up to 7, it is the length of a text
  // held in bytes 0 to 6. Otherwise bytes 0 to 3 hold the length and bytes 4 to 7 a signed offset;
  // the text lies before its record, so the offset is negative and its top byte is at least 128. A
  // record at 120 with its text at 100 has offset -20, whose top byte is 255.
  std::string string(std::size_t at) {
    const auto tag = get<std::uint8_t>(at + 7);
    std::string_view text;
    if (tag < 8) {
      text = p_.substr(at, tag);
      for (std::size_t i = tag; i < 7; ++i)
        if (p_[at + i] != '\0')
          throw Invalid{fmt::format("short string at {} has non-zero padding", at)};
    } else if (tag >= 128) {
      const auto len = get<std::uint32_t>(at);
      if (len < 8) throw Invalid{fmt::format("long string at {} holds only {} bytes", at, len)};
      std::size_t start = target(at, get<std::int32_t>(at + 4), "string");
      claim(start, len, "string text");
      text = p_.substr(start, len);
      lo_ = start + len;
    } else {
      throw Invalid{fmt::format("string record at {} has the invalid length byte {}", at, tag)};
    }
    if (!platform::is_valid_utf8(text))
      throw Invalid{fmt::format("string at {} is not valid UTF-8", at)};
    return std::string(text);
  }

  // Reads the vector record at `at` and calls elem(position) for every element, with the range
  // ending at the array's start meanwhile.
  template <typename F> void vector(std::size_t at, std::size_t elem_size, F&& elem) {
    std::size_t start = target(at, get<std::int32_t>(at), "vector");
    const auto count = get<std::uint32_t>(at + 4);
    if (start % 4 != 0) throw Invalid{fmt::format("array at {} is not 4-byte aligned", start)};
    if (count == 0) {
      // An empty array uses no bytes and leaves the window as it is, yet its position must fall
      // inside; hi_ itself is allowed, since the enclosing array may start at that very byte.
      if (start < lo_ || start > hi_)
        throw Invalid{fmt::format("empty array position {} outside [{}, {}]", start, lo_, hi_)};
      return;
    }
    // Widened before the multiplication, so that a huge count cannot wrap to a small size and pass
    // the claim.
    const std::uint64_t size = std::uint64_t{count} * elem_size;
    claim(start, size, "array");
    const std::size_t end = start + size, saved_hi = hi_;
    // The elements' own parts were written before their array, so they may claim only what lies
    // below it. With the window [0, 200) and an array at [80, 112), elements claim from [0, 80),
    // and afterwards the window is [112, 200).
    hi_ = start;
    for (std::size_t i = 0; i < count; ++i) elem(start + i * elem_size);
    lo_ = end;
    hi_ = saved_hi;
  }

  std::vector<std::string> strings(std::size_t at) {
    std::vector<std::string> out;
    vector(at, kStringRecord, [&](std::size_t e) { out.push_back(string(e)); });
    return out;
  }

private:
  std::size_t target(std::size_t at, std::int32_t rel, std::string_view what) const {
    // The sum is taken in 64 bits so it cannot wrap. A position equal to the payload size passes
    // here and is left to the caller's window check.
    const auto t = static_cast<std::int64_t>(at) + rel;
    if (t < 0 || t > static_cast<std::int64_t>(p_.size()))
      throw Invalid{fmt::format("{} offset {} at {} points outside the payload", what, rel, at)};
    return static_cast<std::size_t>(t);
  }
  void claim(std::size_t start, std::uint64_t size, std::string_view what) const {
    if (start < lo_ || start + size > hi_)
      throw Invalid{fmt::format("{} [{}, {}) outside the claimable range [{}, {})", what, start,
                                start + size, lo_, hi_)};
  }

  std::string_view p_;
  std::size_t lo_ = 0;
  std::size_t hi_;
};

FileRecord file_record(Reader& r, std::size_t at) {
  FileRecord f;
  f.path = r.string(at);
  r.vector(at + 8, kIncludeRecord, [&](std::size_t e) {
    IncludeRecord inc;
    inc.path = r.string(e);
    inc.line = r.get<std::uint32_t>(e + 8);
    inc.kind = r.get<std::uint8_t>(e + 12);
    f.includes.push_back(std::move(inc));
  });
  return f;
}

// The calls that read strings and vectors follow the order of write_context_parts, since each one
// moves the window; get, hash and flag do not move it and may stand anywhere.
ContextRecord context_record(Reader& r, std::size_t at) {
  ContextRecord c;
  c.context_key = r.hash(at);
  c.source_file = r.string(at + kSource);
  auto lists = string_lists(c);
  for (std::size_t k = 0; k < lists.size(); ++k) *lists[k] = r.strings(at + kLists + 8 * k);
  r.vector(at + kHashes, kHashRecord, [&](std::size_t e) {
    std::string path = r.string(e);
    c.last_file_hashes.emplace_back(std::move(path), r.hash(e + 8));
  });
  c.state = r.get<std::uint8_t>(at + kState);
  if (r.flag(at + kPresence, "artifact-key presence")) c.artifact_key = r.hash(at + kArtifactKey);
  c.has_computed_includes = r.flag(at + kComputed, "has_computed_includes");
  c.kind = r.get<std::uint8_t>(at + kKind);
  std::vector<EnvDepRecord> deps;
  // Read even when the presence byte is 0, because the encoder writes an array position either
  // way. Collecting into a local first keeps "none recorded" apart from an empty list.
  r.vector(at + kEnvDeps, kEnvDepRecord, [&](std::size_t e) {
    EnvDepRecord d;
    d.name = r.string(e);
    std::string value = r.string(e + 8);
    if (r.flag(e + 16, "env-dep value presence")) d.value = std::move(value);
    r.zero(e + 17, 3, "env-dep record padding");
    deps.push_back(std::move(d));
  });
  r.vector(at + kIncludeDirs, 4,
           [&](std::size_t e) { c.include_dirs.push_back(r.get<std::uint32_t>(e)); });
  if (r.flag(at + kEnvDepsPresence, "env-deps presence"))
    c.env_deps = std::move(deps);
  else if (!deps.empty())
    throw Invalid{fmt::format("context at {} has env-deps but no presence byte", at)};
  r.zero(at + kEnvDepsPresence + 1, 3, "context record padding");
  c.path_links = r.strings(at + kPathLinks);
  c.linked_files = r.strings(at + kLinkedFiles);
  // Both lists hold pairs flattened into single texts, so an odd count would leave a text without
  // its partner.
  if (c.path_links.size() % 2 != 0 || c.linked_files.size() % 2 != 0)
    throw Invalid{fmt::format("context at {} has an odd number of link texts", at)};
  r.vector(at + kProbes, kProbeRecord, [&](std::size_t e) {
    ProbeRecord p;
    p.path = r.string(e);
    p.existed = r.flag(e + 8, "probe existed");
    r.zero(e + 9, 3, "probe record padding");
    c.probes.push_back(std::move(p));
  });
  c.shadow_present = r.strings(at + kShadowPresent);
  return c;
}

} // namespace

std::expected<Snapshot, SnapshotError> decode(std::string_view file) {
  if (file.size() < 16) return std::unexpected(SnapshotError::corrupt("file too small for header"));
  if (file.substr(0, 4) != kMagic)
    return std::unexpected(SnapshotError{SnapshotError::Kind::BadMagic, {}, 0, 0, {}});
  std::uint32_t version;
  std::uint64_t length;
  std::memcpy(&version, file.data() + 4, 4);
  std::memcpy(&length, file.data() + 8, 8);
  // Checked before the length and payload, so a file of another version is reported as a mismatch
  // and not as corruption.
  if (version != kVersion)
    return std::unexpected(
        SnapshotError{SnapshotError::Kind::VersionMismatch, {}, version, kVersion, {}});
  // The subtraction cannot wrap, as at least 16 bytes are known to be there. Bytes beyond the
  // stated length are ignored.
  if (length > file.size() - 16)
    return std::unexpected(SnapshotError::corrupt(
        fmt::format("truncated: expected {} payload bytes, got {}", length, file.size() - 16)));
  std::string_view payload = file.substr(16, length);
  auto invalid = [](std::string what) {
    return std::unexpected(SnapshotError::corrupt("validation: " + what));
  };
  // The root is found by its distance from the end, and the encoder pads to 8 before writing it,
  // so whatever precedes it must be a multiple of 8 long.
  if (payload.size() < kRoot || (payload.size() - kRoot) % 8 != 0)
    return invalid(
        fmt::format("payload of {} bytes has no root record at a multiple of 8", payload.size()));
  try {
    Reader r(payload);
    const std::size_t root = payload.size() - kRoot;
    Snapshot s;
    r.vector(root, kFileRecord, [&](std::size_t e) { s.files.push_back(file_record(r, e)); });
    // Files must come first: their array ends below the first context's parts, and reading it
    // moves lo_ to that end.
    r.vector(root + 8, kContextRecord,
             [&](std::size_t e) { s.contexts.push_back(context_record(r, e)); });
    s.saved_at = r.get<std::uint64_t>(root + 16);
    s.file_count = r.get<std::uint64_t>(root + 24);
    s.context_count = r.get<std::uint64_t>(root + 32);
    return s;
  } catch (const Invalid& e) {
    return invalid(e.what);
  }
}

} // namespace kestrum_depgraph::snapshot
