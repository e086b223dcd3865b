// Opening the daemon's artifact index at start-up. An index the engine finds damaged (not a
// database file, a broken header or tree, a format too old to read) is moved aside to
// "index.vora.corrupt-<unix secs>" with a warning, and a new one is made in its place; an index
// that is busy, unreachable or holds a table of another kind is an error, and nothing is moved.
// Busy has two causes: another daemon serves the same cache folder (on another endpoint), or the
// daemon that served it has stopped listening and is finishing its orderly stop; the engine's
// lock goes only when that process ends. A `ServingMark` tells them apart.
// Thread-safety: blocks on file work; called once by `DaemonServer::bind` before anything is
// shared.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrum-artifact/store.hpp"

namespace kestrum_daemon::server {

// Held while a daemon serves the cache folder of an index: a write lock on one byte far past the
// index's data, owned by an open file description of its own (the engine's whole-file lock is
// another kind, which this one never meets). Released when the value goes or `release` is called.
class ServingMark {
public:
  // The mark on the index at `index`; none when it cannot be taken (the start goes on: only a
  // later start's message is less exact).
  static std::optional<ServingMark> take(const std::filesystem::path& index);
  // Whether another open file description holds the mark of `index`.
  static bool held_elsewhere(const std::filesystem::path& index);

  ServingMark(ServingMark&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ServingMark& operator=(ServingMark&&) = delete;
  ServingMark(const ServingMark&) = delete;
  ~ServingMark() { release(); }
  void release();

private:
  explicit ServingMark(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The open store, or why not, as one line:
// - an index another daemon serves: "the cache folder {dir} is in use by another daemon ...";
// - an index held by a daemon that is stopping: with `lock_wait` above zero, one info line
//   "waiting up to {N} s ..." and new tries until the lock is free, the holder is seen serving,
//   or `lock_wait` has passed;
// - anything else: "failed to open artifact index at {path}: {engine error}".
std::expected<std::shared_ptr<kestrum_artifact::ArtifactStore>, std::string>
open_artifact_index(const std::filesystem::path& path,
                    std::chrono::milliseconds lock_wait = std::chrono::milliseconds(0));

} // namespace kestrum_daemon::server
