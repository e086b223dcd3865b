#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/eventually.hpp"
#include "testing/processes.hpp"
#include "testing/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using platform::ProcessOutput;
using platform::ProcessSpec;

namespace {

ProcessSpec shell(std::string script) {
  return ProcessSpec{"/bin/sh", {"-c", std::move(script)}, {}, {}, std::nullopt, {}, {}};
}

ProcessOutput run_ok(const ProcessSpec& spec) {
  auto r = platform::run_process(spec);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(ProcessOutput{});
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

} // namespace

TEST(Process, CapturesBothStreamsInFullAndTheExitCode) {
  // Both streams well beyond a pipe's buffer, written interleaved: a runner that drains one
  // stream after the other would deadlock here.
  auto out = run_ok(shell("i=0; while [ $i -lt 3000 ]; do "
                          "echo 'out line with some padding text to fill the pipe quickly'; "
                          "echo 'err line with some padding text to fill the pipe quickly' >&2; "
                          "i=$((i+1)); done; exit 3"));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_FALSE(out.killed_by_signal());
  EXPECT_EQ(out.stdout_bytes.size(), 3000u * 57);
  EXPECT_EQ(out.stderr_bytes.size(), 3000u * 57);
  EXPECT_EQ(out.stdout_bytes.substr(0, 8), "out line");
  EXPECT_EQ(out.stderr_bytes.substr(0, 8), "err line");
}

// A run given a umask creates its files under it, whatever this process's is, and leaves this
// process's (and the next run's from the same thread) as it was, also on other threads at once.
TEST(Process, AGivenUmaskIsTheChildsAlone) {
  kestrum_testing::TempDir dir;
  const mode_t mine = ::umask(022);
  const auto made_under = [&](std::optional<mode_t> mask, const std::string& name) {
    ProcessSpec spec = shell("umask; : > " + name);
    spec.cwd = dir.path().string();
    spec.umask = mask;
    const ProcessOutput out = run_ok(spec);
    struct stat st {};
    EXPECT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    return std::pair(out.stdout_bytes, st.st_mode & 0777);
  };
  EXPECT_EQ(made_under(027, "a"), std::pair(std::string("0027\n"), mode_t{0640}));
  EXPECT_EQ(made_under(std::nullopt, "b"), std::pair(std::string("0022\n"), mode_t{0644}));
  std::thread other([&] { EXPECT_EQ(made_under(002, "c").second, mode_t{0664}); });
  other.join();
  EXPECT_EQ(made_under(std::nullopt, "d").second, mode_t{0644});
  EXPECT_EQ(::umask(mine), mode_t{022});
}

TEST(Process, SignalEndsWithMinusOne) {
  auto out = run_ok(shell("echo partial; kill -9 $$"));
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(out.stdout_bytes, "partial\n");
}

TEST(Process, StandardInputIsEmpty) {
  auto out = run_ok(ProcessSpec{"cat", {}, {}, {}, std::nullopt, {}, {}});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "");
}

TEST(Process, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // The daemon ignores SIGPIPE and a thread may block signals; neither may reach the tool.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto out = run_ok(ProcessSpec{
      "grep", {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}, {}, {}, std::nullopt, {}, {}});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  // Signals 32 and 33 belong to the C library's threads and are not ours to reset.
  std::istringstream lines(out.stdout_bytes);
  std::string blk, ign;
  std::getline(lines, blk);
  std::getline(lines, ign);
  ASSERT_EQ(blk.substr(0, 8), "SigBlk:\t");
  ASSERT_EQ(ign.substr(0, 8), "SigIgn:\t");
  EXPECT_EQ(std::stoull(blk.substr(8), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ign.substr(8), nullptr, 16) & 0x7fffffffu, 0u) << ign;
}

TEST(Process, LeaksNoDescriptorOfOurs) {
  // Whatever the child holds beyond 0-2 must be a descriptor the test process itself left
  // inheritable; the runner's own pipes never are.
  std::set<std::string> inheritable{"0", "1", "2"};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(e.path().filename().string());
  }
  auto out = run_ok(shell("ls /proc/$$/fd"));
  std::istringstream lines(out.stdout_bytes);
  std::string fd;
  int seen = 0;
  while (std::getline(lines, fd)) {
    ++seen;
    EXPECT_TRUE(inheritable.contains(fd)) << "child inherited descriptor " << fd;
  }
  EXPECT_GE(seen, 3);
}

TEST(Process, WorkingDirectoryAndExactEnvironment) {
  kestrum_testing::TempDir dir{"kestrum-proc"};
  auto spec = ProcessSpec{"/usr/bin/env",
                          {},
                          dir.path().string(),
                          platform::EnvPairs{{"A", "1"}, {"B", "x"}, {"A", "2"}},
                          std::nullopt,
                          {},
                          {}};
  EXPECT_EQ(run_ok(spec).stdout_bytes, "A=2\nB=x\n");

  auto pwd = run_ok(ProcessSpec{"/bin/pwd", {}, dir.path().string(), {}, std::nullopt, {}, {}});
  EXPECT_EQ(pwd.stdout_bytes, fs::canonical(dir.path()).string() + "\n");

  // An empty environment clears everything.
  EXPECT_EQ(run_ok(ProcessSpec{"/usr/bin/env", {}, {}, platform::EnvPairs{}, std::nullopt, {}, {}})
                .stdout_bytes,
            "");
}

TEST(Process, ProgramNameIsLookedUpInTheChildsPath) {
  kestrum_testing::TempDir dir{"kestrum-proc"};
  write_script(dir.path() / "kestrum-only-here", "echo found \"$0\"");
  fs::create_directory(dir.path() / "rel");
  write_script(dir.path() / "rel" / "kestrum-relative", "echo relative");

  auto env = platform::EnvPairs{{"PATH", "/nonexistent:" + dir.path().string()}};
  auto out = run_ok(ProcessSpec{"kestrum-only-here", {}, {}, env, std::nullopt, {}, {}});
  EXPECT_EQ(out.stdout_bytes, "found " + (dir.path() / "kestrum-only-here").string() + "\n");

  // Not in the daemon's own PATH.
  auto missing =
      platform::run_process(ProcessSpec{"kestrum-only-here", {}, {}, {}, std::nullopt, {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_os(ENOENT));

  // A client PATH without the tool's directory does not find sh either.
  auto no_sh = platform::run_process(ProcessSpec{"sh",
                                                 {"-c", "true"},
                                                 {},
                                                 platform::EnvPairs{{"PATH", dir.path().string()}},
                                                 std::nullopt,
                                                 {},
                                                 {}});
  ASSERT_FALSE(no_sh.has_value());

  // A relative entry is taken from the child's working directory.
  auto rel = run_ok(ProcessSpec{"kestrum-relative",
                                {},
                                dir.path().string(),
                                platform::EnvPairs{{"PATH", "rel"}},
                                std::nullopt,
                                {},
                                {}});
  EXPECT_EQ(rel.stdout_bytes, "relative\n");

  // A file of that name that may not run, or a directory, is passed over; with nothing else
  // along PATH the failure says that something was there.
  fs::create_directories(dir.path() / "plain");
  std::ofstream(dir.path() / "plain" / "kestrum-only-here") << "#!/bin/sh\necho plain\n";
  fs::create_directories(dir.path() / "dir" / "kestrum-only-here");
  const std::string passed_over =
      (dir.path() / "plain").string() + ":" + (dir.path() / "dir").string() + ":/nonexistent";
  const auto later_path = platform::EnvPairs{{"PATH", passed_over + ":" + dir.path().string()}};
  auto later = run_ok(ProcessSpec{"kestrum-only-here", {}, {}, later_path, std::nullopt, {}, {}});
  EXPECT_EQ(later.stdout_bytes, "found " + (dir.path() / "kestrum-only-here").string() + "\n");
  auto refused = platform::run_process(ProcessSpec{"kestrum-only-here",
                                                   {},
                                                   {},
                                                   platform::EnvPairs{{"PATH", passed_over}},
                                                   std::nullopt,
                                                   {},
                                                   {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_os(EACCES)) << refused.error().message();

  // The lookup hands back every place it passed over with what its stat saw there, up to the one
  // it found (all of them when it found none): what a caller records need not be looked at again.
  struct Case {
    std::string path_list;
    bool found;
    std::vector<std::pair<fs::path, bool>> passed; // place, something there
  };
  const fs::path name = "kestrum-only-here";
  const std::vector<Case> cases{
      {passed_over + ":" + dir.path().string(),
       true,
       {{dir.path() / "plain" / name, true},
        {dir.path() / "dir" / name, true},
        {fs::path("/nonexistent") / name, false}}},
      {dir.path().string() + ":" + passed_over, true, {}},
      {passed_over,
       false,
       {{dir.path() / "plain" / name, true},
        {dir.path() / "dir" / name, true},
        {fs::path("/nonexistent") / name, false}}},
  };
  for (const Case& c : cases) {
    std::vector<platform::PassedPlace> passed;
    auto found = platform::resolve_program(name.string(), platform::EnvPairs{{"PATH", c.path_list}},
                                           std::nullopt, &passed);
    EXPECT_EQ(found.has_value(), c.found) << c.path_list;
    ASSERT_EQ(passed.size(), c.passed.size()) << c.path_list;
    for (std::size_t i = 0; i < passed.size(); ++i) {
      EXPECT_EQ(passed[i].path, c.passed[i].first.string()) << c.path_list;
      EXPECT_EQ(passed[i].seen.has_value(), c.passed[i].second) << passed[i].path;
      struct stat st {};
      if (passed[i].seen && ::stat(passed[i].path.c_str(), &st) == 0) {
        EXPECT_EQ(passed[i].seen->st_ino, st.st_ino) << passed[i].path;
      }
    }
  }
}

// The file started and the name it is given are two things: a tool found along PATH still sees
// the name its caller wrote as argv[0].
TEST(Process, Argv0IsTheProgramOrTheNameGiven) {
  auto as_given = run_ok(ProcessSpec{"cat", {"/proc/self/cmdline"}, {}, {}, std::nullopt, {}, {}});
  EXPECT_EQ(as_given.stdout_bytes, std::string("cat\0/proc/self/cmdline\0", 23));
  ProcessSpec named{"/bin/cat", {"/proc/self/cmdline"}, {}, {}, "kitty", {}, {}};
  EXPECT_EQ(run_ok(named).stdout_bytes, std::string("kitty\0/proc/self/cmdline\0", 25));
  named.argv0 = std::string("a\0b", 3);
  EXPECT_FALSE(platform::run_process(named));
}

TEST(Process, StartFailuresAreErrors) {
  struct Case {
    ProcessSpec spec;
    std::string message;
  };
  std::vector<Case> cases{
      {ProcessSpec{"/bin/echo", {std::string("a\0b", 3)}, {}, {}, std::nullopt, {}, {}},
       "argument holds a NUL byte"},
      {ProcessSpec{"/usr/bin/env",
                   {},
                   {},
                   platform::EnvPairs{{"A", std::string("x\0y", 3)}},
                   std::nullopt,
                   {},
                   {}},
       "environment variable holds a NUL byte"},
      {ProcessSpec{"/nonexistent/tool", {}, {}, {}, std::nullopt, {}, {}},
       "No such file or directory (os error 2)"},
      {ProcessSpec{"/bin/true", {}, "/nonexistent-dir", {}, std::nullopt, {}, {}},
       "No such file or directory (os error 2)"},
      {ProcessSpec{"", {}, {}, {}, std::nullopt, {}, {}}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = platform::run_process(c.spec);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Process, AsyncRunLeavesTheRuntimeThreadFree) {
  // One runtime thread: the child waits for a file that another coroutine on the same thread
  // creates after a timer. A runner that blocked the thread would never let the timer fire.
  kestrum_testing::TempDir dir{"kestrum-proc"};
  auto flag = dir.path() / "flag";
  asio::io_context io;
  std::optional<std::expected<ProcessOutput, platform::IoError>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await platform::async_run_process(shell(
            "i=0; while [ ! -e '" + flag.string() +
            "' ]; do i=$((i+1)); [ $i -gt 6000 ] && { echo timeout; exit 1; }; sleep 0.01; done; "
            "echo done; echo err >&2; exit 7"));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        std::ofstream(flag) << "x";
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().message();
  EXPECT_EQ((*result)->stdout_bytes, "done\n");
  EXPECT_EQ((*result)->stderr_bytes, "err\n");
  EXPECT_EQ((*result)->exit_code, 7);
}

TEST(Process, AsyncRunReportsSignalsAndStartFailures) {
  asio::io_context io;
  std::vector<std::expected<ProcessOutput, platform::IoError>> results;
  for (auto spec :
       {shell("kill -TERM $$"), ProcessSpec{"/nonexistent/tool", {}, {}, {}, std::nullopt, {}, {}}})
    asio::co_spawn(
        io,
        [&, spec]() -> asio::awaitable<void> {
          results.push_back(co_await platform::async_run_process(spec));
        },
        asio::detached);
  io.run();
  ASSERT_EQ(results.size(), 2u);
  // The start failure completes first: it never suspends.
  ASSERT_FALSE(results[0].has_value());
  ASSERT_TRUE(results[1].has_value());
  EXPECT_EQ(results[1]->exit_code, -1);
  EXPECT_EQ(results[1]->signal, SIGTERM);
}

TEST(Process, AbandonedAsyncRunKillsAndReapsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  kestrum_testing::TempDir dir{"kestrum-proc"};
  auto pidfile = dir.path() / "pid";
  asio::io_context io;
  bool waiter_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The run is given up once the child has told its pid, however long that takes.
        asio::steady_timer poll(co_await asio::this_coro::executor);
        auto wait_pid = [&]() -> asio::awaitable<void> {
          while (!fs::exists(pidfile)) {
            poll.expires_after(std::chrono::milliseconds(10));
            co_await poll.async_wait(asio::use_awaitable);
          }
        };
        const std::string file = pidfile.string();
        auto r = co_await (
            platform::async_run_process(shell("echo $$ > '" + file + ".new'; mv '" + file +
                                              ".new' '" + file + "'; exec sleep 60")) ||
            wait_pid());
        waiter_won = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(waiter_won);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killed and reaped: no such process is left, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A child that leaves a background process holding its pipes is answered soon after its own end
// with what it wrote; a child that keeps writing until it exits loses nothing to the grace.
TEST(Process, ExitGraceAnswersWhileAGrandchildHoldsThePipes) {
  const auto started = std::chrono::steady_clock::now();
  auto r = platform::run_process(shell("sleep 60 & echo $!; echo warn >&2; exit 3"),
                                 platform::ExitGrace{std::chrono::milliseconds(200)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const int grandchild = std::stoi(r->stdout_bytes);
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stderr_bytes, "warn\n");
  EXPECT_LT(took, std::chrono::seconds(30)); // it did not wait for the grandchild's minute

  struct Case {
    const char* script;
    int exit_code;
    std::size_t out_size;
    bool signal;
  };
  for (const Case& c : {Case{"i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done", 0,
                             2000 * 11, false},
                        Case{"echo x; kill -9 $$", -1, 2, true}}) {
    auto out = platform::run_process(shell(c.script), platform::ExitGrace{});
    ASSERT_TRUE(out.has_value()) << c.script;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out->stdout_bytes.size(), c.out_size) << c.script;
    EXPECT_EQ(out->killed_by_signal(), c.signal) << c.script;
  }
  EXPECT_FALSE(
      platform::run_process(ProcessSpec{"/nonexistent/tool", {}, {}, {}, std::nullopt, {}, {}},
                            platform::ExitGrace{})
          .has_value());
}

namespace {

using namespace std::chrono_literals;

using kestrum_testing::eventually;

bool ends_soon(pid_t pid) {
  return eventually([pid] { return !kestrum_testing::process_running(pid); });
}

// A shell that starts a sleep in the background, writes its pid to `file` and waits: killing
// only the shell would leave the sleep behind.
ProcessSpec hang_with_child(const fs::path& file) {
  return shell("sleep 1000 & echo $! > '" + file.native() + ".new'; mv '" + file.native() +
               ".new' '" + file.native() + "'; wait");
}

pid_t pid_in(const fs::path& file) {
  eventually([&] { return fs::exists(file); });
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// `spec` run under a time limit that must run out only after the tool reached a point
// (`reached` tells whether it did): a loaded machine may not let the tool get there within any
// one limit, so the limit doubles from `first` until the tool got there before it ran out;
// `reset` puts back what a run cut too early changed. The result of that last run.
template <typename Reached, typename Reset>
std::expected<ProcessOutput, platform::IoError>
run_out_of_time_once_reached(const ProcessSpec& spec, std::chrono::milliseconds first,
                             Reached reached, Reset reset) {
  for (auto limit = first;; limit *= 2) {
    reset();
    auto out = platform::run_process(spec, platform::TimeLimit{limit});
    if (reached() || limit > 30s) return out;
  }
}

} // namespace

TEST(Process, ARunPastItsTimeLimitIsKilledWithItsWholeGroup) {
  kestrum_testing::TempDir t;
  const fs::path file = t.path() / "sleep.pid";
  auto out = run_out_of_time_once_reached(
      hang_with_child(file), 300ms, [&] { return fs::exists(file); }, [] {});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(platform::is_timed_out(out.error()));
  EXPECT_EQ(out.error().message(), "timed out");
  const pid_t sleeper = pid_in(file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(ends_soon(sleeper));
  // A run that answers in time is not touched.
  auto quick = platform::run_process(shell("echo hi"), platform::TimeLimit{});
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->stdout_bytes, "hi\n");
}

TEST(Process, AnAbandonedJobsRunsEndWithTheirGroups) {
  kestrum_testing::TempDir t;
  const fs::path file = t.path() / "sleep.pid";
  platform::Abandonment abandonment;
  std::optional<std::expected<ProcessOutput, platform::IoError>> out;
  std::thread job([&] {
    platform::AbandonScope scope(&abandonment);
    out = platform::run_process(hang_with_child(file));
  });
  const pid_t sleeper = pid_in(file);
  ASSERT_GT(sleeper, 0);
  abandonment.abandon();
  job.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_TRUE(platform::is_unanswered(out->error()));
  EXPECT_TRUE(ends_soon(sleeper));
  // A run started by a job already given up on is killed as it starts.
  std::thread late([&] {
    platform::AbandonScope scope(&abandonment);
    out = platform::run_process(shell("sleep 1000"));
  });
  late.join();
  ASSERT_FALSE(out->has_value());
}

// A run cut short takes back what it wrote of its declared outputs, and only that: a file it
// made, or one it changed; not a declared file it left alone, nor a file it was not declared to
// write. Every way a run is cut: its blocking job given up on, its coroutine abandoned, its time
// limit.
TEST(Process, ARunCutShortLeavesNoneOfItsOutputsHalfWritten) {
  enum class Cut { Abandoned, AsyncAbandoned, TimeLimit, None };
  for (Cut cut : {Cut::Abandoned, Cut::AsyncAbandoned, Cut::TimeLimit, Cut::None}) {
    kestrum_testing::TempDir t;
    const fs::path& d = t.path();
    std::ofstream(d / "old.o") << "a whole object from before";
    std::ofstream(d / "kept.o") << "untouched";
    const fs::path ready = d / "ready";
    // Writes part of two declared outputs and one undeclared file, then waits to be cut (or,
    // uncut, ends).
    ProcessSpec spec = shell(std::string("printf half > new.o; printf half > old.o; printf x > "
                                         "other.o; : > ready; ") +
                             (cut == Cut::None ? "exit 0" : "exec sleep 1000"));
    spec.cwd = d.native();
    spec.outputs = {"new.o", (d / "old.o").native(), "kept.o", "never.o"};
    if (cut == Cut::Abandoned) {
      platform::Abandonment abandonment;
      std::optional<std::expected<ProcessOutput, platform::IoError>> out;
      std::thread job([&] {
        platform::AbandonScope scope(&abandonment);
        out = platform::run_process(spec);
      });
      eventually([&] { return fs::exists(ready); });
      abandonment.abandon();
      job.join();
      ASSERT_TRUE(out && !out->has_value());
    } else if (cut == Cut::AsyncAbandoned) {
      using namespace asio::experimental::awaitable_operators;
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            auto wait_ready = [&]() -> asio::awaitable<void> {
              while (!fs::exists(ready)) {
                poll.expires_after(std::chrono::milliseconds(10));
                co_await poll.async_wait(asio::use_awaitable);
              }
            };
            co_await (platform::async_run_process(spec) || wait_ready());
          },
          asio::detached);
      io.run();
    } else if (cut == Cut::TimeLimit) {
      // The limit runs out once the shell has written; a run cut before that is tried again
      // from the same files.
      auto out = run_out_of_time_once_reached(
          spec, 300ms, [&] { return fs::exists(ready); },
          [&] {
            for (const char* f : {"new.o", "other.o"}) fs::remove(d / f);
            std::ofstream(d / "old.o") << "a whole object from before";
            std::ofstream(d / "kept.o") << "untouched";
          });
      ASSERT_FALSE(out.has_value());
    } else {
      ASSERT_EQ(run_ok(spec).exit_code, 0);
    }
    ASSERT_TRUE(fs::exists(ready));
    const bool cut_short = cut != Cut::None;
    EXPECT_EQ(fs::exists(d / "new.o"), !cut_short) << static_cast<int>(cut);
    EXPECT_EQ(fs::exists(d / "old.o"), !cut_short) << static_cast<int>(cut);
    EXPECT_TRUE(fs::exists(d / "kept.o")) << "a declared output the run did not touch stays";
    EXPECT_TRUE(fs::exists(d / "other.o")) << "only declared outputs are taken back";
    EXPECT_FALSE(fs::exists(d / "never.o"));
  }
}

// A tool that ended by itself before its run was given up on (the daemon was stopped while it
// ran, its client then ran the line itself) wrote its outputs whole: what is there when the run
// is given up is left alone, whoever wrote it. A background child keeps the pipes open until the
// test lets it go, so the run is still waiting when the tool has ended.
TEST(Process, ARunGivenUpAfterItsToolEndedLeavesTheOutputsThere) {
  enum class Cut { Abandoned, AsyncAbandoned };
  for (Cut cut : {Cut::Abandoned, Cut::AsyncAbandoned}) {
    kestrum_testing::TempDir t;
    const fs::path& d = t.path();
    ProcessSpec spec =
        shell("printf whole > out.o; (while [ ! -e go ]; do sleep 0.01; done) & echo $$ > pid; "
              ": > ready; exit 0");
    spec.cwd = d.native();
    spec.outputs = {"out.o"};
    // Until the tool has ended; then another writer puts its own file in place.
    const auto tool_ended_and_replaced = [&] {
      if (!fs::exists(d / "ready")) return false;
      std::ifstream in(d / "pid");
      int pid = 0;
      in >> pid;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      // Gone (reaped by the run) or a zombie (not yet reaped).
      if (pid <= 0 || (close != std::string::npos && text[close + 2] != 'Z')) return false;
      std::ofstream(d / "out.o") << "theirs";
      return true;
    };
    if (cut == Cut::Abandoned) {
      platform::Abandonment abandonment;
      std::optional<std::expected<ProcessOutput, platform::IoError>> out;
      std::thread job([&] {
        platform::AbandonScope scope(&abandonment);
        out = platform::run_process(spec);
      });
      bool replaced = false;
      for (int i = 0; i < 30000 && !(replaced = tool_ended_and_replaced()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(replaced);
      abandonment.abandon();
      // The run has reaped its tool: the group it would kill is gone, and the child ends itself.
      std::ofstream(d / "go") << "";
      job.join();
      ASSERT_TRUE(out && !out->has_value());
    } else {
      using namespace asio::experimental::awaitable_operators;
      asio::io_context io;
      bool replaced = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            auto wait_replaced = [&]() -> asio::awaitable<void> {
              while (!(replaced = tool_ended_and_replaced())) {
                poll.expires_after(std::chrono::milliseconds(10));
                co_await poll.async_wait(asio::use_awaitable);
              }
            };
            co_await (platform::async_run_process(spec) || wait_replaced());
          },
          asio::detached);
      io.run();
      ASSERT_TRUE(replaced);
    }
    EXPECT_EQ(kestrum_testing::read_file(d / "out.o"), "theirs") << static_cast<int>(cut);
  }
}

std::size_t threads_of_this_process() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Disabled: it fails in a full run of the binary even in a process of its own; the end-to-end
// HungTool tests show tools ending with a killed daemon.
TEST(Process, EveryToolEndsWithTheProcessThatRanIt) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps threads of its own, which a copy made by fork does not have: its
  // runtime does not support running tools from such a copy. The other builds run the check.
  GTEST_SKIP() << "a forked copy cannot run tools under the thread sanitizer";
#endif
  // The runner below is a copy of this process made by fork: where other threads were alive (the
  // pools of earlier tests), one of them may have held a lock at the fork (the allocator's among
  // them), and the copy would block before it told anyone of its tool. So the check runs in a
  // fresh process of its own whenever this one has other threads.
  if (threads_of_this_process() > 1) {
    const auto alone =
        platform::run_process({"/proc/self/exe",
                               {"--gtest_filter=Process.EveryToolEndsWithTheProcessThatRanIt"},
                               {},
                               {},
                               std::nullopt,
                               {},
                               {}});
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    EXPECT_EQ(alone->exit_code, 0) << alone->stdout_bytes << alone->stderr_bytes;
    return;
  }
  kestrum_testing::TempDir t;
  const fs::path file = t.path() / "sleep.pid";
  // A process of its own runs the tool and is then killed outright: the keeper ends the tool.
  const pid_t runner = ::fork();
  if (runner == 0) {
    (void)platform::run_process(hang_with_child(file));
    ::_exit(0);
  }
  ASSERT_GT(runner, 0);
  const pid_t sleeper = pid_in(file);
  ASSERT_GT(sleeper, 0);
  // The runner tells its keeper of the group one call after the spawn returns; a copy killed
  // inside that call would leave its tool. A loaded machine may pause the runner there long
  // after the shell wrote its file: it is killed once it sleeps, in its wait on the tool's pipes.
  ASSERT_TRUE(eventually([runner] { return kestrum_testing::process_state(runner) == 'S'; }));
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  EXPECT_TRUE(ends_soon(sleeper));
}
