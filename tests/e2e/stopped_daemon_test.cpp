// A stopped daemon never stalls a build: SIGSTOP strikes the daemon while compiles are in its
// hands (their assemblers wait at a gate), and a `make -k -j8` through kestrum-launch still
// finishes, each line the daemon held run here once the daemon's own tools have ended, with
// every product a plain build's. When the daemon resumes it finds its clients gone and leaves
// the products alone. The launchers check the daemon every 50 ms here (KESTRUM_LAUNCH_CHECK_MS);
// nothing waits for a time.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <thread>

#include "bounded_run.hpp"
#include "build_products.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "gate.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

constexpr int kUnits = 8;

void write_project(const fs::path& root, const fs::path& gate) {
  std::string objects, calls, decls;
  for (int i = 0; i < kUnits; ++i) {
    const std::string n = std::to_string(i);
    write_file(root / ("u" + n + ".c"),
               "int u" + n + "(int x) { return x * " + std::to_string(i + 3) + "; }\n");
    objects += " u" + n + ".o";
    calls += " + u" + n + "(argc)";
    decls += "int u" + n + "(int);\n";
  }
  write_file(root / "main.c", decls + "int main(int argc, char **argv) { (void)argv; return (0" +
                                  calls + ") & 1; }\n");
  write_file(root / "Makefile", "CC = gcc\nAR = ar\nFLAGS = -O2 -B" + gate.native() +
                                    "/\n"
                                    "app: main.o libu.a\n\t$(CC) $(FLAGS) main.o libu.a -o app\n"
                                    "libu.a:" +
                                    objects +
                                    "\n\trm -f $@ && $(AR) rcs $@ $^\n"
                                    "%.o: %.c\n\t$(CC) $(FLAGS) -c $< -o $@\n");
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StoppedDaemon, AMakeBuildFinishesWithPlainProductsAndTheResumedDaemonLeavesThem) {
  TempHome home;
  const fs::path root = home.root() / "proj";
  Gate gate(home.root() / "gate");
  write_project(root, gate.dir());
  const std::vector<std::string> plain_env = home.environment();
  const std::vector<std::string> make = {"make", "-k", "-j8", "-C", root.native()};
  ASSERT_EQ(run_bounded({make, plain_env, root.native(), 300s}).status, 0);
  const auto plain = products_of(root);
  remove_products(root);

  DaemonProcess daemon(home, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  gate.close();
  std::vector<std::string> env = plain_env;
  env.push_back("KESTRUM_GATE=" + gate.dir().native());
  env.push_back("KESTRUM_LAUNCH_CHECK_MS=50");
  env.push_back("KESTRUM_NO_DAEMON_START=1");
  std::vector<std::string> through = make;
  through.push_back(std::string("CC=") + KESTRUM_LAUNCH_EXE + " gcc");
  through.push_back(std::string("AR=") + KESTRUM_LAUNCH_EXE + " ar");
  RunResult launched;
  std::thread builder([&] { launched = run_bounded({through, env, root.native(), 600s}); });
  // Compiles are in the daemon's hands, each with part of its object written, when it stops.
  const bool held = eventually([&] { return gate.waiting() >= 2; });
  daemon.signal(SIGSTOP);
  gate.open();
  builder.join();
  ASSERT_TRUE(held) << "no compile reached the gate";
  ASSERT_FALSE(launched.timed_out);
  ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
  EXPECT_EQ(products_of(root), plain) << launched.err;
  // One line says so; the note comes once a minute per build folder, not once per line.
  const std::size_t notes = count(launched.err, " is stopped; running ");
  EXPECT_GE(notes, 1u) << launched.err;
  EXPECT_LT(notes, kUnits + 3u) << launched.err;
  EXPECT_NE(launched.err.find("kestrum-launch: the daemon at " + home.endpoint() + " (pid " +
                              std::to_string(daemon.pid()) + ") is stopped; running "),
            std::string::npos)
      << launched.err;

  // Resumed, the daemon finds the clients it held gone, and serves on.
  daemon.signal(SIGCONT);
  const std::size_t cut = gate.waiting();
  // Each held request ends either way: the daemon sees the hang-up first, or its reply fails.
  EXPECT_TRUE(eventually([&] {
    return daemon.count_lines("client disconnected during its request") +
               daemon.count_lines("connection error: ") >=
           2;
  })) << daemon.log_text();
  const Request ping{Request::Ping{}};
  EXPECT_TRUE(exchange(home.endpoint(), ping).is<Response::Pong>());
  EXPECT_EQ(products_of(root), plain) << "the resumed daemon touched the build's products; " << cut
                                      << " compiles had reached the gate";
  EXPECT_EQ(daemon.stop(StopBy::Shutdown, home.endpoint()), 0) << daemon.log_text();
  EXPECT_EQ(products_of(root), plain);
}

} // namespace
} // namespace e2e
