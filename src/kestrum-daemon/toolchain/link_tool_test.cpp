/*
 * Runs real shell scripts through the link tool and deploy hook functions and checks replies, log
 * lines and what the scripts saw. The fixture owns a temporary directory and a runtime with a
 * single worker; `run` spawns a coroutine there and blocks the test thread until it ends. Scripts
 * are written by `script` before each run and report back through exit codes, captured output or a
 * marker file. The `DeployCommand` test needs neither processes nor the fixture, as it covers
 * plain string handling.
 */
#include "kestrum-daemon/toolchain/link_tool.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "platform/runtime.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
using artifacts::testing::ArtifactDir;
using artifacts::testing::LogCapture;
using Words = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so a hook that never ran shows up as a
// mismatch in the comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void script(const fs::path& path, const std::string& body) {
  // The stream is a temporary, closed at the end of this statement; a script still open for
  // writing could not be executed reliably.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

class LinkTool : public ::testing::Test {
protected:
  // Call it from the test thread only: on the sole worker, `get` would wait for a coroutine that
  // has no thread to run on. An exception thrown by the coroutine is rethrown here.
  template <typename T> T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  ~LinkTool() override { rt_.shutdown(); }

  ArtifactDir dir_;
  // Declared after `dir_`, so it is destroyed first and the directory outlives the runtime.
  platform::Runtime rt_{1};
};

TEST_F(LinkTool, ABareNameIsFoundAlongTheClientsPath) {
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "bin");
  script(dir_ / "bin" / "mytool", "exit 0");
  // Stands earlier on the PATH than the real tool but lacks the execute bit, so the lookup has to
  // pass over it.
  std::ofstream(dir_ / "first" / "mytool") << "not executable";
  const std::string cwd = dir_.fs().string();
  const platform::EnvPairs env{{"PATH", "first:bin"}};
  EXPECT_EQ(resolve_tool("mytool", cwd, env), cwd + "/bin/mytool") << "relative entries from cwd";
  EXPECT_EQ(resolve_tool("bin/mytool", cwd, env), cwd + "/bin/mytool");
  EXPECT_EQ(resolve_tool("/usr/bin/ar", cwd, env), "/usr/bin/ar");
  EXPECT_EQ(resolve_tool("no-such-tool", cwd, env), "no-such-tool");
  EXPECT_EQ(resolve_tool("mytool", cwd, platform::EnvPairs{{"PATH", "/nowhere"}}), "mytool");
}

TEST_F(LinkTool, ExitCodesOutputAndStartFailures) {
  const fs::path tool = dir_ / "tool";
  // With HOME set the script exits 9; without it, it kills itself, and the final `exit 3` would
  // show only if the signal failed to end it. Echoing $X to stderr proves that the client's
  // variable arrived.
  script(tool, "echo out; echo \"err $X\" >&2; [ -n \"$HOME\" ] && exit 9; kill -TERM $$; exit 3");
  {
    // Exactly the client's environment: no HOME, so the tool ends by its own signal.
    Response r = run(run_link_tool(tool, {}, dir_.fs().string(), platform::EnvPairs{{"X", "1"}}));
    auto* link = r.get_if<Response::LinkResult>();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->exit_code, 1) << "a tool ended by a signal replies 1";
    EXPECT_EQ(link->stdout_bytes.view(), "out\n");
    EXPECT_EQ(link->stderr_bytes.view(), "err 1\n");
    EXPECT_FALSE(link->cached);
    EXPECT_FALSE(link->warning.has_value());
  }
  {
    Response r =
        run(run_link_tool(tool, {}, dir_.fs().string(), platform::EnvPairs{{"HOME", "/h"}}));
    ASSERT_NE(r.get_if<Response::LinkResult>(), nullptr);
    EXPECT_EQ(r.get_if<Response::LinkResult>()->exit_code, 9);
  }
  Response missing = run(run_link_tool((dir_ / "absent").string(), {}, "/", std::nullopt));
  ASSERT_TRUE(missing.is<Response::Error>());
  EXPECT_EQ(missing.get_if<Response::Error>()->message,
            "failed to run " + (dir_ / "absent").string() +
                ": No such file or directory (os error 2)");
}

TEST_F(LinkTool, ALongToolHoldsNoRuntimeThread) {
  // One worker: were it waiting for the tool, the flag the tool waits for would never appear.
  const fs::path flag = dir_ / "flag";
  // The loop gives up after 6000 sleeps of 0.01 s, at least a minute, so a blocked worker yields
  // exit code 7 and a failed check instead of a hang.
  script(dir_ / "tool", "i=0; while [ ! -e " + flag.string() +
                            " ]; do i=$((i+1)); [ $i -gt 6000 ] && exit 7; sleep 0.01; done");
  // Spawned directly rather than through `run`, which would wait for the tool before the flag
  // could be written.
  auto link =
      asio::co_spawn(rt_.executor(), run_link_tool((dir_ / "tool").string(), {}, "/", std::nullopt),
                     asio::use_future);
  // The coroutine reaches `flag` through the closure, a temporary that lives until the end of this
  // statement; that is long enough because `run` returns only when the coroutine is done.
  run([&]() -> asio::awaitable<void> {
    std::ofstream(flag) << "";
    co_return;
  }());
  Response r = link.get();
  ASSERT_NE(r.get_if<Response::LinkResult>(), nullptr);
  EXPECT_EQ(r.get_if<Response::LinkResult>()->exit_code, 0);
}

TEST(DeployCommand, TheClientsVariableSplitAtWhiteSpace) {
  EXPECT_EQ(client_deploy_cmd(std::nullopt), std::nullopt);
  EXPECT_EQ(client_deploy_cmd(platform::EnvPairs{{"kestrum_link_deploy_cmd", "x"}}), std::nullopt);
  EXPECT_EQ(client_deploy_cmd(platform::EnvPairs{{"KESTRUM_LINK_DEPLOY_CMD", "a"},
                                                 {"KESTRUM_LINK_DEPLOY_CMD", "b"}}),
            "a");
  // Covers multi-byte white space (U+00A0, U+3000, U+2009) and shows that quotes, "$" and ";" are
  // ordinary characters. Literals are split after an escape where the next letter, such as "b",
  // would be taken as another hex digit.
  const struct {
    const char* command;
    Words words;
  } cases[] = {
      {"sign-tool   --quick ", {"sign-tool", "--quick"}},
      {"  \t", {}},
      {"", {}},
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c\xe2\x80\x89"
       "d",
       {"a", "b", "c", "d"}},
      {"say \"two words\" $HOME;rm", {"say", "\"two", "words\"", "$HOME;rm"}},
      {"caf\xc3\xa9 x", {"caf\xc3\xa9", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(deploy_words(c.command), c.words) << c.command;
}

TEST_F(LinkTool, TheHookRunsInTheOutputsDirectoryWithTheOutputLast) {
  fs::create_directories(dir_ / "out");
  const fs::path hook = dir_ / "hook";
  const fs::path marker = dir_ / "marker";
  // `printf` repeats its format for each argument, so the marker lists the directory, the
  // arguments and $MARK, each followed by "|".
  script(hook, "printf '%s|' \"$PWD\" \"$@\" \"$MARK\" > " + marker.string());
  const std::string output = (dir_ / "out" / "-app").string();
  LogCapture log;
  run(run_post_link_deploy_hook(hook.string() + "   --quick $HOME ", output,
                                platform::EnvPairs{{"MARK", "m"}}));
  // "$HOME" arrives unexpanded because no shell reads the command, and the trailing space adds no
  // empty argument before the output.
  EXPECT_EQ(read_all(marker), (dir_ / "out").string() + "|--quick|$HOME|" + output + "|m|");

  script(hook, "echo broken >&2; exit 4");
  run(run_post_link_deploy_hook(hook.string(), output, std::nullopt));
  const auto failed = log.containing("post-link deploy hook exited non-zero");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("exit_code=4 stderr=broken"), std::string::npos) << failed[0];

  // The capture spans all the runs in this test, so a count of 1 also shows that the other runs
  // did not log the same message.
  run(run_post_link_deploy_hook((dir_ / "absent").string(), output, std::nullopt));
  EXPECT_EQ(log.containing("post-link deploy hook failed to start").size(), 1u);
  run(run_post_link_deploy_hook("   ", output, std::nullopt));
  EXPECT_EQ(log.containing("KESTRUM_LINK_DEPLOY_CMD is empty — skipping deploy hook").size(), 1u);
}

} // namespace
} // namespace kestrum_daemon::toolchain
