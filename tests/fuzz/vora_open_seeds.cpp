// Seeds of the database target: index files as a run leaves them, fresh, with records over
// several pages, and after kill -9 in the middle of its work.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>

#include "fuzz_target.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vora/memory_backend.hpp"
#include "vora/db.hpp"

namespace kestrum_fuzz {

namespace {

using vora::tree_store::page_store::file_backend::MemoryBackend;
using vora::tree_store::page_store::file_backend::MemoryFile;
constexpr vora::TableDefinition<vora::StrKey, vora::Bytes> kIndex{"artifacts"};

// Keys and values shaped as the index stores them: 64 hex digits, a few hundred bytes.
std::map<std::string, std::string> records(int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i)
    out.emplace(fmt::format("{:064x}", 0x9e3779b97f4a7c15ULL * static_cast<unsigned>(i + 1)),
                std::string(40 + (i * 37) % 300, static_cast<char>('a' + i % 26)));
  return out;
}

bool put(const vora::Database& db, const std::map<std::string, std::string>& entries) {
  auto tx = db.begin_write();
  if (!tx) return false;
  {
    auto table = tx->open_table(kIndex);
    if (!table) return false;
    for (const auto& [k, v] : entries)
      if (!table->insert(
              k, vora::Bytes::View(reinterpret_cast<const std::uint8_t*>(v.data()), v.size())))
        return false;
  }
  return tx->commit().has_value();
}

// The daemon's page size with small regions, so that a file is tens of pages, not thousands, and
// a run of the target takes a fraction of a millisecond.
vora::Builder settings() { return vora::Database::builder().set_region_size(64 * 4096); }

Bytes in_memory(int n) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = settings().open(MemoryBackend::create(file).value(), vora::Initialize::Allowed);
    if (!db || !put(*db, records(n))) return {};
  }
  return file->bytes;
}

// A child writes records to a real file and is killed before it closes the database.
Bytes after_kill(int n) {
  kestrum_testing::TempDir dir("kestrum-fuzz-seed");
  const auto path = dir.path() / "index.vora";
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = settings().create(path);
    if (db && put(*db, records(n))) {
      (void)put(*db, records(n / 2 + 1)); // a second commit on top of the first
      ::raise(SIGKILL);
    }
    ::_exit(1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFSIGNALED(st)) return {};
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TargetInfo target_info() {
  TargetInfo info{"vora_open", GateSpec{Gate::Vora, 4096, 9, 64, 128, 2}, {}};
  for (Bytes b : {in_memory(0), in_memory(200), after_kill(60)})
    if (!b.empty()) info.seeds.push_back(std::move(b));
  if (info.seeds.size() != 3) {
    std::fprintf(stderr, "fuzz vora_open: a seed could not be made\n");
    std::abort();
  }
  return info;
}

} // namespace kestrum_fuzz
