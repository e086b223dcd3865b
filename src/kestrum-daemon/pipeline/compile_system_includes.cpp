// GCC 12 pairs asio's coroutine-frame allocator with the wrong delete when it inlines the frame
// destruction; the allocation and the release are asio's own and do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "kestrum-daemon/pipeline/compile_system_includes.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kestrum-depgraph/system_includes.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {
namespace {

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";

using Run = std::expected<platform::ProcessOutput, platform::IoError>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

std::vector<NormalizedPath> directories_of(const Run& run) {
  if (!run) {
    platform::log::warn(kTarget, fmt::format("failed to run compiler for include discovery: {}",
                                             run.error().message()));
    return {};
  }
  // The exit status says nothing useful here: the list is printed either way.
  return kestrum_depgraph::system_includes::parse_system_include_output(
      platform::utf8_lossy(run->stderr_bytes));
}

} // namespace

std::string DiscoveryTimedOut::message() const {
  return fmt::format("system include discovery timed out for {}", compiler);
}

std::shared_ptr<SystemIncludeDirs::Slot> SystemIncludeDirs::slot_for(const std::string& compiler) {
  if (auto found = slots_.get(compiler)) return *found;
  auto fresh = std::make_shared<Slot>();
  slots_.try_insert(compiler, fresh);
  return slots_.get(compiler).value_or(fresh);
}

asio::awaitable<std::expected<std::vector<NormalizedPath>, DiscoveryTimedOut>>
SystemIncludeDirs::get(std::string compiler) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Slot> slot = slot_for(compiler);
  // Read before queueing: a discovery given up while this request waited answers it too.
  const std::uint64_t given_up_before = slot->given_up.load(std::memory_order_acquire);
  auto held = co_await slot->mu.lock();
  if (slot->dirs) co_return *slot->dirs;
  if (slot->given_up.load(std::memory_order_acquire) != given_up_before)
    co_return std::unexpected(DiscoveryTimedOut{compiler});

  platform::ProcessSpec spec{compiler, {}, std::nullopt, std::nullopt};
  for (auto a : kestrum_depgraph::system_includes::discovery_args()) spec.args.emplace_back(a);
  // The losing branch is cancelled; an abandoned run kills and reaps the compiler.
  auto discovery = platform::async_run_process(std::move(spec));
  auto give_up = sleep_for(limit_);
  std::variant<Run, std::monostate> raced = co_await (std::move(discovery) || std::move(give_up));
  if (raced.index() == 1) {
    slot->given_up.fetch_add(1, std::memory_order_acq_rel);
    platform::log::warn(kTarget, DiscoveryTimedOut{compiler}.message());
    co_return std::unexpected(DiscoveryTimedOut{compiler});
  }
  slot->dirs = directories_of(std::get<0>(raced));
  co_return *slot->dirs;
}

} // namespace kestrum_daemon::pipeline
