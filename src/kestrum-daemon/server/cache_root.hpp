// The cache folder the daemon starts on ($HOME/.kestrum): made (mode 0700) when missing, or the
// one line that tells the user what is wrong with HOME or with the folder, before anything else
// is tried there.
// Thread-safety: blocks on file work; called once at start-up.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kestrum-core/path.hpp"

namespace kestrum_daemon::server {

// `root` ready to use: a directory this user can write, made when missing (HOME itself is never
// made), where the artifact index is not a directory. `home` is the HOME variable as the daemon
// read it (none when unset).
std::expected<void, std::string> prepare_cache_root(const kestrum_core::NormalizedPath& root,
                                                    const std::optional<std::string>& home);

} // namespace kestrum_daemon::server
