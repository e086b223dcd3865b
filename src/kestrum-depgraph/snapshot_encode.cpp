// Writing the snapshot payload: every part a record points to is written before that record
// (post-order), arrays on 4-byte boundaries, the root last on an 8-byte boundary. Records are
// encoded one at a time into the file's one buffer; only their small references wait for the
// record arrays.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kestrum-depgraph/snapshot.hpp"
#include "kestrum-depgraph/snapshot_layout.hpp"
#include "platform/panic.hpp"

namespace kestrum_depgraph::snapshot {
namespace {

using namespace layout;

// A string as its record will show it: short (its bytes kept here, as the record it came from
// may be gone when the string record is written) or long (text written earlier at `pos`).
struct StringRef {
  // Also selects the form: below 8 the text is in short_text and pos is unused.
  std::size_t size = 0;
  std::size_t pos = 0;
  std::array<char, 7> short_text{};
};

// An array already reserved in the buffer. It holds a position and not a pointer, so it stays good
// when the buffer grows and moves.
struct VecRef {
  std::size_t pos = 0;
  std::size_t count = 0;
};

// An append-only buffer: space is added at the end by reserve or pad_to, and the put functions
// fill in space that already exists. Positions count from the start of the buffer, header
// included; since only differences between them reach the records, the header does not disturb the
// offsets.
class Writer {
public:
  std::string buf;
  // Non-empty once a limit was exceeded. Writing carries on with truncated values, and finish then
  // returns the error in place of the buffer.
  std::string error;

  std::size_t pos() const { return buf.size(); }
  // Rounds the size up to a multiple of `align` with zero bytes: 21 bytes padded to 4 become 24,
  // and 24 stay 24.
  void pad_to(std::size_t align) { buf.resize((buf.size() + align - 1) / align * align, '\0'); }
  // The new bytes are zero, and the writers below count on it: record padding, unused short-string
  // bytes and an absent artifact key are never written explicitly, while the decoder rejects
  // non-zero padding in several records.
  std::size_t reserve(std::size_t n) {
    std::size_t at = buf.size();
    buf.resize(at + n, '\0');
    return at;
  }
  // Does not grow the buffer, so the bytes at `at` must have been reserved before.
  template <typename T> void put(std::size_t at, T v) {
    static_assert(std::endian::native == std::endian::little, "the layout is little-endian");
    std::memcpy(buf.data() + at, &v, sizeof v);
  }
  void put_bytes(std::size_t at, std::string_view bytes) {
    if (bytes.empty()) return; // an empty view may carry no pointer
    std::memcpy(buf.data() + at, bytes.data(), bytes.size());
  }
  // The signed distance from `base` (the referring record's first byte) to `target`, at `at`.
  void put_rel(std::size_t at, std::size_t base, std::size_t target) {
    // Parts precede the records that refer to them, so the distance is normally negative: a record
    // at 120 pointing to 100 stores -20.
    auto diff = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(base);
    if (diff < std::numeric_limits<std::int32_t>::min() ||
        diff > std::numeric_limits<std::int32_t>::max())
      error = "payload parts lie too far apart for 32-bit offsets";
    put(at, static_cast<std::int32_t>(diff));
  }

  // Must run before the array holding the string's record is reserved, because a long text is
  // appended to the buffer at once. Texts under 8 bytes append nothing and travel inside the
  // returned reference.
  StringRef text(std::string_view s) {
    StringRef ref{s.size(), 0, {}};
    if (s.size() < 8) {
      std::copy(s.begin(), s.end(), ref.short_text.begin());
      return ref;
    }
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) error = "text longer than 4 GiB";
    ref.pos = reserve(s.size());
    put_bytes(ref.pos, s);
    return ref;
  }
  // Writes the 8-byte form that Reader::string takes apart. "abc" becomes its three letters, four
  // zero bytes and the length 3 in byte 7. For a long text byte 7 is the top byte of the offset,
  // which is at least 128 only because the text lies before the record; a text placed after it
  // would be misread.
  void string_record(std::size_t at, const StringRef& s) {
    if (s.size < 8) {
      put_bytes(at, std::string_view(s.short_text.data(), s.size));
      put(at + 7, static_cast<std::uint8_t>(s.size));
    } else {
      put(at, static_cast<std::uint32_t>(s.size));
      put_rel(at + 4, at, s.pos);
    }
  }
  // Aligns, then reserves the array; an empty array records where it would have started.
  VecRef array(std::size_t count, std::size_t elem_size) {
    // Padding comes before the position is taken, so even an empty array gets an aligned position,
    // which the decoder demands.
    pad_to(4);
    if (count > std::numeric_limits<std::uint32_t>::max())
      error = "array longer than 2^32 elements";
    return {reserve(count * elem_size), count};
  }
  void vector_record(std::size_t at, const VecRef& v) {
    // The distance counts from the vector record itself, not from the larger record that contains
    // it, matching how Reader::vector resolves it.
    put_rel(at, at, v.pos);
    put(at + 4, static_cast<std::uint32_t>(v.count));
  }

  VecRef strings(const std::vector<std::string>& v) {
    std::vector<StringRef> refs;
    refs.reserve(v.size());
    // All texts go out first and the array after them, as the decoder lets elements claim only
    // bytes below their array. The references bridge the two passes.
    for (const auto& s : v) refs.push_back(text(s));
    VecRef arr = array(v.size(), kStringRecord);
    for (std::size_t i = 0; i < refs.size(); ++i)
      string_record(arr.pos + i * kStringRecord, refs[i]);
    return arr;
  }
};

void write_hash(Writer& w, std::size_t at, const kestrum_hash::ContentHash& h) {
  w.put_bytes(at, std::string_view(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()));
}

// What is kept of a file between add_file and the writing of the file array, so the FileRecord
// itself may be gone by then.
struct FileParts {
  StringRef path;
  VecRef includes;
};

// A file record's parts: its path's text, its include names' texts, its include array.
FileParts write_file_parts(Writer& w, const FileRecord& f) {
  // The path's text precedes the include names, the order in which file_record reads them back.
  FileParts p{w.text(f.path), {}};
  std::vector<StringRef> names;
  names.reserve(f.includes.size());
  for (const auto& inc : f.includes) names.push_back(w.text(inc.path));
  p.includes = w.array(f.includes.size(), kIncludeRecord);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t at = p.includes.pos + i * kIncludeRecord;
    w.string_record(at, names[i]);
    w.put(at + 8, f.includes[i].line);
    w.put(at + 12, f.includes[i].kind);
  }
  return p;
}

// Runs once, when every file's parts are in the buffer, so that the file records form one
// contiguous array.
VecRef write_file_array(Writer& w, const std::vector<FileParts>& parts) {
  VecRef arr = w.array(parts.size(), kFileRecord);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t at = arr.pos + i * kFileRecord;
    w.string_record(at, parts[i].path);
    w.vector_record(at + 8, parts[i].includes);
  }
  return arr;
}

// What a context record holds once its parts are written: references to them and its scalars.
struct ContextParts {
  StringRef source;
  // One entry for each list that string_lists yields, in its order; the size here and the loop
  // bound in write_context_array must both match that count.
  VecRef lists[10];
  VecRef hashes;
  VecRef env_deps;
  VecRef include_dirs;
  VecRef path_links;
  VecRef linked_files;
  VecRef probes;
  VecRef shadow_present;
  // The keys are copied, not referenced, because the context array is written only in finish, when
  // the source record may no longer exist.
  kestrum_hash::ContentHash context_key;
  std::optional<kestrum_hash::ContentHash> artifact_key;
  std::uint8_t state = 0;
  std::uint8_t kind = 0;
  bool has_computed_includes = false;
  bool has_env_deps = false;
};

VecRef write_env_deps(Writer& w, const std::vector<EnvDepRecord>& deps) {
  std::vector<std::pair<StringRef, StringRef>> texts;
  texts.reserve(deps.size());
  for (const auto& d : deps) {
    StringRef name = w.text(d.name);
    // An unset variable is written as an empty text, and the byte at offset 16 tells it from a
    // variable set to nothing. Name and value alternate, which is also the order of reading.
    texts.emplace_back(name, w.text(d.value ? std::string_view(*d.value) : std::string_view()));
  }
  VecRef arr = w.array(deps.size(), kEnvDepRecord);
  for (std::size_t i = 0; i < deps.size(); ++i) {
    std::size_t at = arr.pos + i * kEnvDepRecord;
    w.string_record(at, texts[i].first);
    w.string_record(at + 8, texts[i].second);
    w.put(at + 16, static_cast<std::uint8_t>(deps[i].value ? 1 : 0));
  }
  return arr;
}

VecRef write_probes(Writer& w, const std::vector<ProbeRecord>& probes) {
  std::vector<StringRef> texts;
  texts.reserve(probes.size());
  for (const auto& p : probes) texts.push_back(w.text(p.path));
  VecRef arr = w.array(probes.size(), kProbeRecord);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    std::size_t at = arr.pos + i * kProbeRecord;
    w.string_record(at, texts[i]);
    w.put(at + 8, static_cast<std::uint8_t>(probes[i].existed ? 1 : 0));
  }
  return arr;
}

VecRef write_u32s(Writer& w, const std::vector<std::uint32_t>& v) {
  VecRef arr = w.array(v.size(), 4);
  for (std::size_t i = 0; i < v.size(); ++i) w.put(arr.pos + 4 * i, v[i]);
  return arr;
}

// A context record's parts in field order.
ContextParts write_context_parts(Writer& w, const ContextRecord& c) {
  // The order of these writes is part of the format: context_record reads the parts back in the
  // same sequence and rejects a part that lies below one already read. A new field needs its write
  // and its read at the same place in both.
  ContextParts p;
  p.source = w.text(c.source_file);
  auto lists = string_lists(c);
  for (std::size_t i = 0; i < lists.size(); ++i) p.lists[i] = w.strings(*lists[i]);
  std::vector<StringRef> paths;
  paths.reserve(c.last_file_hashes.size());
  for (const auto& [path, hash] : c.last_file_hashes) paths.push_back(w.text(path));
  p.hashes = w.array(paths.size(), kHashRecord);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t at = p.hashes.pos + i * kHashRecord;
    w.string_record(at, paths[i]);
    write_hash(w, at + 8, c.last_file_hashes[i].second);
  }
  // Absent env-deps still yield an empty array with a valid position, which the decoder checks;
  // has_env_deps records that there were none.
  static const std::vector<EnvDepRecord> kNone;
  p.env_deps = write_env_deps(w, c.env_deps ? *c.env_deps : kNone);
  p.include_dirs = write_u32s(w, c.include_dirs);
  p.path_links = w.strings(c.path_links);
  p.linked_files = w.strings(c.linked_files);
  p.probes = write_probes(w, c.probes);
  p.shadow_present = w.strings(c.shadow_present);
  p.context_key = c.context_key;
  p.artifact_key = c.artifact_key;
  p.state = c.state;
  p.kind = c.kind;
  p.has_computed_includes = c.has_computed_includes;
  p.has_env_deps = c.env_deps.has_value();
  return p;
}

VecRef write_context_array(Writer& w, const std::vector<ContextParts>& parts) {
  VecRef arr = w.array(parts.size(), kContextRecord);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ContextParts& c = parts[i];
    std::size_t at = arr.pos + i * kContextRecord;
    write_hash(w, at, c.context_key);
    w.string_record(at + kSource, c.source);
    for (std::size_t k = 0; k < 10; ++k) w.vector_record(at + kLists + 8 * k, c.lists[k]);
    w.vector_record(at + kHashes, c.hashes);
    w.put(at + kState, c.state);
    // Without a key, the presence byte and the key's bytes keep the zeros from reserve, which the
    // decoder reads as absent.
    if (c.artifact_key) {
      w.put(at + kPresence, std::uint8_t{1});
      write_hash(w, at + kArtifactKey, *c.artifact_key);
    }
    w.put(at + kComputed, static_cast<std::uint8_t>(c.has_computed_includes ? 1 : 0));
    w.put(at + kKind, c.kind);
    w.vector_record(at + kEnvDeps, c.env_deps);
    w.vector_record(at + kIncludeDirs, c.include_dirs);
    w.put(at + kEnvDepsPresence, static_cast<std::uint8_t>(c.has_env_deps ? 1 : 0));
    w.vector_record(at + kPathLinks, c.path_links);
    w.vector_record(at + kLinkedFiles, c.linked_files);
    w.vector_record(at + kProbes, c.probes);
    w.vector_record(at + kShadowPresent, c.shadow_present);
  }
  return arr;
}

// An upper bound of the encoded size of a record's parts and the record itself.
std::size_t size_bound(const FileRecord& f) {
  // The extra 4 covers the up to 3 bytes of alignment before the include array. Short texts are
  // counted too although they take no space outside their record, so the result tends to be too
  // large.
  std::size_t n = kFileRecord + f.path.size() + 4;
  for (const auto& inc : f.includes) n += kIncludeRecord + inc.path.size();
  return n;
}

std::size_t size_bound(const ContextRecord& c) {
  // Up to 17 arrays belong to one context: ten lists, hashes, env-deps, include dirs, two link
  // lists, probes and shadow candidates. Each needs at most 3 bytes of alignment, 51 in all, which
  // fits in these 60.
  std::size_t n = kContextRecord + c.source_file.size() + 4 * 15;
  for (const auto& p : c.probes) n += kProbeRecord + p.path.size() + 4;
  for (const auto& t : c.shadow_present) n += kStringRecord + t.size() + 4;
  for (auto* list : string_lists(c))
    for (const auto& t : *list) n += kStringRecord + t.size();
  for (auto* list : {&c.path_links, &c.linked_files})
    for (const auto& t : *list) n += kStringRecord + t.size();
  for (const auto& [path, hash] : c.last_file_hashes) n += kHashRecord + path.size();
  if (c.env_deps)
    for (const auto& d : *c.env_deps)
      n += kEnvDepRecord + d.name.size() + (d.value ? d.value->size() : 0);
  return n + 4 * c.include_dirs.size();
}

} // namespace

struct Encoder::State {
  Writer w;
  // Where the payload starts in the buffer; finish subtracts it to get the payload length.
  std::size_t base = 0;
  std::vector<FileParts> files;
  std::vector<ContextParts> contexts;
  // Set once the file array is written; from then on no more files can be added.
  std::optional<VecRef> file_array;

  // Safe to repeat: only the first call writes. The first context triggers it, because the file
  // array must lie below all context parts, and finish calls it again for a snapshot without
  // contexts.
  void close_files() {
    if (!file_array) file_array = write_file_array(w, files);
  }
};

Encoder::Encoder(std::size_t expected_size) : s_(std::make_unique<State>()) {
  // Room for the header, the root and the padding before it comes on top of the caller's figure. A
  // figure that is too low costs a reallocation and nothing else.
  s_->w.buf.reserve(expected_size + 16 + kRoot + 8);
  s_->w.reserve(16); // the header, filled in last
  // Offsets and alignment are those of the payload, which starts after the 16-byte header: a
  // multiple of 8, so aligning the whole buffer aligns the payload alike.
  s_->base = s_->w.pos();
}

Encoder::~Encoder() = default;

void Encoder::add_file(const FileRecord& f) {
  // A later file would be missing from the array already written.
  KESTRUM_INVARIANT(!s_->file_array, "snapshot files are added before contexts");
  s_->files.push_back(write_file_parts(s_->w, f));
}

void Encoder::add_context(const ContextRecord& c) {
  s_->close_files();
  s_->contexts.push_back(write_context_parts(s_->w, c));
}

// Callable only on an rvalue, as the buffer is moved out and the encoder is spent afterwards. The
// two counts are stored as given and not compared with the records added.
std::expected<std::string, SnapshotError>
Encoder::finish(std::uint64_t saved_at, std::uint64_t file_count, std::uint64_t context_count) && {
  s_->close_files();
  Writer& w = s_->w;
  VecRef contexts = write_context_array(w, s_->contexts);
  // The root then starts at a multiple of 8 within the payload, which decode requires, and being
  // last it can be found from the payload's end alone.
  w.pad_to(8);
  std::size_t root = w.reserve(kRoot);
  w.vector_record(root, *s_->file_array);
  w.vector_record(root + 8, contexts);
  w.put(root + 16, saved_at);
  w.put(root + 24, file_count);
  w.put(root + 32, context_count);
  // Checked only now, since writing the context array and the root can still set an error.
  if (!w.error.empty()) return std::unexpected(SnapshotError::corrupt("serialize: " + w.error));
  w.put_bytes(0, kMagic);
  w.put(4, kVersion);
  // The length leaves out the 16 header bytes; decode compares it with the file size less 16 to
  // notice a truncated file.
  w.put(8, static_cast<std::uint64_t>(w.pos() - s_->base));
  return std::move(w.buf);
}

std::expected<std::string, SnapshotError> encode(const Snapshot& s) {
  // Summing the bounds first lets the buffer be reserved once, at the price of an extra pass over
  // the records.
  std::size_t bound = 0;
  for (const auto& f : s.files) bound += size_bound(f);
  for (const auto& c : s.contexts) bound += size_bound(c);
  Encoder e(bound);
  for (const auto& f : s.files) e.add_file(f);
  for (const auto& c : s.contexts) e.add_context(c);
  return std::move(e).finish(s.saved_at, s.file_count, s.context_count);
}

} // namespace kestrum_depgraph::snapshot
