// Sizes and field offsets of the snapshot payload's records, shared by its writer and reader
// (docs/formats.md describes the layout). Constants only.
#pragma once

#include <array>
#include <cstddef>

namespace kestrum_depgraph::snapshot::layout {

inline constexpr std::size_t kStringRecord = 8;
inline constexpr std::size_t kIncludeRecord = 16; // string, u32 line, u8 kind, 3 zero bytes
inline constexpr std::size_t kFileRecord = 16;    // string, vector of include records
inline constexpr std::size_t kHashRecord = 40;    // string, 32-byte hash
inline constexpr std::size_t kContextRecord = 216;
inline constexpr std::size_t kProbeRecord = 12;  // path string, u8 existed, 3 zero bytes
inline constexpr std::size_t kEnvDepRecord = 20; // name string, value string, u8 presence, 3 zero
inline constexpr std::size_t kRoot = 40; // files, contexts, saved_at, file_count, context_count

// Within a context record.
inline constexpr std::size_t kSource = 32;
inline constexpr std::size_t kLists = 40; // ten string vectors, 8 bytes each
inline constexpr std::size_t kHashes = 120;
inline constexpr std::size_t kState = 128;
inline constexpr std::size_t kPresence = 129;
inline constexpr std::size_t kArtifactKey = 130;
inline constexpr std::size_t kComputed = 162;
inline constexpr std::size_t kKind = 163;
inline constexpr std::size_t kEnvDeps = 164;     // vector of env-dep records
inline constexpr std::size_t kIncludeDirs = 172; // vector of u32
inline constexpr std::size_t kEnvDepsPresence = 180;
inline constexpr std::size_t kPathLinks = 184;   // vector of strings, two per link
inline constexpr std::size_t kLinkedFiles = 192; // vector of strings, two per file
inline constexpr std::size_t kProbes = 200;        // vector of probe records
inline constexpr std::size_t kShadowPresent = 208; // vector of strings

// The ten string lists of a context record in their field order.
template <typename Record> auto string_lists(Record& c) {
  return std::array{&c.iquote,
                    &c.user,
                    &c.system,
                    &c.after,
                    &c.defines,
                    &c.flags,
                    &c.force_includes,
                    &c.unknown_flags,
                    &c.resolved_includes,
                    &c.unresolved_includes};
}

} // namespace kestrum_depgraph::snapshot::layout
