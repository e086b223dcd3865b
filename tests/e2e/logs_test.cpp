// The daemon's log at its default level, after a small build through it: lines a person reads
// (why a compile was not kept, an archive that may differ from a fresh one), none per directory
// watched, and no warning for an archiver whose default is deterministic.
#include <gtest/gtest.h>

#include <unistd.h>

#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::write_file;

TEST(DefaultLog, ASmallBuildLogsWhatAPersonActsOn) {
  TempHome home;
  const fs::path proj = home.root() / "proj";
  for (const char* dir : {"one", "two", "three"}) {
    fs::create_directories(proj / dir);
    write_file(proj / dir / "u.h", std::string("#define N_") + dir + " 1\n");
    write_file(proj / dir / "u.c",
               std::string("#include \"u.h\"\nint ") + dir + "(void) { return N_" + dir + "; }\n");
  }
  write_file(proj / "clock.c", "const char* built = __DATE__;\n");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  const auto run = [&](const std::string& tool, std::vector<std::string> args) {
    ToolCall call{tool,
                  std::move(args),
                  proj.native(),
                  {"PATH=/usr/bin:/bin"},
                  static_cast<std::uint32_t>(::getpid())};
    const auto reply = tool_reply(exchange(home.endpoint(), tool_request(call)));
    EXPECT_TRUE(reply && reply->exit_code == 0) << (reply ? reply->stderr_text : "no reply");
    return reply;
  };
  for (const char* dir : {"one", "two", "three"})
    run("gcc", {"-c", std::string(dir) + "/u.c", "-o", std::string(dir) + ".o"});
  run("gcc", {"-c", "clock.c", "-o", "clock.o"});
  for (const char* op : {"rcs", "qc"}) {
    const auto archived = run("ar", {op, std::string("lib") + op + ".a", "one.o", "two.o"});
    ASSERT_TRUE(archived);
  }
  run("gcc", {"-shared", "-o", "libu.so", "one.o", "two.o", "three.o"});

  // The one compile not kept says why, in one line of its own.
  EXPECT_TRUE(
      d.wait_for_line("compile not kept: " + (proj / "clock.c").native() + " names a clock macro"))
      << d.log_text();
  EXPECT_EQ(d.stop(StopBy::Shutdown, home.endpoint()), 0);
  d.finish_output();
  EXPECT_EQ(d.count_lines("watching directory"), 0u) << d.log_text();
  EXPECT_EQ(d.count_lines("non-deterministic"), 0u) << d.log_text();
  EXPECT_EQ(d.count_lines("real times and owners"), 0u) << d.log_text();
  EXPECT_EQ(d.count_lines("received request"), 0u) << "no request dumps";
  EXPECT_EQ(d.count_lines("compile not kept"), 1u) << d.log_text();
}

} // namespace
} // namespace e2e
