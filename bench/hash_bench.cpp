// Whole-file hashing of 64 KiB, 1 MiB and 64 MiB files: `hash_file` as it chooses its read by
// size ("auto"), and each read forced (pread, guarded mapping); and the encode and decode time of
// a typical CompileResult frame (64 KiB of stdout). The files live in $KESTRUM_BENCH_FILES when
// set (bench/hash.sh hashes the same files with b3sum, interleaved), else in a temporary
// directory of our own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "kestrum-hash/hash_file.hpp"
#include "kestrum-protocol/wire.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& file_dir() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("KESTRUM_BENCH_FILES")) return fs::path(d);
    static const kestrum_testing::TempDir made("kestrum-hash-bench"); // removed at exit
    return made.path();
  }();
  return dir;
}

// The file of `size` pseudo-random bytes, made once.
std::string bench_file(std::size_t size, const char* name) {
  const fs::path p = file_dir() / name;
  if (!fs::exists(p) || fs::file_size(p) != size) {
    std::mt19937_64 rng(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  }
  return p.native();
}

void hash_file_bench(benchmark::State& state, std::optional<kestrum_hash::ReadMethod> method,
                     std::size_t size, const char* name) {
  const std::string path = bench_file(size, name);
  for (auto _ : state) {
    auto h = method ? kestrum_hash::hash_file(path, *method) : kestrum_hash::hash_file(path);
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr std::size_t k64MiB = 64u << 20, k1MiB = 1u << 20, k64KiB = 64u << 10;
constexpr auto kAuto = std::nullopt;
constexpr auto kPread = kestrum_hash::ReadMethod::Pread;
constexpr auto kMapped = kestrum_hash::ReadMethod::Mapped;

#define HASH_FILE_BENCH(size)                                                                      \
  BENCHMARK_CAPTURE(hash_file_bench, auto_##size, kAuto, k##size, #size ".bin");                   \
  BENCHMARK_CAPTURE(hash_file_bench, pread_##size, kPread, k##size, #size ".bin");                 \
  BENCHMARK_CAPTURE(hash_file_bench, mapped_##size, kMapped, k##size, #size ".bin")

HASH_FILE_BENCH(64KiB);
HASH_FILE_BENCH(1MiB);
HASH_FILE_BENCH(64MiB);

kestrum_protocol::Response compile_result() {
  std::string out(k64KiB, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = "warning: unused variable\n"[i % 25];
  return {kestrum_protocol::Response::CompileResult{
      0, platform::SharedBytes::copy_of(out),
      platform::SharedBytes::copy_of("a.c:1:5: note: declared here\n"), true}};
}

void encode_compile_result(benchmark::State& state) {
  const auto reply = compile_result();
  for (auto _ : state) {
    auto frame = kestrum_protocol::encode_frame(reply);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64KiB));
}
BENCHMARK(encode_compile_result);

// Each pass puts the frame back into the receive buffer (one 64 KiB copy, as a read would)
// and decodes it.
void decode_compile_result(benchmark::State& state) {
  const auto frame = kestrum_protocol::encode_frame(compile_result()).value();
  std::vector<std::uint8_t> buffer;
  buffer.reserve(frame.size());
  for (auto _ : state) {
    buffer.assign(frame.begin(), frame.end());
    auto got = kestrum_protocol::decode_frame<kestrum_protocol::Response>(buffer);
    if (!got || !got->has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64KiB));
}
BENCHMARK(decode_compile_result);

} // namespace

BENCHMARK_MAIN();
