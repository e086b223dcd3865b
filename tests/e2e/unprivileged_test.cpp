// What a plain run trips on as a user without root: an include folder searched before the one
// that holds the header, which that user may not search, stops gcc and clang with "Permission
// denied". A hit never answers 0 there. Run as the test's own user when that is not root; as
// root, the daemon and the plain tools run as "nobody", the test's folders handed to it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <variant>

#include "bounded_run.hpp"
#include "daemon_process.hpp"
#include "test_daemon.hpp"
#include "testing/files.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrum_test_client::run_bounded;
using kestrum_test_client::RunResult;
using kestrum_testing::write_file;

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> prefix; // what starts a plain tool as that user
};

// The user without root the tools run as, or why this machine gives none.
std::variant<User, std::string> unprivileged_user() {
  if (::geteuid() != 0) return User{::getuid(), ::getgid(), {}};
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return std::string("the test runs as root and the machine has no user \"nobody\"");
  if (::access("/usr/bin/setpriv", X_OK) != 0)
    return std::string("the test runs as root and setpriv (util-linux) is not installed");
  return User{nobody->pw_uid,
              nobody->pw_gid,
              {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"}};
}

// The outcome ("miss", "hit", "error") of each journal line naming `output`, in order.
std::vector<std::string> outcomes_for(const fs::path& journal, const std::string& output) {
  std::vector<std::string> out;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"" + output + "\"") == std::string::npos) continue;
    const auto at = line.find("\"outcome\":\"");
    if (at == std::string::npos) continue;
    const auto from = at + 11;
    out.push_back(line.substr(from, line.find('"', from) - from));
  }
  return out;
}

// The build runs as that user through kestrum-launch, to a daemon of that user (the daemon takes
// no connection from another).
TEST(Unprivileged, AnEarlierIncludeFolderThatCannotBeSearchedFailsTheLine) {
  const auto user = unprivileged_user();
  if (auto* why = std::get_if<std::string>(&user)) GTEST_SKIP() << *why;
  const User& u = std::get<User>(user);
  TempHome home;
  const fs::path dir = home.root() / "work";
  fs::create_directories(dir / "inc" / "priv");
  fs::create_directories(dir / "inc" / "pub");
  write_file(dir / "inc" / "pub" / "h.h", "int h = 1;\n");
  write_file(dir / "quoted.c", "#include \"h.h\"\nint f(void) { return h; }\n");
  write_file(dir / "angled.c", "#include <h.h>\nint g(void) { return h; }\n");
  StartOptions options{{"--foreground"}, {}, {}};
  if (::geteuid() == 0) {
    const std::string owner = std::to_string(u.uid) + ":" + std::to_string(u.gid);
    ASSERT_EQ(std::system(("chown -R " + owner + " " + shell_quoted(home.root().native())).c_str()),
              0);
    options.user = {u.uid, u.gid};
  }
  DaemonProcess daemon(home, options);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  struct Line {
    std::string tool, source, output;
  };
  std::vector<Line> lines;
  for (const char* tool : {"gcc", "clang"})
    for (const char* source : {"quoted", "angled"})
      lines.push_back({tool, std::string(source) + ".c", std::string(source) + "-" + tool + ".o"});
  const auto run = [&](const Line& line, bool launched) {
    std::vector<std::string> argv = u.prefix;
    if (launched) argv.push_back(KESTRUM_LAUNCH_EXE);
    for (const std::string& a : {line.tool, std::string("-Iinc/priv"), std::string("-Iinc/pub"),
                                 std::string("-c"), line.source, std::string("-o"), line.output})
      argv.push_back(a);
    return run_bounded({argv, home.environment(), dir.native(), 120s});
  };
  // Twice while every folder can be searched (the second a hit), once while inc/priv/ cannot, and
  // twice after it can again (the failed run left nothing to serve: a miss, then a hit).
  for (const Line& line : lines)
    for (int i = 0; i < 2; ++i) {
      const RunResult r = run(line, true);
      ASSERT_EQ(r.status, 0) << line.source << " " << line.tool << ": " << r.err;
    }
  ASSERT_EQ(::chmod((dir / "inc" / "priv").c_str(), 0), 0);
  for (const Line& line : lines) {
    SCOPED_TRACE(line.tool + " " + line.source + ", inc/priv/ unsearchable");
    const RunResult plain = run(line, false);
    ASSERT_NE(plain.status, 0) << "the plain line succeeded: " << plain.err;
    EXPECT_NE(plain.err.find("Permission denied"), std::string::npos) << plain.err;
    const RunResult launched = run(line, true);
    EXPECT_EQ(launched.status, plain.status) << launched.err;
    EXPECT_EQ(launched.err, plain.err);
  }
  ASSERT_EQ(::chmod((dir / "inc" / "priv").c_str(), 0755), 0);
  for (const Line& line : lines)
    for (int i = 0; i < 2; ++i) {
      const RunResult r = run(line, true);
      EXPECT_EQ(r.status, 0) << line.source << " " << line.tool << ": " << r.err;
    }
  ASSERT_EQ(daemon.stop(kestrum_test_client::StopBy::Interrupt, home.endpoint()), 0)
      << daemon.log_text();
  const fs::path journal = home.cache() / "logs" / "compile_journal.jsonl";
  for (const Line& line : lines)
    EXPECT_EQ(outcomes_for(journal, line.output),
              (std::vector<std::string>{"miss", "hit", "error", "miss", "hit"}))
        << line.tool << " " << line.source << ": kept while every folder can be searched, "
        << "run (and failed) while one cannot, kept again after";
}

} // namespace
} // namespace e2e
