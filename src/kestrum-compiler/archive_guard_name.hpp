// The name under which kestrum-launch keeps a second link to an archive while the daemon runs a
// line that changes it: the daemon knows that name for no other name of the archive's. Header-only
// (the launcher links nothing of the daemon's); pure, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum_compiler {

// ".NAME.kestrum-launch.PID" in the folder of `archive` (as `archive` names it), for the
// launcher of process id `pid`.
inline std::string archive_guard_name(std::string_view archive, std::uint32_t pid) {
  const auto slash = archive.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : archive.substr(0, slash + 1);
  const std::string_view name =
      slash == std::string_view::npos ? archive : archive.substr(slash + 1);
  return std::string(dir) + "." + std::string(name) + ".kestrum-launch." + std::to_string(pid);
}

} // namespace kestrum_compiler
