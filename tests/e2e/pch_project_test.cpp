// A CMake project with a precompiled header (`target_precompile_headers`), built with Ninja and
// kestrum-launch as the launcher of both languages: the precompiled-header build and every unit
// that uses it are kept, so a wiped build folder built again hits every compile and the link,
// with every object, the archive and the executable of a plain build. The header built into the
// ".gch" changed makes the ".gch" build and its users miss, with the plain build's outputs again.
// gcc writes a ".gch" that differs from run to run, so those are compared by what uses them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <thread>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace {

using namespace kestrum_test_client;
using kestrum_testing::read_file;
using kestrum_testing::write_file;

class PchProject : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(src_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.21)\n"
                                        "project(pchdemo C CXX)\n"
                                        "add_library(util STATIC a.cpp b.cpp c.c)\n"
                                        "target_precompile_headers(util PRIVATE pch.h)\n"
                                        "add_executable(app main.cpp)\n"
                                        "target_link_libraries(app PRIVATE util)\n"
                                        "target_precompile_headers(app REUSE_FROM util)\n");
    pch_value(5);
    write_file(src_ / "a.cpp", "int a() { return PCH_VALUE + static_cast<int>(std::vector<int>(2)"
                               ".size()); }\n");
    write_file(src_ / "b.cpp", "int b() { return PCH_VALUE * 2; }\n");
    write_file(src_ / "main.cpp",
               "#include <cstdio>\nint a();\nint b();\nextern \"C\" int c(void);\n"
               "int main() { std::printf(\"%d\\n\", a() + b() + c()); }\n");
    // c.c is C: declared for C++ callers.
    write_file(src_ / "c.c", "#ifdef __cplusplus\nextern \"C\"\n#endif\n"
                             "int c(void) { return PCH_VALUE * 3; }\n");
    daemon_.emplace(home_);
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << daemon_->log_text();
    if (daemon_) daemon_->stop(StopBy::Shutdown, home_.endpoint());
  }
  void pch_value(int v) {
    write_file(src_ / "pch.h", "#pragma once\n#ifdef __cplusplus\n#include <vector>\n#endif\n"
                               "#define PCH_VALUE " +
                                   std::to_string(v) + "\n");
  }

  RunResult run(std::vector<std::string> argv) {
    return run_bounded({std::move(argv), home_.environment(), home_.root().native(), 300s});
  }
  void configure(const fs::path& build, bool launcher) {
    std::vector<std::string> line{
        "cmake",       "-G", "Ninja",        "-S",
        src_.native(), "-B", build.native(), "-DCMAKE_BUILD_TYPE=Release"};
    if (launcher)
      for (const char* lang : {"C", "CXX"})
        for (const char* role : {"COMPILER", "LINKER"})
          line.push_back(fmt::format("-DCMAKE_{}_{}_LAUNCHER={}", lang, role, KESTRUM_LAUNCH_EXE));
    const RunResult cfg = run(line);
    ASSERT_EQ(cfg.status, 0) << cfg.out << cfg.err;
  }
  // Builds the folder; the status figures around the build alone. With `GchFirst` the ".gch"
  // files are built on their own first and the daemon applies their writes: a unit
  // compiled while the report of a write made just before it is still on its way is not kept
  // (a matter of the watcher, not of the precompiled header).
  enum class Order { AsNinjaGoes, GchFirst };
  std::pair<kestrum_protocol::DaemonStatus, kestrum_protocol::DaemonStatus>
  build(const fs::path& build, Order order = Order::AsNinjaGoes) {
    const auto before = status(home_.endpoint());
    if (order == Order::GchFirst) {
      const RunResult gch =
          run({"ninja", "-C", build.native(), "CMakeFiles/util.dir/cmake_pch.h.gch",
               "CMakeFiles/util.dir/cmake_pch.hxx.gch"});
      EXPECT_EQ(gch.status, 0) << gch.out << gch.err;
      EXPECT_TRUE(wait_watcher_settled(home_.endpoint()));
    }
    const RunResult built = run({"cmake", "--build", build.native(), "-j", "2"});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    return {before, status(home_.endpoint())};
  }
  // Every object, archive and executable under the folder, by relative path.
  static std::map<std::string, std::string> outputs(const fs::path& build) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(build)) {
      const fs::path& p = e.path();
      if (e.is_regular_file() &&
          (p.extension() == ".o" || p.extension() == ".a" || p.filename() == "app"))
        out.emplace(fs::relative(p, build).native(), read_file(p));
    }
    return out;
  }
  // A plain build of the tree as it is now, in the build folder (which it leaves wiped).
  std::map<std::string, std::string> plain_outputs() {
    fs::remove_all(build_);
    configure(build_, false);
    const RunResult built = run({"cmake", "--build", build_.native(), "-j", "2"});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    auto out = outputs(build_);
    fs::remove_all(build_);
    return out;
  }
  // The build folder wiped, configured with the launcher and built.
  std::pair<kestrum_protocol::DaemonStatus, kestrum_protocol::DaemonStatus>
  launched_build(Order order = Order::AsNinjaGoes) {
    fs::remove_all(build_);
    configure(build_, true);
    return build(build_, order);
  }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path src_ = home_.root() / "pchdemo";
  fs::path build_ = home_.root() / "pchdemo-build";
};

TEST_F(PchProject, AWipedBuildFolderHitsEveryUnitOfThePrecompiledHeaderAndItsUsers) {
  const auto plain_a = plain_outputs();
  ASSERT_EQ(plain_a.size(), 6u) << "four objects, libutil.a and app";
  const auto [cold0, cold1] = launched_build(Order::GchFirst);
  // The C and C++ precompiled headers, a.cpp, b.cpp, c.c and main.cpp.
  EXPECT_EQ(cold1.cache_misses - cold0.cache_misses, 6u);
  EXPECT_EQ(cold1.non_cacheable - cold0.non_cacheable, 0u);
  EXPECT_EQ(outputs(build_), plain_a);
  EXPECT_EQ(run({(build_ / "app").native()}).out, "32\n");

  const auto [warm0, warm1] = launched_build();
  EXPECT_EQ(warm1.cache_hits - warm0.cache_hits, 6u);
  EXPECT_EQ(warm1.cache_misses - warm0.cache_misses, 0u);
  EXPECT_EQ(warm1.non_cacheable - warm0.non_cacheable, 0u);
  EXPECT_EQ(warm1.link_hits - warm0.link_hits, 1u);
  EXPECT_EQ(outputs(build_), plain_a);

  // The header built into the precompiled one changes: the ".gch" is built from another header,
  // and every unit that takes it misses, with the outputs of a plain build of the new tree.
  std::this_thread::sleep_for(20ms);
  pch_value(7);
  const auto [edit0, edit1] = build(build_, Order::GchFirst);
  EXPECT_EQ(edit1.cache_misses - edit0.cache_misses, 6u);
  EXPECT_EQ(edit1.cache_hits - edit0.cache_hits, 0u);
  const auto edited = outputs(build_);
  EXPECT_EQ(run({(build_ / "app").native()}).out, "44\n");
  const auto plain_b = plain_outputs();
  ASSERT_NE(plain_a, plain_b) << "no pair";
  EXPECT_EQ(edited, plain_b);

  // Built again from a wiped folder: every unit hits with those outputs.
  const auto [again0, again1] = launched_build();
  EXPECT_EQ(again1.cache_hits - again0.cache_hits, 6u);
  EXPECT_EQ(again1.cache_misses - again0.cache_misses, 0u);
  EXPECT_EQ(outputs(build_), plain_b);
}

// gcc keeps a stale ".gch" as it is: built from the old header and left in place, it still
// stands in for the header, plainly and through the daemon alike.
TEST_F(PchProject, AStaleGchDecidesAsTheCompilerDecides) {
  const fs::path dir = home_.root() / "stale";
  write_file(dir / "h.h", "#define V 1\n");
  write_file(dir / "m.c", "#include \"h.h\"\nint m(void) { return V; }\n");
  const RunResult made =
      run({"gcc", "-x", "c-header", (dir / "h.h").native(), "-o", (dir / "h.h.gch").native()});
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(dir / "h.h", "#define V 2\n"); // the .gch is stale now
  const auto compile = [&](const std::string& object) {
    return run(
        {KESTRUM_LAUNCH_EXE, "gcc", "-c", (dir / "m.c").native(), "-o", (dir / object).native()});
  };
  const RunResult plain =
      run({"gcc", "-c", (dir / "m.c").native(), "-o", (dir / "plain.o").native()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (int i = 0; i < 2; ++i) {
    const RunResult r = compile("m.o");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "m.o"), read_file(dir / "plain.o")) << "run " << i;
  }
  // A .gch built again from the new header: plain and daemon both take it.
  const RunResult remade =
      run({"gcc", "-x", "c-header", (dir / "h.h").native(), "-o", (dir / "h.h.gch").native()});
  ASSERT_EQ(remade.status, 0) << remade.err;
  ASSERT_TRUE(wait_watcher_settled(home_.endpoint()));
  ASSERT_EQ(run({"gcc", "-c", (dir / "m.c").native(), "-o", (dir / "plain2.o").native()}).status,
            0);
  ASSERT_NE(read_file(dir / "plain.o"), read_file(dir / "plain2.o")) << "no pair";
  const auto before = status(home_.endpoint());
  ASSERT_EQ(compile("m.o").status, 0);
  EXPECT_EQ(status(home_.endpoint()).cache_misses - before.cache_misses, 1u);
  EXPECT_EQ(read_file(dir / "m.o"), read_file(dir / "plain2.o"));
}

} // namespace
