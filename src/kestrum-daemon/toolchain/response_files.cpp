/*
 * Replaces response-file arguments by the arguments their files hold, reusing earlier expansions
 * where it can. `expand_args_cached` walks the request in order and hands each such argument to
 * `expand_one`, which returns the cached entry if `still_valid` finds the recorded hashes
 * unchanged. Otherwise it expands the file again, noting the hash of each file as it is read, and
 * stores the result. A failed expansion stores nothing, and its argument is passed on raw along
 * with the error text.
 */
#include "kestrum-daemon/toolchain/response_files.hpp"

#include <memory>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/context_builder.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace rf = kestrum_compiler::response_file;

constexpr std::string_view kLogTarget = "kestrum_daemon::toolchain";

bool still_valid(kestrum_fscache::CacheSystem& files, const ResponseFileCacheEntry& entry) {
  for (const auto& [path, hash] : entry.deps)
    if (hash_file_via_cache(files, path) != hash) return false;
  return true;
}

// One top-level response file, from the cache or read afresh (and then cached).
std::expected<ResponseFileCacheEntry, rf::ResponseFileError>
expand_one(ResponseFileCache& cache, kestrum_fscache::CacheSystem& files, std::string_view name,
           std::string_view working_dir, Syntax syntax, ExpansionLimits limits) {
  ResponseFileKey key{kestrum_core::path_util::join(working_dir, name), std::string(working_dir),
                      syntax};
  // A stale entry is not removed here: the insert below replaces it, and if the expansion fails it
  // stays and is checked again next time.
  if (auto entry = cache.get(key); entry && still_valid(files, *entry)) return std::move(*entry);

  ResponseFileCacheEntry fresh;
  const rf::ResponseFileReader read =
      [&](const std::string& path) -> std::expected<rf::ResponseFileText, rf::ResponseFileError> {
    auto text = rf::read_response_file(path);
    // The hash is taken from the bytes just read for expansion, not from the file afterwards.
    // Otherwise an edit in between would pair old arguments with the new hash, and the entry would
    // pass as valid.
    if (text) fresh.deps.emplace_back(path, kestrum_hash::hash_bytes(text->text));
    return text;
  };
  auto args = rf::expand_response_file(name, working_dir, syntax, read, limits);
  if (!args) return std::unexpected(std::move(args.error()));
  fresh.args = std::make_shared<const std::vector<std::string>>(std::move(*args));
  cache.insert(std::move(key), fresh);
  return fresh;
}

} // namespace

// A lone "@" names no file and stays an ordinary argument.
bool is_response_file_argument(std::string_view arg) {
  return arg.size() >= 2 && arg.front() == '@';
}

ExpandedArgs expand_args_cached(ResponseFileCache& cache, kestrum_fscache::CacheSystem& files,
                                std::span<const std::string> args, std::string_view working_dir,
                                Syntax syntax, ExpansionLimits limits) {
  ExpandedArgs out;
  out.args.reserve(args.size());
  for (const std::string& arg : args) {
    if (!is_response_file_argument(arg)) {
      out.args.push_back(arg);
      continue;
    }
    auto expanded =
        expand_one(cache, files, std::string_view(arg).substr(1), working_dir, syntax, limits);
    if (expanded) {
      out.args.insert(out.args.end(), expanded->args->begin(), expanded->args->end());
      out.read.insert(out.read.end(), expanded->deps.begin(), expanded->deps.end());
      continue;
    }
    std::string text = expanded.error().message();
    if (platform::log::enabled(platform::log::Level::Debug, kLogTarget))
      platform::log::debug(
          kLogTarget, fmt::format("response file expansion failed: {}, passing raw arg", text));
    out.failures.push_back(std::move(text));
    // The raw argument keeps its place, since the order of arguments can matter to the compiler.
    out.args.push_back(arg);
  }
  return out;
}

} // namespace kestrum_daemon::toolchain
