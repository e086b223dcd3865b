// The daemon's version text, shown by `--version`, the status reply and crash reports.
#pragma once

#include <string_view>

namespace kestrum_daemon::server {

inline constexpr std::string_view kDaemonVersion = "1.2.14";

} // namespace kestrum_daemon::server
