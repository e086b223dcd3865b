// The running part of a differential build test: a daemon in a temporary home, a generated tree,
// plain and launcher builds of it with every step bounded (past the bound the daemon and the
// build are killed and the step fails with the daemon's log), and the status figures between
// builds. Belongs to one test thread.
#pragma once

#include <optional>
#include <string>

#include "build_compare.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "tree_generator.hpp"

namespace e2e {

struct Build {
  kestrum_test_client::RunResult ninja;
  Outputs outputs;
};

// The counters that show whether the cache was used, as differences between two statuses.
struct Figures {
  std::uint64_t hits = 0, misses = 0, link_hits = 0, link_misses = 0, errors = 0;
};

class BuildHarness {
public:
  explicit BuildHarness(TreeOptions options = {});

  kestrum_test_client::TempHome& home() { return home_; }
  kestrum_test_client::DaemonProcess& daemon() { return *daemon_; }
  const Tree& tree() const { return tree_; }
  TreeOptions& options() { return options_; }
  std::vector<std::string> build_env() const;

  void start_daemon();
  // Stops the daemon the given way; whether it ended in time (the exit status goes to `status`).
  std::optional<int> stop_daemon(kestrum_test_client::StopBy how);

  // Why the daemon cannot run these builds yet (a handler it lacks), or empty.
  std::string missing_handler();

  // A build of the tree as it is now, with or without the launcher, after removing every output
  // when `clean`. Bounded: a build that hangs kills the daemon and fails the step.
  Build plain_build(const fs::path& root);
  Build launcher_build(bool clean);
  Build launcher_build_in(const fs::path& root, bool clean);
  // The same with any command prefix.
  Build build_in(const fs::path& root, const std::string& prefix, bool clean);

  // Figures now, and the change since the last call.
  Figures figures_since_last();

private:
  kestrum_test_client::TempHome home_;
  TreeOptions options_;
  Tree tree_;
  std::optional<kestrum_test_client::DaemonProcess> daemon_;
  kestrum_protocol::DaemonStatus last_{};
};

// The plain build's outputs and the launcher build's compared; the failure names each difference.
::testing::AssertionResult same_outputs(const Build& plain, const Build& launched);

} // namespace e2e
