// Faults a build meets from outside the daemon: a compiler that hangs (in a probe or in its
// compile), a client that goes away while its tool runs, a stop or a SIGKILL while a tool never
// ends, a full file system under the cache, a relative working directory, and the cache folder
// removed under a running daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/processes.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::write_file;

// Polls `done` until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  return kestrum_testing::eventually(done, limit, 20ms);
}

std::string client_path() {
  const char* p = ::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

Request compile_request(const std::string& compiler, std::vector<std::string> args,
                        const fs::path& cwd) {
  return compile_ephemeral(ToolCall{compiler,
                                    std::move(args),
                                    cwd.native(),
                                    {"PATH=" + client_path()},
                                    static_cast<std::uint32_t>(::getpid())});
}

ToolReply compile(const TempHome& home, const std::string& compiler, std::vector<std::string> args,
                  const fs::path& cwd) {
  const Response r = exchange(home.endpoint(), compile_request(compiler, std::move(args), cwd));
  auto reply = tool_reply(r);
  if (!reply) throw std::runtime_error("no tool reply: " + error_text(r));
  return *reply;
}

// A driver that answers every question with nothing and succeeds, except a run whose arguments
// match the shell pattern `hang_on`: that one starts a sleep, writes "<shell pid> <sleep pid>"
// to `hung.pids` in `dir` and waits for ever. The daemon's own run of it is killed or nothing.
struct HangingTool {
  fs::path script;
  fs::path pids_file;

  HangingTool(const fs::path& dir, const std::string& hang_on)
      : script(dir / "fakecc"), pids_file(dir / "hung.pids") {
    write_file(script, "#!/bin/sh\n"
                       "case \" $* \" in\n  " +
                           hang_on + ")\n    sleep 1000 &\n    echo \"$$ $!\" > '" +
                           pids_file.native() + ".new'\n    mv '" + pids_file.native() + ".new' '" +
                           pids_file.native() + "'\n    wait\n    exit 1 ;;\nesac\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The shell and the sleep of the hung run, once it hangs.
  std::vector<pid_t> hung(std::chrono::milliseconds limit = 120s) const {
    if (!eventually([&] { return fs::exists(pids_file); }, limit)) return {};
    std::ifstream in(pids_file);
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    return {shell, sleeper};
  }
};

bool all_ended(const std::vector<pid_t>& pids) {
  return eventually([&] {
    for (pid_t p : pids)
      if (kestrum_testing::process_running(p)) return false;
    return true;
  });
}

// A project directory with C sources "a.c", "b.c", ... outside the cache's file system.
fs::path project(const TempHome& home, std::size_t sources) {
  const fs::path dir = home.root() / "proj";
  fs::create_directories(dir);
  for (std::size_t i = 0; i < sources; ++i)
    write_file(dir / (std::string(1, static_cast<char>('a' + i)) + ".c"),
               "int f" + std::to_string(i) + "(int x) { return x * " + std::to_string(i + 2) +
                   "; }\n");
  return dir;
}

std::vector<std::string> cc_args(const std::string& name) {
  return {"-c", name + ".c", "-o", name + ".o"};
}

TEST(HungTool, OtherCompilesAndHitsAreAnsweredWhileAProbeHangs) {
  TempHome home;
  const fs::path proj = project(home, 3);
  HangingTool fake(home.root(), "*-print-prog-name=as*");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  ASSERT_EQ(compile(home, "gcc", cc_args("a"), proj).exit_code, 0);

  RawClient hanging(home.endpoint());
  hanging.write_all(frame(compile_request(fake.script.native(), cc_args("c"), proj)));
  const std::vector<pid_t> pids = fake.hung();
  ASSERT_EQ(pids.size(), 2u) << d.log_text();

  // A hit and a miss of another compiler, both answered while the probe still hangs.
  const ToolReply hit = compile(home, "gcc", cc_args("a"), proj);
  const ToolReply miss = compile(home, "gcc", cc_args("b"), proj);
  EXPECT_EQ(hit.exit_code, 0);
  EXPECT_TRUE(hit.cached);
  EXPECT_EQ(miss.exit_code, 0) << miss.stderr_text;
  EXPECT_FALSE(miss.cached);
  EXPECT_TRUE(kestrum_testing::process_running(pids[0]) &&
              kestrum_testing::process_running(pids[1]))
      << "the probe ended before the others";
}

// Past the probe's time limit the line runs as the client gave it, uncached, with one warning.
TEST(HungTool, SlowProbeAProbePastItsLimitRunsTheLineUncached) {
  TempHome home;
  const fs::path proj = project(home, 1);
  HangingTool fake(home.root(), "*-print-prog-name=as*");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  std::future<ToolReply> reply = std::async(
      std::launch::async, [&] { return compile(home, fake.script.native(), cc_args("a"), proj); });
  const std::vector<pid_t> pids = fake.hung();
  ASSERT_EQ(pids.size(), 2u) << d.log_text();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << d.log_text();
  const ToolReply got = reply.get();
  EXPECT_EQ(got.exit_code, 0) << got.stderr_text;
  EXPECT_FALSE(got.cached);
  EXPECT_TRUE(all_ended(pids)) << "the probe was killed with its process group";
  // One warning; the line that says why the compile was not kept names the reason again.
  EXPECT_EQ(d.count_lines("did not answer within 30 s: compiling uncached"), 1u) << d.log_text();
}

TEST(HungTool, AGoneClientTakesItsToolWithIt) {
  // Hung in a probe (the blocking identity probe) and hung in the compile itself.
  for (const char* hang_on : {"*-print-prog-name=as*", "*\" -c \"*"}) {
    SCOPED_TRACE(hang_on);
    TempHome home;
    const fs::path proj = project(home, 1);
    HangingTool fake(home.root(), hang_on);
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    std::vector<pid_t> pids;
    {
      RawClient gone(home.endpoint());
      gone.write_all(frame(compile_request(fake.script.native(), cc_args("a"), proj)));
      pids = fake.hung();
      ASSERT_EQ(pids.size(), 2u) << d.log_text();
    }
    EXPECT_TRUE(all_ended(pids)) << d.log_text();
    // The daemon serves on, and stored nothing for the gone client.
    EXPECT_EQ(compile(home, "gcc", cc_args("a"), proj).exit_code, 0);
    EXPECT_EQ(status(home.endpoint()).artifact_count, 1u);
  }
}

TEST(HungTool, StopsEndWhileAToolNeverEnds) {
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path proj = project(home, 1);
    HangingTool fake(home.root(), "*\" -c \"*");
    std::vector<pid_t> pids;
    {
      DaemonProcess d(home);
      ASSERT_TRUE(d.wait_listening()) << d.log_text();
      RawClient waiting(home.endpoint());
      waiting.write_all(frame(compile_request(fake.script.native(), cc_args("a"), proj)));
      pids = fake.hung();
      ASSERT_EQ(pids.size(), 2u) << d.log_text();
      d.signal(c.sig);
      const std::optional<int> exit = d.wait_exit(30s);
      ASSERT_TRUE(exit.has_value()) << "the daemon still ran:\n" << d.log_text();
      if (c.sig != SIGKILL) {
        EXPECT_EQ(*exit, 0) << d.log_text();
      }
      // Nothing of the tool outlives the daemon, and its client is not answered after it.
      EXPECT_TRUE(all_ended(pids)) << d.log_text();
      EXPECT_EQ(waiting.read_to_end(10s).value_or(std::vector<std::uint8_t>{1}).size(), 0u);
    }
    // The endpoint is free at once.
    DaemonProcess again(home);
    EXPECT_TRUE(again.wait_listening()) << again.log_text();
  }
}

// The daemon's children that lead their own process group: the keeper of its tools' groups.
std::vector<pid_t> group_leading_children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ppid == parent && pgrp == pid && state != 'Z') found.push_back(pid);
  }
  return found;
}

// A keeper killed by someone else is replaced at the next run, so a daemon killed after it
// still takes that run's tool with it.
TEST(HungTool, AKilledKeeperIsReplacedBeforeTheNextRun) {
  TempHome home;
  const fs::path proj = project(home, 1);
  HangingTool fake(home.root(), "*\" -c \"*");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  ASSERT_EQ(compile(home, "gcc", cc_args("a"), proj).exit_code, 0);
  const std::vector<pid_t> keepers = group_leading_children(d.pid());
  ASSERT_EQ(keepers.size(), 1u) << d.log_text();
  ASSERT_EQ(::kill(keepers[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return group_leading_children(d.pid()).empty(); }));

  RawClient waiting(home.endpoint());
  waiting.write_all(frame(compile_request(fake.script.native(), cc_args("a"), proj)));
  const std::vector<pid_t> pids = fake.hung();
  ASSERT_EQ(pids.size(), 2u) << d.log_text();
  d.signal(SIGKILL);
  ASSERT_TRUE(d.wait_exit(30s).has_value());
  EXPECT_TRUE(all_ended(pids)) << "the hung tool outlived the killed daemon";
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

// The peak resident memory of a process, in kB.
std::size_t peak_resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::size_t kb = 0;
  while (in >> key)
    if (key == "VmHWM:" && in >> kb) return kb;
  return 0;
}

// A probe that prints for ever is cut off: the line runs uncached and the daemon's memory holds.
TEST(HungTool, AProbeThatPrintsForEverIsCutOff) {
  TempHome home;
  const fs::path proj = project(home, 1);
  const fs::path script = home.root() / "chattycc";
  write_file(script, "#!/bin/sh\ncase \" $* \" in\n  *-print-prog-name=as*) exec yes "
                     "0123456789012345678901234567890123456789 ;;\nesac\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  const ToolReply got = compile(home, script.native(), cc_args("a"), proj);
  EXPECT_EQ(got.exit_code, 0) << got.stderr_text;
  EXPECT_FALSE(got.cached);
  EXPECT_LT(peak_resident_kb(d.pid()), std::size_t{1} << 20) << "the daemon kept what it printed";
}

std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Many clients gone at once, hung in the compile itself: every tool ends and the daemon holds
// no more descriptors than before they came.
TEST(HungTool, ManyGoneClientsLeaveNoDescriptorBehind) {
  TempHome home;
  const fs::path proj = project(home, 1);
  HangingTool fake(home.root(), "*\" -c \"*");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  ASSERT_EQ(compile(home, "gcc", cc_args("a"), proj).exit_code, 0);
  const std::size_t before = open_fds(d.pid());
  {
    std::vector<std::unique_ptr<RawClient>> gone;
    for (int i = 0; i < 12; ++i) {
      gone.push_back(std::make_unique<RawClient>(home.endpoint()));
      gone.back()->write_all(frame(compile_request(fake.script.native(), cc_args("a"), proj)));
    }
    ASSERT_EQ(fake.hung().size(), 2u) << d.log_text();
  }
  EXPECT_TRUE(eventually([&] { return open_fds(d.pid()) <= before; }))
      << open_fds(d.pid()) << " descriptors open, " << before << " before";
  EXPECT_EQ(compile(home, "gcc", cc_args("a"), proj).exit_code, 0);
}

TEST(Requests, ARelativeWorkingDirectoryIsRefused) {
  TempHome home;
  project(home, 1);
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  Request::SessionStart start;
  start.client_pid = static_cast<std::uint32_t>(::getpid());
  start.working_dir = kestrum_core::NormalizedPath(home.root().native());
  const Response started = exchange(home.endpoint(), Request{start});
  ASSERT_TRUE(started.is<Response::SessionStarted>());
  Request::Compile session_compile;
  session_compile.session_id = started.get_if<Response::SessionStarted>()->session_id;
  session_compile.compiler = kestrum_core::NormalizedPath("gcc");
  session_compile.args = cc_args("a");
  session_compile.cwd = kestrum_core::NormalizedPath("proj");
  const Request requests[] = {compile_request("gcc", cc_args("a"), "proj"),
                              Request{session_compile}};
  for (const Request& r : requests) {
    const Response reply = exchange(home.endpoint(), r);
    EXPECT_EQ(error_text(reply), "working directory must be an absolute path: proj");
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "proj" / "a.o"));
}

TEST(CacheFolder, ARemovedFolderIsMadeAgainAndServesAfterARestart) {
  TempHome home;
  const fs::path proj = project(home, 3);
  {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    ASSERT_EQ(compile(home, "gcc", cc_args("a"), proj).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(home.cache() / "artifacts"); }));
    fs::remove_all(home.cache());
    // The next store finds the folder gone: one warning, and the folder made again.
    ASSERT_EQ(compile(home, "gcc", cc_args("b"), proj).exit_code, 0);
    ASSERT_TRUE(d.wait_for_line("the cache folder was removed")) << d.log_text();
    EXPECT_TRUE(fs::exists(home.index_file()));
    EXPECT_TRUE(fs::is_directory(home.cache() / "artifacts"));
    ASSERT_EQ(compile(home, "gcc", cc_args("c"), proj).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(home.cache() / "artifacts"); }));
    EXPECT_EQ(d.count_lines("the cache folder was removed"), 1u) << d.log_text();
    EXPECT_EQ(d.stop(StopBy::Shutdown, home.endpoint()), 0) << d.log_text();
  }
  DaemonProcess again(home);
  ASSERT_TRUE(again.wait_for_line("background artifact loading complete")) << again.log_text();
  EXPECT_GE(status(home.endpoint()).artifact_count, 1u);
  const ToolReply hit = compile(home, "gcc", cc_args("c"), proj);
  EXPECT_EQ(hit.exit_code, 0);
  EXPECT_TRUE(hit.cached) << again.log_text();
}

// The README's ways to clear the cache, both through a rebuild of a few units: the folder removed
// while the daemon runs (nothing it held is answered from memory, and the journal goes on in the
// new folder), and stop, remove, start.
TEST(CacheFolder, ARebuildAfterTheFolderWasRemovedMissesEveryUnit) {
  TempHome home;
  const std::size_t kUnits = 3;
  const fs::path proj = project(home, kUnits);
  const fs::path journal = home.cache() / "logs" / "compile_journal.jsonl";
  std::vector<std::string> objects;
  const auto build = [&](std::size_t& cached) {
    cached = 0;
    for (std::size_t i = 0; i < kUnits; ++i) {
      const std::string name(1, static_cast<char>('a' + i));
      const ToolReply r = compile(home, "gcc", cc_args(name), proj);
      ASSERT_EQ(r.exit_code, 0);
      cached += r.cached ? 1 : 0;
      const std::string object = kestrum_testing::read_file(proj / (name + ".o"));
      if (objects.size() <= i) objects.push_back(object);
      EXPECT_EQ(object, objects[i]) << name;
    }
  };
  const auto misses_in_journal = [&] {
    const std::string text = kestrum_testing::read_file(journal);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("\"outcome\":\"miss\"", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  std::size_t cached = 0;
  {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    build(cached);
    EXPECT_EQ(cached, 0u);
    build(cached);
    EXPECT_EQ(cached, kUnits) << "control";
    ASSERT_TRUE(eventually([&] { return misses_in_journal() == kUnits; }));

    fs::remove_all(home.cache());
    EXPECT_EQ(status(home.endpoint()).artifact_count, 0u) << d.log_text();
    build(cached);
    EXPECT_EQ(cached, 0u) << d.log_text();
    EXPECT_TRUE(eventually([&] { return misses_in_journal() == kUnits; }))
        << "the journal goes on in the new folder";
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(home.cache() / "artifacts"); }));
    build(cached);
    EXPECT_EQ(cached, kUnits) << "the new folder serves";
    EXPECT_EQ(d.stop(StopBy::Shutdown, home.endpoint()), 0) << d.log_text();
  }
  fs::remove_all(home.cache());
  DaemonProcess again(home);
  ASSERT_TRUE(again.wait_listening()) << again.log_text();
  build(cached);
  EXPECT_EQ(cached, 0u) << again.log_text();
}

// Unmounts the file system at `dir` when it goes.
struct Mounted {
  fs::path dir;
  ~Mounted() { ::umount2(dir.c_str(), MNT_DETACH); }
};

// Writes `path` until the file system has no room left.
void fill(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 16, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

TEST(FullDisk, EveryCompileEndsAsThePlainCompileAndStoringResumes) {
  TempHome home;
  const std::size_t kSources = 12;
  const fs::path proj = project(home, kSources);
  write_file(proj / "bad.c", "int broken( { return 0; }\n");
  write_file(proj / "late.c", "int late(void) { return 7; }\n");
  fs::create_directories(home.cache());
  if (::mount("tmpfs", home.cache().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  Mounted mounted{home.cache()};
  {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    fill(home.cache() / "filler");

    // A parallel build on the full cache: what a plain compile gives, every time.
    std::vector<std::future<ToolReply>> replies;
    for (std::size_t i = 0; i < kSources; ++i)
      replies.push_back(std::async(std::launch::async, [&, i] {
        return compile(home, "gcc", cc_args(std::string(1, static_cast<char>('a' + i))), proj);
      }));
    const ToolReply bad = compile(home, "gcc", cc_args("bad"), proj);
    for (std::size_t i = 0; i < kSources; ++i) {
      const ToolReply r = replies[i].get();
      EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
      EXPECT_EQ(r.stderr_text, "");
      EXPECT_GT(fs::file_size(proj / (std::string(1, static_cast<char>('a' + i)) + ".o")), 0u);
    }
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.stderr_text.find("bad.c"), std::string::npos) << bad.stderr_text;
    EXPECT_EQ(d.count_lines("could not make a file the daemon adds to a run"), 1u) << d.log_text();

    // Room again: compiles are stored and served again.
    fs::remove(home.cache() / "filler");
    ASSERT_EQ(compile(home, "gcc", cc_args("late"), proj).exit_code, 0);
    const ToolReply hit = compile(home, "gcc", cc_args("late"), proj);
    EXPECT_EQ(hit.exit_code, 0);
    EXPECT_TRUE(hit.cached) << d.log_text();
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(home.cache() / "artifacts"); }));
    EXPECT_EQ(d.stop(StopBy::Shutdown, home.endpoint()), 0) << d.log_text();
  }
}

} // namespace
} // namespace e2e
