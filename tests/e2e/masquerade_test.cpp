// kestrum-launch as the compiler itself: a symbolic link named gcc or cc first on PATH runs the
// next tool of that name along PATH that is not kestrum-launch (links to it further on are passed
// over too), through the daemon, so that a Makefile project builds unchanged and hits the second
// time; with no other tool of that name the shell's "command not found" comes back.
#include <gtest/gtest.h>

#include <map>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

std::map<std::string, std::string> products(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const char* f : {"main.o", "u.o", "app"}) out[f] = read_file(root / f);
  return out;
}

kestrum_protocol::DaemonStatus status_of(const std::string& endpoint) {
  const Request status{Request::Status{}};
  return exchange(endpoint, status).get_if<Response::Status>()->status;
}

std::vector<std::string> with_path(std::vector<std::string> env, const std::string& path) {
  for (std::string& e : env)
    if (e.starts_with("PATH=")) e = "PATH=" + path;
  env.push_back("KESTRUM_NO_DAEMON_START=1");
  return env;
}

TEST(Masquerade, ALinkNamedAfterTheCompilerBuildsAMakefileProject) {
  TempHome home;
  const fs::path root = home.root() / "proj";
  const fs::path bin1 = home.root() / "bin1", bin2 = home.root() / "bin2";
  fs::create_directories(root);
  for (const fs::path& bin : {bin1, bin2}) fs::create_directories(bin);
  for (const char* name : {"gcc", "cc"}) fs::create_symlink(KESTRUM_LAUNCH_EXE, bin1 / name);
  fs::create_symlink(KESTRUM_LAUNCH_EXE, bin2 / "gcc");
  write_file(root / "u.c", "int u(int x) { return x * 7; }\n");
  write_file(root / "main.c", "int u(int);\nint main(int argc, char **argv) { (void)argv; "
                              "return u(argc) & 1; }\n");
  // Make's own default compiler is cc; the link names gcc.
  write_file(root / "Makefile", "app: main.o u.o\n\tgcc main.o u.o -o app\n"
                                "%.o: %.c\n\t$(CC) -O2 -c $< -o $@\n");
  const std::vector<std::string> make = {"make", "-C", root.native()};
  ASSERT_EQ(run_bounded({make, home.environment(), root.native(), 300s}).status, 0);
  const auto plain = products(root);
  const auto clean = [&] {
    for (const auto& [name, bytes] : plain) fs::remove(root / name);
  };
  clean();

  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  const std::vector<std::string> env =
      with_path(home.environment(), bin1.native() + ":" + bin2.native() + ":/usr/bin:/bin");
  const RunResult first = run_bounded({make, env, root.native(), 300s});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(products(root), plain);
  EXPECT_EQ(first.err.find("kestrum-launch"), std::string::npos) << first.err;
  const auto cold = status_of(home.endpoint());
  EXPECT_EQ(cold.cache_misses, 2u);
  EXPECT_EQ(cold.link_misses, 1u);

  clean();
  const RunResult second = run_bounded({make, env, root.native(), 300s});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(products(root), plain);
  const auto warm = status_of(home.endpoint());
  EXPECT_EQ(warm.cache_hits - cold.cache_hits, 2u);
  EXPECT_EQ(warm.link_hits - cold.link_hits, 1u);

  // Only links to the launcher along PATH: no tool to run.
  const RunResult alone =
      run_bounded({{"gcc", "--version"},
                   with_path(home.environment(), bin1.native() + ":" + bin2.native()),
                   root.native(),
                   60s});
  EXPECT_EQ(alone.status, 127);
  EXPECT_EQ(alone.err, "kestrum-launch: gcc: command not found\n");
}

} // namespace
} // namespace e2e
