/*
 * Turns the ".meta" files of a directory into cache records, with a result for each file that can
 * be used. migrate_meta_files lists the directory and hands the files to parallel tasks; each task
 * decodes a file, takes its key from the file name and writes the payloads that are not there yet.
 * A file that cannot be opened, decoded or keyed is dropped, while a payload that cannot be
 * written only shows in the result.
 */
#include "kestrum-daemon/legacy_migration.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <tbb/parallel_for.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/payload_files.hpp"
#include "kestrum-protocol/wire.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::artifacts {

namespace {

// An empty file gives an empty vector; nullopt is for a file that could not be opened.
std::optional<std::vector<std::uint8_t>> read_whole(const NormalizedPath& path) {
  std::ifstream in(path.fs_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

} // namespace

// A directory that cannot be opened gives an empty list, and an error on the way keeps the files
// found so far.
std::vector<NormalizedPath> list_meta_files(const NormalizedPath& dir) {
  std::vector<NormalizedPath> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.fs_path(), ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    NormalizedPath path(it->path());
    if (kestrum_core::path_util::extension(path.path()) == "meta") out.push_back(std::move(path));
  }
  return out;
}

std::optional<MigrationResult> migrate_meta_file(const NormalizedPath& meta,
                                                 const NormalizedPath& dir) {
  std::optional<std::vector<std::uint8_t>> content = read_whole(meta);
  if (!content) return std::nullopt;
  auto data = kestrum_protocol::decode_artifact_data(*content);
  if (!data) return std::nullopt;
  const std::optional<std::string_view> stem = kestrum_core::path_util::file_stem(meta.path());
  std::string key = platform::utf8_lossy(stem.value_or(""));
  // Checked before the payload loop, so a file whose name is no record key leaves no payloads
  // behind.
  if (!kestrum_artifact::is_record_key(key)) return std::nullopt;

  bool in_place = true;
  for (std::size_t i = 0; i < data->outputs.size(); ++i) {
    const SharedBytes& bytes = data->outputs[i].data;
    if (payload_in_place(dir, key, i, bytes.size())) continue;
    // A failure does not end the loop: if output 1 of 3 cannot be written, outputs 0 and 2 are
    // still handled and in_place is false.
    if (!write_payload(dir, key, i, bytes, std::nullopt)) in_place = false;
  }
  return MigrationResult{std::move(key), CachedArtifact::from_artifact_data(*data, std::nullopt),
                         meta, in_place};
}

std::vector<MigrationResult> migrate_meta_files(const NormalizedPath& dir) {
  const std::vector<NormalizedPath> metas = list_meta_files(dir);
  // Sized before the loop, so that each task writes just its own element and needs no lock; the
  // results keep the order of the listing.
  std::vector<std::optional<MigrationResult>> slots(metas.size());
  tbb::parallel_for(std::size_t{0}, metas.size(),
                    [&](std::size_t i) { slots[i] = migrate_meta_file(metas[i], dir); });
  std::vector<MigrationResult> out;
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  return out;
}

} // namespace kestrum_daemon::artifacts
