/*
 * Learns a compiler's include directories by running it and reading the list it prints on stderr,
 * then stores the result per compiler path. Both lookups answer from the map on a hit; on a miss
 * they build the process spec, run it, and pass the outcome to the parser, or log a warning and
 * store an empty list when the run failed. The blocking and the suspending lookup fill the same
 * map.
 */
#include "kestrum-depgraph/system_includes.hpp"

#include "kestrum-depgraph/unicode_text.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::system_includes {
namespace {

constexpr std::string_view kTarget = "kestrum_depgraph::system_includes";
constexpr std::string_view kAngledStart = "#include <...> search starts here:";
constexpr std::string_view kEnd = "End of search list.";
constexpr std::string_view kFramework = " (framework directory)";

platform::ProcessSpec discovery_spec(std::string_view compiler) {
  platform::ProcessSpec spec{std::string(compiler), {},           std::nullopt,
                             std::nullopt,          std::nullopt, {}};
  for (auto a : discovery_args()) spec.args.emplace_back(a);
  return spec;
}

std::vector<NormalizedPath>
directories_of(const std::expected<platform::ProcessOutput, platform::IoError>& run) {
  if (!run) {
    platform::log::warn(kTarget, fmt::format("failed to run compiler for include discovery: {}",
                                             run.error().message()));
    return {};
  }
  // The exit status says nothing useful here: the list is printed either way.
  return parse_system_include_output(platform::utf8_lossy(run->stderr_bytes));
}

} // namespace

std::array<std::string_view, 5> discovery_args() {
  return {"-v", "-E", "-x", "c++", "/dev/null"};
}

std::vector<NormalizedPath> parse_system_include_output(std::string_view text) {
  std::vector<NormalizedPath> dirs;
  bool collecting = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    // Trimming drops the indent before each directory and the CR of a CR LF ending, so the
    // comparisons with the markers can be exact.
    line = unicode_text::trim(line);
    if (!collecting) {
      collecting = line == kAngledStart;
      continue;
    }
    // Without this marker the loop runs to the end of the text and keeps what it has collected.
    if (line == kEnd) break;
    if (line.empty()) continue;
    if (line.ends_with(kFramework)) line.remove_suffix(kFramework.size());
    dirs.emplace_back(line);
  }
  return dirs;
}

const std::vector<NormalizedPath>& SystemIncludeCache::get_or_discover(std::string_view compiler) {
  NormalizedPath key(compiler);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  auto dirs = directories_of(platform::run_process(discovery_spec(compiler)));
  // The reference points into a flat_hash_map, which moves its values when it grows: use or copy
  // it before a lookup that may insert, and before `clear`.
  return entries_.emplace(std::move(key), std::move(dirs)).first->second;
}

asio::awaitable<std::vector<NormalizedPath>>
SystemIncludeCache::async_get_or_discover(std::string compiler) {
  NormalizedPath key(compiler);
  if (auto it = entries_.find(key); it != entries_.end()) co_return it->second;
  auto dirs = directories_of(co_await platform::async_run_process(discovery_spec(compiler)));
  // The caller's mutex kept everyone else out while the compiler ran.
  co_return entries_.insert_or_assign(std::move(key), std::move(dirs)).first->second;
}

} // namespace kestrum_depgraph::system_includes
