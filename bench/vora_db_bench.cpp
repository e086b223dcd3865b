// The database handle against LMDB and SQLite (WAL mode, synchronous=FULL and =NORMAL) on
// 100,000 records of a 64-hex-digit key and a 200-byte value: a durable single insert (one
// transaction each), a batch of 1,000 inserts in one transaction, a point read of a random key,
// a full scan, the open of a cleanly closed file, and the open after the writing process ended
// with _exit (vora: its full repair; LMDB: its plain open; SQLite: its WAL recovery). Prints
// each time and vora's ratio to every peer. The files lie beside this binary in the build tree,
// whose file system is printed; a memory file system is refused, as it would hide every sync.
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>

#include "vora_db_peers.hpp"

namespace {

using namespace vora_db_bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecords = 100000;
constexpr std::size_t kBatch = 1000;
constexpr int kSingles = 200;
constexpr int kBatches = 10;
constexpr int kScans = 5;
constexpr int kOpens = 10;
constexpr int kCrashOpens = 3;

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Record i: 64 hex digits from its number, a 200-byte value.
Entry record(std::uint64_t i) {
  std::uint64_t s = i;
  std::string key;
  for (int w = 0; w < 4; ++w) key += fmt::format("{:016x}", splitmix(s));
  std::string value(200, '\0');
  for (auto& c : value) c = static_cast<char>('a' + splitmix(s) % 26);
  return {std::move(key), std::move(value)};
}

std::vector<Entry> records(std::uint64_t from, std::uint64_t count) {
  std::vector<Entry> out;
  out.reserve(count);
  for (std::uint64_t i = from; i < from + count; ++i) out.push_back(record(i));
  return out;
}

double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FileSystem {
  std::string name;
  bool in_memory = false;
};
FileSystem file_system_of(const fs::path& dir) {
  struct statfs s {};
  if (::statfs(dir.c_str(), &s) != 0) return {"unknown", false};
  const auto type = static_cast<unsigned long>(s.f_type);
  const std::map<unsigned long, const char*> names{
      {0xEF53, "ext2/ext3/ext4"}, {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
      {0x794C7630, "overlayfs"},  {0x01021994, "tmpfs"}, {0x858458F6, "ramfs"},
      {0x2FC12FC1, "zfs"},        {0x65735546, "fuse"},  {0x6969, "nfs"}};
  const auto found = names.find(type);
  const std::string name = found != names.end() ? found->second : "unknown";
  return {fmt::format("{} (0x{:x})", name, type), type == 0x01021994 || type == 0x858458F6};
}

void remove_files(const Peer& peer, const fs::path& path) {
  for (const auto& f : peer.files(path)) fs::remove(f);
}

// The seconds per operation of each measurement for one engine.
std::map<std::string, double> measure(const Peer& peer, const fs::path& path) {
  std::map<std::string, double> t;
  remove_files(peer, path);
  std::uint64_t next = 0;
  {
    auto engine = peer.open(path);
    for (; next < kRecords; next += kBatch) engine->insert_batch(records(next, kBatch));
    const auto singles = records(next, kSingles);
    next += kSingles;
    t["durable single insert"] = seconds_of([&] {
                                   for (const auto& e : singles) engine->insert_one(e);
                                 }) /
                                 kSingles;
    std::vector<std::vector<Entry>> batches;
    for (int b = 0; b < kBatches; ++b, next += kBatch) batches.push_back(records(next, kBatch));
    t["batch of 1,000 inserts"] = seconds_of([&] {
                                    for (const auto& b : batches) engine->insert_batch(b);
                                  }) /
                                  kBatches;
    std::mt19937_64 rng(7);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kRecords; ++i) keys.push_back(record(rng() % kRecords).first);
    std::size_t found = 0;
    t["point read"] =
        seconds_of([&] { found = engine->read_keys(keys); }) / static_cast<double>(keys.size());
    if (found != 200 * keys.size())
      std::fprintf(stderr, "%s: point reads missed\n", peer.name.c_str());
    t["full scan"] = seconds_of([&] {
                       for (int s = 0; s < kScans; ++s) engine->scan();
                     }) /
                     kScans;
  }
  // Opens only: each handle is closed outside the measured time.
  double clean = 0;
  for (int o = 0; o < kOpens; ++o) {
    std::unique_ptr<Engine> engine;
    clean += seconds_of([&] { engine = peer.open(path); });
  }
  t["open of a clean file"] = clean / kOpens;
  double crashed = 0;
  for (int o = 0; o < kCrashOpens; ++o) {
    const auto e = record(next++);
    const pid_t child = ::fork();
    if (child == 0) {
      auto engine = peer.open(path);
      engine->insert_one(e);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::unique_ptr<Engine> engine;
    crashed += seconds_of([&] { engine = peer.open(path); });
    if (engine->read_keys({e.first}) != 200)
      std::fprintf(stderr, "%s: the last commit before _exit is missing\n", peer.name.c_str());
  }
  t["open after _exit"] = crashed / kCrashOpens;
  remove_files(peer, path);
  return t;
}

std::string time_text(double s) {
  if (s < 1e-3) return fmt::format("{:.2f} us", s * 1e6);
  if (s < 1) return fmt::format("{:.2f} ms", s * 1e3);
  return fmt::format("{:.2f} s", s);
}

} // namespace

int main(int, char** argv) {
  const auto dir =
      fs::weakly_canonical(fs::absolute(argv[0])).parent_path() / "vora_db_bench.files";
  fs::create_directories(dir);
  const auto file_system = file_system_of(dir);
  std::printf("files in %s, file system %s\n", dir.c_str(), file_system.name.c_str());
  if (file_system.in_memory) {
    std::printf("refusing to measure on a memory file system: its syncs cost nothing\n");
    return 1;
  }
  const auto engines = peers();
  std::vector<std::map<std::string, double>> results;
  for (const auto& peer : engines) {
    std::printf("measuring %s...\n", peer.name.c_str());
    std::fflush(stdout);
    results.push_back(measure(peer, dir / ("db-" + std::to_string(results.size()))));
  }
  fs::remove_all(dir);
  std::string header = fmt::format("{:<24}", "operation");
  for (const auto& peer : engines) header += fmt::format("{:>14}", peer.name);
  for (std::size_t p = 1; p < engines.size(); ++p)
    header += fmt::format("{:>22}", "vora / " + engines[p].name);
  std::printf("%s\n", header.c_str());
  for (const auto& [operation, vora_time] : results[0]) {
    std::string line = fmt::format("{:<24}", operation);
    for (const auto& r : results) line += fmt::format("{:>14}", time_text(r.at(operation)));
    for (std::size_t p = 1; p < results.size(); ++p)
      line += fmt::format("{:>22.2f}", vora_time / results[p].at(operation));
    std::printf("%s\n", line.c_str());
  }
  std::printf("(ratios above 1: vora takes longer)\n");
  return 0;
}
