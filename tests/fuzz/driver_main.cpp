// The mutation driver: replays the corpus directories, then runs a seeded, bounded stream of
// mutated inputs of the seeds and corpus files through the target. Files of a --replay directory
// are replayed as they are but are no parents of mutations (large inputs a bounded run keeps out
// of its stream). A failing input (sanitizer report, abort, escaping
// exception) is saved as "crash-<seed>-<iteration>" in the save directory before the process
// ends, so it joins the corpus that the next run replays.
//
//   <target> [--runs N] [--seconds S] [--seed N] [--corpus DIR]... [--replay DIR]... [--save DIR]
//            [--write-seeds DIR]
//
// FUZZ_SECONDS in the environment stands for --seconds.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>
// Defined by a sanitizer runtime only: a build without one links the driver all the same, and
// its failing inputs are saved by the abort handler alone.
#pragma weak __sanitizer_set_death_callback

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;
using kestrum_fuzz::Bytes;

namespace {

// The input being run, for the death paths (async-signal-safe writes only there).
struct Current {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  char path[4096] = {};
  bool saved = false;
};
Current g_current;

void save_current() {
  if (g_current.saved || g_current.path[0] == 0) return;
  g_current.saved = true;
  const int fd = ::open(g_current.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_current.size) {
    const ssize_t n = ::write(fd, g_current.data + done, g_current.size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz: failing input saved as ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, g_current.path, std::strlen(g_current.path));
  (void)!::write(2, "\n", 1);
}

void on_abort(int sig) {
  save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Options {
  std::uint64_t runs = 10'000'000;
  double seconds = 0; // 0: no time bound
  std::uint64_t seed = 1;
  std::vector<std::string> corpora, replays;
  std::string save, write_seeds;
};

Options parse(int argc, char** argv) {
  Options o;
  if (const char* s = std::getenv("FUZZ_SECONDS"); s && *s) o.seconds = std::atof(s);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--runs")
      o.runs = std::strtoull(value, nullptr, 10);
    else if (flag == "--seconds")
      o.seconds = std::atof(value);
    else if (flag == "--seed")
      o.seed = std::strtoull(value, nullptr, 10);
    else if (flag == "--corpus")
      o.corpora.emplace_back(value);
    else if (flag == "--replay")
      o.replays.emplace_back(value);
    else if (flag == "--save")
      o.save = value;
    else if (flag == "--write-seeds")
      o.write_seeds = value;
    else {
      std::fprintf(stderr, "fuzz: unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  if (o.save.empty()) o.save = o.corpora.empty() ? "." : o.corpora.front();
  return o;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The regular files of `dir` (none when it does not exist), hidden ones left out, in name order.
std::vector<fs::path> corpus_files(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && !e.path().filename().native().starts_with("."))
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the target took the input (returned 0, not -1).
bool run_one(const Bytes& input, const std::string& path) {
  g_current.data = input.data();
  g_current.size = input.size();
  std::snprintf(g_current.path, sizeof g_current.path, "%s", path.c_str());
  try {
    return LLVMFuzzerTestOneInput(input.data(), input.size()) == 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: exception escaped the target: %s\n", e.what());
    save_current();
    std::exit(1);
  } catch (...) {
    std::fprintf(stderr, "fuzz: exception escaped the target\n");
    save_current();
    std::exit(1);
  }
  return false;
}

} // namespace

namespace kestrum_fuzz {

void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: property failed: %s\n", what);
  std::abort();
}

} // namespace kestrum_fuzz

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_current);
  ::signal(SIGABRT, on_abort);
  kestrum_fuzz::TargetInfo info = kestrum_fuzz::target_info();
  std::vector<Bytes> pool = std::move(info.seeds);

  if (!o.write_seeds.empty()) {
    fs::create_directories(o.write_seeds);
    for (std::size_t i = 0; i < pool.size(); ++i) {
      std::ofstream out(fs::path(o.write_seeds) / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(pool[i].data()),
                static_cast<std::streamsize>(pool[i].size()));
    }
  }

  // Seeds and corpus files first, each as it is: a saved failure must fail again here.
  const std::size_t seeds = pool.size();
  std::size_t replayed = 0;
  for (const Bytes& seed : pool) run_one(seed, o.save + "/crash-seed");
  for (const bool parents : {true, false})
    for (const auto& dir : parents ? o.corpora : o.replays)
      for (const auto& f : corpus_files(dir)) {
        Bytes input = read_file(f);
        run_one(input, o.save + "/crash-replay-" + f.filename().native());
        if (parents) pool.push_back(std::move(input));
        ++replayed;
      }
  if (pool.empty()) pool.push_back({});

  const auto start = std::chrono::steady_clock::now();
  kestrum_fuzz::Rng rng(o.seed);
  std::uint64_t i = 0, taken = 0;
  for (; i < o.runs; ++i) {
    if (o.seconds > 0 && (i & 255) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
            o.seconds)
      break;
    const Bytes& parent = pool[rng.below(pool.size())];
    const bool keep_gate = (i & 1) == 0; // half of the mutations keep the first gate
    const Bytes input = kestrum_fuzz::mutate(parent, pool, info.gate, keep_gate, rng);
    taken += run_one(input, o.save + "/crash-" + std::to_string(o.seed) + "-" + std::to_string(i));
  }
  std::printf("fuzz %s: %zu seeds, %zu corpus files replayed, %llu mutated inputs (seed %llu), "
              "%llu of them decoded, no failure\n",
              info.name.c_str(), seeds, replayed, static_cast<unsigned long long>(i),
              static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(taken));
  return 0;
}
