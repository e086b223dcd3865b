// Waiting for an event a test cannot be told of: a condition polled until it holds. Any thread.
#pragma once

#include <chrono>
#include <thread>

namespace kestrum_testing {

// Polls `pred` every `poll` until it holds or `limit` has passed; returns its last value. The
// limit is a margin no loaded machine reaches: the wait ends as soon as the event comes, so only
// a test that fails pays for it.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(120),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

} // namespace kestrum_testing
