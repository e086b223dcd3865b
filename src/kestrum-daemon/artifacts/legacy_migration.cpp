/*
 * Turns legacy ".meta" records into payload files plus in-memory artifacts. migrate_meta_files
 * lists the directory, runs migrate_meta_file on each path in parallel and gathers the successes;
 * each run reads the file whole, decodes it, checks the key and writes the outputs that are not
 * yet in place. A file that cannot be used yields no result and does not stop the others.
 */
#include "kestrum-daemon/artifacts/legacy_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <tbb/parallel_for.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/payload_files.hpp"
#include "kestrum-protocol/wire.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::artifacts {

namespace {

// The whole file; none unless it is a regular file that reads completely (a FIFO or a
// directory under a ".meta" name must neither block nor break the migration).
std::optional<std::vector<std::uint8_t>> read_whole(const NormalizedPath& path) {
  const int fd = ::open(path.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    bool failed = false;
    // A read may return fewer bytes than asked, so the loop goes on until the size from fstat is
    // reached. An end of file before that means the file shrank, and the partial bytes are
    // dropped.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

} // namespace

std::vector<NormalizedPath> list_meta_files(const NormalizedPath& dir) {
  std::vector<NormalizedPath> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.fs_path(), ec);
  if (ec) return out;
  // A listing error midway ends the loop but keeps the paths found so far.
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
  // Checked before the key is used to name payload files.
  if (!kestrum_artifact::is_record_key(key)) return std::nullopt;

  bool in_place = true;
  for (std::size_t i = 0; i < data->outputs.size(); ++i) {
    const SharedBytes& bytes = data->outputs[i].data;
    if (payload_in_place(dir, key, i, bytes.size())) continue;
    // A failed write clears the flag but the loop goes on, so the remaining outputs still get
    // their payloads.
    if (!write_payload(dir, key, i, bytes, std::nullopt)) in_place = false;
  }
  return MigrationResult{std::move(key), CachedArtifact::from_artifact_data(*data, std::nullopt),
                         meta, in_place};
}

std::vector<MigrationResult> migrate_meta_files(const NormalizedPath& dir) {
  const std::vector<NormalizedPath> metas = list_meta_files(dir);
  std::vector<std::optional<MigrationResult>> slots(metas.size());
  // Each task writes only the slot of its own index and the vector keeps its size, so no lock is
  // needed and the listing order survives the parallel run.
  tbb::parallel_for(std::size_t{0}, metas.size(),
                    [&](std::size_t i) { slots[i] = migrate_meta_file(metas[i], dir); });
  std::vector<MigrationResult> out;
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  return out;
}

} // namespace kestrum_daemon::artifacts
