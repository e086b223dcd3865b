// System include discovery: the built-in include directories of a GCC- or Clang-style compiler,
// learned once per compiler by running it in verbose preprocessing mode on an empty input.
// Thread-safety: `SystemIncludeCache` has no lock of its own; the daemon keeps it behind an
// asynchronous mutex, held across `get_or_discover`, and every other caller waits meanwhile.
// `parse_system_include_output` and `discovery_args` are pure.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"

namespace kestrum_depgraph::system_includes {

using kestrum_core::NormalizedPath;

class SystemIncludeCache {
public:
  // The directories of `compiler` in its search order; runs it on the first call for a path
  // (compared lexically, so two links to one compiler are two entries). A compiler that cannot
  // be run, or prints no search list, gets an empty list, kept like any other until `clear`.
  const std::vector<NormalizedPath>& get_or_discover(std::string_view compiler);
  // The same, suspending on the caller's executor while the compiler runs; returns a copy.
  asio::awaitable<std::vector<NormalizedPath>> async_get_or_discover(std::string compiler);

  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

private:
  absl::flat_hash_map<NormalizedPath, std::vector<NormalizedPath>> entries_;
};

// "-v", "-E", "-x", "c++", "/dev/null".
std::array<std::string_view, 5> discovery_args();

// The directories between "#include <...> search starts here:" and "End of search list.".
std::vector<NormalizedPath> parse_system_include_output(std::string_view text);

} // namespace kestrum_depgraph::system_includes
