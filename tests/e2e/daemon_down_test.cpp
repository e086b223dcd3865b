// The cache never fails a build nor leaves a broken object: a Make build and a Ninja build
// through kestrum-launch with no daemon, with the daemon killed by SIGKILL while compiles run in
// it, and with it stopped by SIGTERM then, each succeed and leave every output equal to a plain
// build's. A run cut because its client went away leaves nothing half-written at the build's path.
// The compiles find their assembler by -B: a gate that marks its start, writes part of the
// object as a real assembler would, and waits while the test holds a lock, so that the faults
// strike while compiles are in the daemon's hands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

constexpr int kUnits = 8;

// Polls `done` until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  return kestrum_testing::eventually(done, limit, 5ms);
}

// The gate the assemblers wait at while the test holds its lock.
class Gate {
public:
  explicit Gate(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    write_file(dir_ / "as", "#!/bin/sh\n"
                            "for a in \"$@\"; do\n"
                            "  case \"$a\" in\n"
                            "    *.o) if [ -n \"$KESTRUM_GATE\" ]; then\n"
                            "           printf partial > \"$a\"\n"
                            "           : > \"$KESTRUM_GATE/started.$$\"\n"
                            "           flock -s \"$KESTRUM_GATE/lock\" true\n"
                            "         fi ;;\n"
                            "  esac\n"
                            "done\n"
                            "exec /usr/bin/as \"$@\"\n");
    fs::permissions(dir_ / "as", fs::perms::owner_all);
    // An archiver that waits after it has written the archive named lib.a.
    write_file(dir_ / "ar", "#!/bin/sh\n"
                            "/usr/bin/ar \"$@\" || exit $?\n"
                            "for a in \"$@\"; do\n"
                            "  if [ \"$a\" = lib.a ] && [ -n \"$KESTRUM_GATE\" ]; then\n"
                            "    : > \"$KESTRUM_GATE/started.$$\"\n"
                            "    flock -s \"$KESTRUM_GATE/lock\" true\n"
                            "  fi\n"
                            "done\n");
    fs::permissions(dir_ / "ar", fs::perms::owner_all);
    write_file(dir_ / "lock", "");
  }
  ~Gate() { open(); }
  const fs::path& dir() const { return dir_; }
  void close() {
    fd_ = ::open((dir_ / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  void open() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }
  std::size_t waiting() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec))
      n += e.path().filename().native().starts_with("started.");
    return n;
  }

private:
  fs::path dir_;
  int fd_ = -1;
};

enum class Tool { Make, Ninja };
enum class Fault { Absent, Kill, Term };

// Units u0..u7 in an archive, and a program linking main with it; the same rules for Make and
// Ninja, the tools named by CC and AR.
void write_project(const fs::path& root, const fs::path& gate) {
  std::string objects, ninja_objects, calls;
  for (int i = 0; i < kUnits; ++i) {
    write_file(root / ("u" + std::to_string(i) + ".c"),
               "int u" + std::to_string(i) + "(int x) { return x * " + std::to_string(i + 3) +
                   " + " + std::to_string(i) + "; }\n");
    objects += " obj/u" + std::to_string(i) + ".o";
    calls += " + u" + std::to_string(i) + "(argc)";
  }
  std::string decls;
  for (int i = 0; i < kUnits; ++i) decls += "int u" + std::to_string(i) + "(int);\n";
  write_file(root / "main.c", decls + "int main(int argc, char **argv) { (void)argv; return (0" +
                                  calls + ") & 1; }\n");
  const std::string flags = "-O2 -g -B" + gate.native() + "/";
  write_file(root / "Makefile", "CC = gcc\nAR = ar\nFLAGS = " + flags +
                                    "\n"
                                    "app: obj/main.o libu.a\n"
                                    "\t$(CC) $(FLAGS) obj/main.o libu.a -o app\n"
                                    "libu.a:" +
                                    objects +
                                    "\n"
                                    "\trm -f $@ && $(AR) rcs $@ $^\n"
                                    "obj/%.o: %.c\n"
                                    "\t@mkdir -p obj\n"
                                    "\t$(CC) $(FLAGS) -c $< -o $@\n");
  std::string ninja = "cc = gcc\nar = ar\nflags = " + flags +
                      "\n"
                      "rule cc\n  command = $cc $flags -c $in -o $out\n"
                      "rule ar\n  command = rm -f $out && $ar rcs $out $in\n"
                      "rule link\n  command = $cc $flags $in -o $out\n";
  for (int i = 0; i < kUnits; ++i)
    ninja += "build obj/u" + std::to_string(i) + ".o: cc u" + std::to_string(i) + ".c\n";
  ninja += "build obj/main.o: cc main.c\nbuild libu.a: ar" + objects +
           "\nbuild app: link obj/main.o libu.a\n";
  write_file(root / "build.ninja", ninja);
}

std::map<std::string, std::string> outputs_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const char* f : {"app", "libu.a", "obj/main.o"}) out[f] = read_file(root / f);
  for (int i = 0; i < kUnits; ++i) {
    const std::string f = "obj/u" + std::to_string(i) + ".o";
    out[f] = read_file(root / f);
  }
  return out;
}

void clean(const fs::path& root) {
  fs::remove_all(root / "obj");
  fs::remove(root / "libu.a");
  fs::remove(root / "app");
}

// The build command; through the launcher, the tools named by variables (Make) or by the
// Ninja file's own (edited) variables.
RunResult build(Tool tool, const fs::path& root, const std::vector<std::string>& env,
                bool launcher) {
  const std::string l = KESTRUM_LAUNCH_EXE;
  if (tool == Tool::Make) {
    std::vector<std::string> argv = {"make", "-j4", "-C", root.native()};
    if (launcher) {
      argv.push_back("CC=" + l + " gcc");
      argv.push_back("AR=" + l + " ar");
    }
    return run_bounded({argv, env, root.native(), 180s});
  }
  std::string ninja = read_file(root / "build.ninja");
  const std::string head =
      launcher ? "cc = " + l + " gcc\nar = " + l + " ar\n" : "cc = gcc\nar = ar\n";
  ninja.replace(0, ninja.find("flags ="), head);
  write_file(root / "build.ninja", ninja);
  return run_bounded({{"ninja", "-j4", "-C", root.native()}, env, root.native(), 180s});
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DaemonDown, EveryBuildSucceedsWithThePlainBuildsOutputs) {
  for (Tool tool : {Tool::Make, Tool::Ninja}) {
    for (Fault fault : {Fault::Absent, Fault::Kill, Fault::Term}) {
      const char* names[] = {"no daemon", "SIGKILL", "SIGTERM"};
      SCOPED_TRACE(std::string(tool == Tool::Make ? "make, " : "ninja, ") +
                   names[static_cast<int>(fault)]);
      TempHome home;
      const fs::path root = home.root() / "proj";
      Gate gate(home.root() / "gate");
      write_project(root, gate.dir());
      const std::vector<std::string> plain_env = home.environment();
      const RunResult plain = build(tool, root, plain_env, false);
      ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
      const auto expected = outputs_of(root);
      clean(root);

      std::vector<std::string> env = plain_env;
      env.push_back("KESTRUM_GATE=" + gate.dir().native());
      std::optional<DaemonProcess> daemon;
      if (fault != Fault::Absent) {
        daemon.emplace(home, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
        ASSERT_TRUE(daemon->wait_listening()) << daemon->log_text();
        gate.close();
      }
      RunResult launched;
      std::thread builder([&] { launched = build(tool, root, env, true); });
      if (fault != Fault::Absent) {
        // Two compiles are in the daemon's hands, each with part of its object written.
        const bool held = eventually([&] { return gate.waiting() >= 2; });
        if (fault == Fault::Kill) {
          daemon->signal(SIGKILL);
          EXPECT_TRUE(daemon->wait_exit(60s).has_value());
        } else {
          daemon->signal(SIGTERM);
          EXPECT_TRUE(daemon->wait_for_line("letting the requests in flight finish", 60s))
              << daemon->log_text();
        }
        gate.open();
        EXPECT_TRUE(held) << "no compile reached the gate";
        if (fault == Fault::Term) {
          EXPECT_EQ(daemon->wait_exit(60s), 0) << daemon->log_text();
        }
      }
      builder.join();
      ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
      EXPECT_EQ(outputs_of(root), expected) << launched.out << launched.err;
      const std::string said = launched.out + launched.err;
      const std::size_t not_reached = count(said, "kestrum-launch: the daemon was not reached at ");
      const std::size_t no_reply = count(said, "gave no reply");
      if (fault == Fault::Absent) {
        EXPECT_EQ(not_reached, kUnits + 3u) << said;
      }
      // The compiles the kill cut short ran again here; the stop answered those it had.
      if (fault == Fault::Kill) {
        EXPECT_GE(no_reply, 2u) << said;
      }
      if (fault == Fault::Term) {
        EXPECT_EQ(no_reply, 0u) << said;
        EXPECT_GE(not_reached + count(said, " is stopping; "), 1u) << said;
        EXPECT_EQ(daemon->count_lines("still in flight after the grace period"), 0u);
      }
    }
  }
}

// A client that goes away while its compile runs takes the compile with it, and the part of the
// object the compile wrote goes too: the next build must not take it for up to date.
TEST(DaemonDown, AGoneClientLeavesNoHalfWrittenObject) {
  TempHome home;
  const fs::path root = home.root() / "proj";
  Gate gate(home.root() / "gate");
  write_project(root, gate.dir());
  fs::create_directories(root / "obj");
  DaemonProcess daemon(home, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  gate.close();

  std::vector<std::string> env = home.environment();
  env.push_back("KESTRUM_GATE=" + gate.dir().native());
  std::vector<std::string> argv = {
      KESTRUM_LAUNCH_EXE, "gcc", "-O2", "-B" + gate.dir().native() + "/", "-c", "u0.c", "-o",
      "obj/u0.o"};
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  ASSERT_EQ(read_file(root / "obj/u0.o"), "partial");
  ::kill(launcher, SIGKILL);
  int st = 0;
  ::waitpid(launcher, &st, 0);
  EXPECT_TRUE(daemon.wait_for_line("client disconnected during its request", 60s))
      << daemon.log_text();
  EXPECT_FALSE(fs::exists(root / "obj/u0.o")) << "the cut compile's object stays";
  gate.open();
  // The daemon serves on: the same line through it builds the object a plain compile builds.
  const std::vector<std::string> line = {
      "gcc", "-O2", "-B" + gate.dir().native() + "/", "-c", "u0.c", "-o", "obj/u0.o"};
  ASSERT_EQ(run_bounded({line, home.environment(), root.native(), 60s}).status, 0);
  const std::string plain = read_file(root / "obj/u0.o");
  fs::remove(root / "obj/u0.o");
  std::vector<std::string> through = line;
  through.insert(through.begin(), KESTRUM_LAUNCH_EXE);
  const RunResult again = run_bounded({through, env, root.native(), 60s});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(read_file(root / "obj/u0.o"), plain);
}

// An archive line the daemon ran whole before it was killed, its reply unsent, runs here from the
// archive as it was before the request: an appending "ar q" run twice would hold every member
// twice.
TEST(DaemonDown, AnArchiveLineCutAfterItsRunStartsHereFromTheOldArchive) {
  struct Case {
    const char* name;
    const char* op;
    bool archive_before; // lib.a holds old.o before the line
  };
  const Case cases[] = {
      {"qc, no archive before", "qc", false},
      {"q onto an archive", "q", true},
      {"r onto an archive", "r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path root = home.root() / "proj";
    Gate gate(home.root() / "gate");
    fs::create_directories(root);
    for (const char* unit : {"old", "a", "b"})
      write_file(root / (std::string(unit) + ".c"), std::string("int ") + unit + "_v = 7;\n");
    const std::vector<std::string> env = home.environment();
    ASSERT_EQ(run_bounded({{"gcc", "-c", "old.c", "a.c", "b.c"}, env, root.native(), 60s}).status,
              0);
    const std::vector<std::string> line = {(gate.dir() / "ar").native(), c.op, "lib.a", "a.o",
                                           "b.o"};
    const auto start_archive = [&] {
      fs::remove(root / "lib.a");
      if (c.archive_before) {
        ASSERT_EQ(run_bounded({{"ar", "qc", "lib.a", "old.o"}, env, root.native(), 60s}).status, 0);
      }
    };
    start_archive();
    ASSERT_EQ(run_bounded({line, env, root.native(), 60s}).status, 0);
    const std::string plain = read_file(root / "lib.a");
    start_archive();

    DaemonProcess daemon(home, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
    gate.close();
    std::vector<std::string> gated = env;
    gated.push_back("KESTRUM_GATE=" + gate.dir().native());
    std::vector<std::string> through = line;
    through.insert(through.begin(), KESTRUM_LAUNCH_EXE);
    RunResult launched;
    std::thread builder([&] { launched = run_bounded({through, gated, root.native(), 120s}); });
    // The daemon's archiver has written lib.a and waits; the daemon dies before its reply.
    const bool held = eventually([&] { return gate.waiting() >= 1; });
    daemon.signal(SIGKILL);
    EXPECT_TRUE(daemon.wait_exit(60s).has_value());
    gate.open();
    builder.join();
    ASSERT_TRUE(held) << "the archiver did not reach the gate";
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_NE(launched.err.find("gave no reply"), std::string::npos) << launched.err;
    const std::string archive = read_file(root / "lib.a");
    EXPECT_TRUE(archive == plain) << "lib.a has " << archive.size() << " bytes, the plain one "
                                  << plain.size();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(root))
      left += e.path().filename().native().starts_with(".lib.a.");
    EXPECT_EQ(left, 0u) << "the private link to the old archive stays";
  }
}

} // namespace
} // namespace e2e
