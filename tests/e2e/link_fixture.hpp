// The fixture of the link tests: a daemon on a temporary home, a work directory, and link
// requests sent over its socket as a build tool sends them. One test thread per fixture.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "testing/eventually.hpp"

namespace e2e {
using namespace kestrum_test_client;

using Env = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened reads as an empty string, so two equal results do not by themselves
// show that either file exists.
inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  // The tools and hooks written here are run by path, which needs the execute bit that a newly
  // written file lacks.
  fs::permissions(p, fs::perms::owner_all);
}

struct Linked {
  // Stays at -100 when link() gets a reply of another kind, so a check for exit code 0 cannot pass
  // by default.
  int exit_code = -100;
  bool cached = false;
  std::string stderr_text;
  std::optional<std::string> warning;
  std::string stdout_text;
};

class Linking : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    work_ = home_.root() / "w";
    fs::create_directories(work_);
  }
  // Every test also checks that its daemon acknowledges a shutdown and exits 0. GoogleTest runs
  // this even after a fatal failure in the test body.
  void TearDown() override {
    Request shutdown{Request::Shutdown{}};
    EXPECT_TRUE(exchange(home_.endpoint(), shutdown).is<Response::ShuttingDown>());
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log_text();
  }

  // Runs `command` with /bin/sh in the work directory (fixture set-up only); its exit status.
  int sh(const std::string& command, const fs::path& dir = {}) {
    const fs::path where = dir.empty() ? work_ : dir;
    // std::system returns a wait status with the exit code in the second byte: a command that
    // exits 1 gives 256, and 256 >> 8 is 1. The quoting requires a directory name without a single
    // quote.
    return std::system(("cd '" + where.native() + "' && " + command).c_str()) >> 8;
  }
  Env client_env(const Env& extra = {}) {
    Env env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home_.home().native()}};
    // Extras are appended and replace nothing: passing PATH here would send two PATH entries.
    for (const auto& e : extra) env.push_back(e);
    return env;
  }
  Linked link(const std::string& tool, std::vector<std::string> args, const Env& extra = {},
              const fs::path& dir = {}) {
    Request::LinkEphemeral r;
    r.client_pid = static_cast<std::uint32_t>(::getpid());
    r.tool = kestrum_core::NormalizedPath(tool);
    r.args = std::move(args);
    r.cwd = kestrum_core::NormalizedPath((dir.empty() ? work_ : dir).native());
    r.env = client_env(extra);
    Response reply;
    try {
      reply = exchange(home_.endpoint(), Request{r});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << daemon_->log_text();
      throw;
    }
    const auto* result = reply.get_if<Response::LinkResult>();
    EXPECT_NE(result, nullptr) << kestrum_protocol::diagnostic(reply);
    if (!result) return {};
    // The values follow the field order of Linked. The output is copied into strings because
    // `result` points into the local `reply`.
    return {result->exit_code, result->cached, std::string(result->stderr_bytes.view()),
            result->warning, std::string(result->stdout_bytes.view())};
  }
  // Compiles `source` (text) into `name`.o in the work directory with the real gcc.
  void object(const std::string& name, const std::string& source, const std::string& flags = "") {
    write_file(work_ / (name + ".c"), source);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(sh("gcc -c " + flags + " " + name + ".c -o " + name + ".o"), 0);
  }

  // Declared before daemon_, so it is destroyed after it.
  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path work_;
};

} // namespace e2e
