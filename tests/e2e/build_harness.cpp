/*
 * Runs ninja over a generated tree, plain or with a launcher prefix, and gathers the outputs for
 * comparison. Each build rewrites the build file, optionally cleans, runs ninja within a bound and
 * collects what was made. The daemon is started separately and must be running before its status,
 * figures or handlers are asked for. `last_` holds the status that the next figures are measured
 * from.
 */
#include <gtest/gtest.h>

#include "build_harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string_view>

namespace e2e {

using namespace kestrum_test_client;

namespace {

// Applies to each ninja run, not to a whole test.
constexpr auto kBuildBound = std::chrono::seconds(180);

} // namespace

BuildHarness::BuildHarness(TreeOptions options) : options_(options) {
  tree_ = generate_tree(home_.root() / "tree", options_);
}

std::vector<std::string> BuildHarness::build_env() const {
  std::vector<std::string> env = home_.environment();
  // Fixes the language of the tools' messages, since captured streams are compared byte for byte.
  env.push_back("LC_ALL=C");
  return env;
}

void BuildHarness::start_daemon() {
  // The old daemon has to go first, because only one at a time can serve a cache folder.
  daemon_.reset();
  daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
  ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
  last_ = status(home_.endpoint());
}

std::optional<int> BuildHarness::stop_daemon(StopBy how) {
  // Needs a daemon from start_daemon. The object stays in place afterwards, so its log can still
  // be read.
  auto st = daemon_->stop(how, home_.endpoint());
  daemon_->finish_output();
  return st;
}

std::string BuildHarness::missing_handler() {
  const fs::path scratch = home_.root() / "probe";
  fs::create_directories(scratch);
  { std::ofstream(scratch / "p.c") << "int p(void) { return 0; }\n"; }
  // Only the "not supported" error counts as a missing handler. No reply or any other error yields
  // an empty string, leaving the real builds to show the trouble.
  const auto probe = [&](const Request& r) -> std::string {
    auto reply = try_exchange(home_.endpoint(), r);
    if (!reply) return "";
    const auto* e = reply->get_if<Response::Error>();
    if (e && e->message.find("not supported by this daemon yet") != std::string::npos)
      return e->message;
    return "";
  };
  ToolCall compile{"gcc", {"-c", "p.c", "-o", "p.o"}, scratch.native(), build_env(), 1};
  if (auto m = probe(compile_ephemeral(compile)); !m.empty())
    return "waits for the compile handler in main (" + m + ")";
  ToolCall link{"ar", {"rcs", "libp.a", "p.o"}, scratch.native(), build_env(), 1};
  if (auto m = probe(link_ephemeral(link)); !m.empty())
    return "waits for the link handler in main (" + m + ")";
  fs::remove_all(scratch);
  // The probes may have moved the counters, so the baseline is taken again and the next figures
  // leave them out.
  last_ = status(home_.endpoint());
  return "";
}

Build BuildHarness::build_in(const fs::path& root, const std::string& launcher, bool clean) {
  // Works on a copy, so `tree_` keeps its own root when another folder is built.
  Tree t = tree_;
  t.root = root;
  write_build_file(t, options_, launcher);
  if (clean) clean_outputs(root);
  Build b;
  b.ninja = run_ninja(root, build_env(), kBuildBound);
  // ADD_FAILURE does not return, so whatever the stopped build left is still collected. A plain
  // build may run with no daemon, hence the checks.
  if (b.ninja.timed_out) {
    if (daemon_) daemon_->kill_group();
    ADD_FAILURE() << "the build in " << root << " did not end within the bound\n"
                  << b.ninja.out << b.ninja.err << "\ndaemon log:\n"
                  << (daemon_ ? daemon_->log_text() : "");
  }
  b.outputs = collect_outputs(root);
  return b;
}

Build BuildHarness::plain_build(const fs::path& root) {
  return build_in(root, "", true);
}

Build BuildHarness::launcher_build(bool clean) {
  return launcher_build_in(tree_.root, clean);
}

Build BuildHarness::launcher_build_in(const fs::path& root, bool clean) {
  return build_in(root, KESTRUM_LAUNCH_EXE, clean);
}

Figures BuildHarness::figures_since_last() {
  const auto now = status(home_.endpoint());
  Figures f{now.cache_hits - last_.cache_hits, now.cache_misses - last_.cache_misses,
            now.link_hits - last_.link_hits, now.link_misses - last_.link_misses,
            now.compile_errors - last_.compile_errors};
  // Moves the baseline, so to measure one build a caller also calls this just before it.
  last_ = now;
  return f;
}

::testing::AssertionResult same_outputs(const Build& plain, const Build& launched) {
  // The warnings a link reply carries are the launcher's lines beside the tool's messages (their
  // own tests show them): the tool's messages are what must equal the plain build's.
  auto tools_own = launched.outputs;
  for (auto& [path, bytes] : tools_own) {
    if (!path.ends_with(".stderr")) continue;
    std::string kept;
    for (std::size_t at = 0; at < bytes.size();) {
      // Without a final newline `find` gives npos, and the minimum makes `end` the size: "a\nb"
      // yields ends 2 and 3. The loop runs only for nonempty bytes, so `size() - 1` cannot wrap.
      const std::size_t end = std::min(bytes.find('\n', at), bytes.size() - 1) + 1;
      const std::string_view line(bytes.data() + at, end - at);
      if (!line.starts_with("kestrum-launch: warning: ")) kept += line;
      at = end;
    }
    // Replaced only after the loop, as each `line` is a view into the old bytes.
    bytes = std::move(kept);
  }
  const std::string diff = describe_differences(plain.outputs, tools_own);
  // Two empty builds would compare equal, so an empty plain build fails by itself.
  if (plain.outputs.empty()) return ::testing::AssertionFailure() << "the plain build made nothing";
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "outputs differ from the plain build:\n"
                                       << diff << "launcher build's ninja output:\n"
                                       << launched.ninja.out << launched.ninja.err;
}

} // namespace e2e
