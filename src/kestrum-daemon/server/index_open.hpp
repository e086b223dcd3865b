// Opening the daemon's artifact index at start-up. An index the engine finds damaged (not a
// database file, a broken header or tree, a format too old to read) is moved aside to
// "index.vora.corrupt-<unix secs>" with a warning, and a new one is made in its place; an index
// that is busy (another daemon holds it), unreachable or holds a table of another kind is an
// error, and nothing is moved.
// Thread-safety: blocks on file work; called once by `DaemonServer::bind` before anything is
// shared.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kestrum-artifact/store.hpp"

namespace kestrum_daemon::server {

// The open store, or "failed to open artifact index at {path}: {engine error}".
std::expected<std::shared_ptr<kestrum_artifact::ArtifactStore>, std::string>
open_artifact_index(const std::filesystem::path& path);

} // namespace kestrum_daemon::server
