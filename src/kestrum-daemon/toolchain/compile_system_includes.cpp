/*
 * Asks a compiler driver for its include search list by running it verbosely on an empty input,
 * and keeps the parsed answer in memory. A probe carries the command, the environment and a key,
 * and requests with equal keys share one slot. Under the slot's lock `get` returns the stored
 * list, or makes the scratch files, races the driver against the time limit and stores what the
 * parser finds in its stderr. A timeout stores no list; it raises the slot's counter, which tells
 * the waiting requests to give up too.
 */
#include "kestrum-daemon/toolchain/compile_system_includes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace kestrum_daemon::toolchain {
namespace {

constexpr std::string_view kTarget = "kestrum_daemon::toolchain";

using Run = std::expected<platform::ProcessOutput, platform::IoError>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// A failed run yields an empty list, which `get` stores like a real one, so the warning comes once
// per slot and not with each request.
DriverSearchList search_list_of(const Run& run, const SearchProbe& probe) {
  if (!run) {
    platform::log::warn(kTarget, fmt::format("failed to run compiler for include discovery: {}",
                                             run.error().message()));
    return {};
  }
  // The exit status says nothing useful here: the list is printed either way.
  return kestrum_depgraph::search_list::parse_search_output(platform::utf8_lossy(run->stderr_bytes),
                                                            probe.marker, probe.cwd);
}

// The variables that add include directories or change which ones the driver adds.
constexpr std::array<std::string_view, 9> kSearchVars = {"CPATH",
                                                         "C_INCLUDE_PATH",
                                                         "CPLUS_INCLUDE_PATH",
                                                         "OBJC_INCLUDE_PATH",
                                                         "OBJCPLUS_INCLUDE_PATH",
                                                         "CCC_OVERRIDE_OPTIONS",
                                                         "GCC_EXEC_PREFIX",
                                                         "COMPILER_PATH",
                                                         "SDKROOT"};

bool is_search_var(std::string_view name) {
  return std::find(kSearchVars.begin(), kSearchVars.end(), name) != kSearchVars.end();
}

// Messages in the C locale: the list is found by its English headings.
bool is_locale_var(std::string_view name) {
  return name == "LC_ALL" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
}

// The source's extension, so the empty input is of the same kind to the driver ("c" for
// "a.c"); letters, digits and "+" only, else none.
std::string kind_of(std::string_view source) {
  const auto slash = source.rfind('/');
  const auto dot = source.rfind('.');
  // A dot before the last slash belongs to a directory: in "dir.d/main" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(source.substr(dot + 1));
  // The extension becomes part of a file name and of the key, so anything unusual counts as none:
  // "c++" passes, "c-1" or a text of nine characters does not.
  const bool plain =
      !ext.empty() && ext.size() <= 8 && std::all_of(ext.begin(), ext.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+';
      });
  return plain ? ext : std::string();
}

// GCC and Clang leave missing directories out of the list they print, so the marker has to exist
// before the run. The input is opened without O_EXCL or O_TRUNC, so probes sharing a scratch
// directory may create it at the same time.
void make_scratch(const SearchProbe& probe) {
  if (!probe.marker.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(probe.marker, ec);
  }
  if (!probe.input.empty() && ::access(probe.input.c_str(), F_OK) != 0) {
    const int fd = ::open(probe.input.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

} // namespace

std::string DiscoveryTimedOut::message() const {
  return fmt::format("system include discovery timed out for {}", compiler);
}

SearchProbe SearchProbe::plain(std::string compiler) {
  SearchProbe p;
  // Copied before `compiler` is moved into the spec below. The key has no NUL, so it can't equal
  // one made by `search_probe`.
  p.key = compiler;
  p.spec = platform::ProcessSpec{
      std::move(compiler), {}, std::nullopt, std::nullopt, std::nullopt, {}, {}};
  for (const char* a : {"-v", "-E", "-x", "c++", "/dev/null"}) p.spec.args.emplace_back(a);
  return p;
}

SearchProbe search_probe(const std::string& compiler, std::span<const std::string> args,
                         std::string_view source, const NormalizedPath& cwd,
                         const std::optional<kestrum_depgraph::context::EnvList>& env,
                         const NormalizedPath& scratch) {
  SearchProbe p;
  p.cwd = cwd;
  p.marker = scratch.join("marker").path();
  const std::string kind = kind_of(source);
  p.input = scratch.join(kind.empty() ? std::string("input") : "input." + kind).path();
  p.spec.program = compiler;
  p.spec.cwd = cwd.path();
  // First, so that the line's own -isystem directories come after the marker. Both scratch paths
  // are arguments and so part of the key: requests share a list only while they pass the same
  // `scratch`.
  p.spec.args = {"-isystem", p.marker};
  for (std::string& o : kestrum_depgraph::search_list::search_options(args))
    p.spec.args.push_back(std::move(o));
  for (const char* a : {"-E", "-v", "-o", "/dev/null"}) p.spec.args.emplace_back(a);
  // Without a kind of its own the input is taken for C.
  if (kind.empty()) p.spec.args.insert(p.spec.args.end(), {"-x", "c"});
  // "-x" applies to the inputs named after it, so the input must stay last.
  p.spec.args.push_back(p.input);

  // NUL parts the key: no path, option or variable holds one.
  const auto add = [&p](std::string_view part) {
    p.key.push_back('\0');
    p.key.append(part);
  };
  p.key = compiler;
  add(cwd.path());
  add(kind);
  for (const std::string& a : p.spec.args) add(a);
  platform::EnvPairs child;
  if (env) {
    for (const auto& [name, value] : *env)
      if (!is_locale_var(name)) child.emplace_back(name, value);
  } else {
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const auto eq = var.find('=');
      if (eq == std::string_view::npos || is_locale_var(var.substr(0, eq))) continue;
      child.emplace_back(std::string(var.substr(0, eq)), std::string(var.substr(eq + 1)));
    }
  }
  // The locale variables were dropped on both ways above, so the child gets exactly one LC_ALL.
  child.emplace_back("LC_ALL", "C");
  // A variable outside kSearchVars reaches the child but not the key: requests that differ only in
  // such a variable share one list.
  add("env");
  for (const auto& [name, value] : child)
    if (is_search_var(name)) add(fmt::format("{}={}", name, value));
  p.spec.env = std::move(child);
  return p;
}

std::shared_ptr<SystemIncludeDirs::Slot> SystemIncludeDirs::slot_for(const std::string& key) {
  if (auto found = slots_.get(key)) return *found;
  auto fresh = std::make_shared<Slot>();
  slots_.try_insert(key, fresh);
  // Two requests can both miss above and both try to insert; reading the map again gives them the
  // same slot, and with it the same lock. If `clear` empties the map in between, the request goes
  // on with its own `fresh` slot.
  return slots_.get(key).value_or(fresh);
}

asio::awaitable<std::expected<std::vector<NormalizedPath>, DiscoveryTimedOut>>
SystemIncludeDirs::get(std::string compiler) {
  auto list = co_await get(SearchProbe::plain(std::move(compiler)));
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return std::move(list->system);
}

asio::awaitable<std::expected<DriverSearchList, DiscoveryTimedOut>>
SystemIncludeDirs::get(SearchProbe probe) {
  using namespace asio::experimental::awaitable_operators;
  const std::string compiler = probe.spec.program;
  std::shared_ptr<Slot> slot = slot_for(probe.key);
  // Read before queueing: a discovery given up while this request waited answers it too.
  const std::uint64_t given_up_before = slot->given_up.load(std::memory_order_acquire);
  // Held through the whole run, so a slot has at most one driver running. Waiters then find either
  // `dirs` set or the counter raised.
  auto held = co_await slot->mu.lock();
  if (slot->dirs) co_return *slot->dirs;
  // Two requests both read 0 and queue; the first times out and makes it 1, so the second sees 1
  // against its 0 and fails without a run. A request arriving after that reads 1 from the start
  // and runs the driver again.
  if (slot->given_up.load(std::memory_order_acquire) != given_up_before)
    co_return std::unexpected(DiscoveryTimedOut{compiler});

  make_scratch(probe);
  // The losing branch is cancelled; an abandoned run kills and reaps the compiler.
  auto discovery = platform::async_run_process(probe.spec);
  auto give_up = sleep_for(limit_);
  // Index 0 is the finished run, index 1 the timer, whose void result becomes monostate.
  std::variant<Run, std::monostate> raced = co_await (std::move(discovery) || std::move(give_up));
  if (raced.index() == 1) {
    // Raised while the lock is still held, so the next waiter can't get in before it. `dirs` stays
    // unset, which lets a later request try again.
    slot->given_up.fetch_add(1, std::memory_order_acq_rel);
    platform::log::warn(kTarget, DiscoveryTimedOut{compiler}.message());
    co_return std::unexpected(DiscoveryTimedOut{compiler});
  }
  slot->dirs = search_list_of(std::get<0>(raced), probe);
  co_return *slot->dirs;
}

} // namespace kestrum_daemon::toolchain
