// A CMake project built through the daemon the way the README tells a newcomer to: kestrum-launch
// as the compiler and linker launcher of both languages. Its build folder wiped and built again,
// every compile and the link hit, the objects, the library and the executable are the first
// build's bytes, and the daemon's status report shows the hits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace {

using namespace kestrum_test_client;
using kestrum_testing::read_file;
using kestrum_testing::write_file;

class CMakeProject : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(src_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.21)\n"
                                        "project(demo C CXX)\n"
                                        "add_library(util STATIC util.c scale.c)\n"
                                        "target_include_directories(util PUBLIC include)\n"
                                        "add_executable(app main.cpp)\n"
                                        "target_link_libraries(app PRIVATE util)\n");
    write_file(src_ / "include" / "util.h",
               "#pragma once\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
               "int util_add(int a, int b);\nint util_scale(int a);\n"
               "#ifdef __cplusplus\n}\n#endif\n");
    write_file(src_ / "util.c",
               "#include \"util.h\"\nint util_add(int a, int b) { return a + b; }\n");
    write_file(src_ / "scale.c", "#include \"util.h\"\nint util_scale(int a) { return 3 * a; }\n");
    write_file(src_ / "main.cpp", "#include <cstdio>\n#include \"util.h\"\n"
                                  "int main() { std::printf(\"%d\\n\", util_scale(util_add(2, "
                                  "5))); }\n");
    daemon_.emplace(home_);
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
  }
  void TearDown() override {
    if (daemon_) daemon_->stop(StopBy::Shutdown, home_.endpoint());
  }

  RunResult run(std::vector<std::string> argv) {
    return run_bounded({std::move(argv), home_.environment(), home_.root().native(), 300s});
  }
  // Configures a fresh build folder with the launcher variables and builds it; the status
  // figures are taken around the build alone, since configuring compiles probes of its own.
  std::pair<kestrum_protocol::DaemonStatus, kestrum_protocol::DaemonStatus>
  configure_and_build(const std::vector<std::string>& options = {}) {
    fs::remove_all(build_);
    std::vector<std::string> configure{
        "cmake",       "-G", "Ninja",         "-S",
        src_.native(), "-B", build_.native(), "-DCMAKE_BUILD_TYPE=Release"};
    configure.insert(configure.end(), options.begin(), options.end());
    for (const char* lang : {"C", "CXX"})
      for (const char* role : {"COMPILER", "LINKER"})
        configure.push_back(
            fmt::format("-DCMAKE_{}_{}_LAUNCHER={}", lang, role, KESTRUM_LAUNCH_EXE));
    const RunResult cfg = run(configure);
    EXPECT_EQ(cfg.status, 0) << cfg.out << cfg.err;
    const auto before = status(home_.endpoint());
    const RunResult built = run({"cmake", "--build", build_.native(), "-j", "2"});
    EXPECT_EQ(built.status, 0) << built.out << built.err << daemon_->log_text();
    return {before, status(home_.endpoint())};
  }
  // The objects, the archive and the executable, by path under the build folder.
  std::map<std::string, std::string> outputs() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(build_)) {
      const fs::path& p = e.path();
      if (e.is_regular_file() &&
          (p.extension() == ".o" || p.extension() == ".a" || p.filename() == "app"))
        out.emplace(fs::relative(p, build_).native(), read_file(p));
    }
    return out;
  }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path src_ = home_.root() / "demo";
  fs::path build_ = home_.root() / "demo-build";
};

TEST_F(CMakeProject, AWipedBuildFolderBuildsAgainFromTheCacheWithTheSameOutputs) {
  const auto [cold0, cold1] = configure_and_build();
  EXPECT_EQ(cold1.cache_misses - cold0.cache_misses, 3u) << "util.c, scale.c and main.cpp";
  EXPECT_EQ(cold1.cache_hits - cold0.cache_hits, 0u);
  EXPECT_EQ(cold1.link_misses - cold0.link_misses, 1u) << "the executable";
  const auto first = outputs();
  ASSERT_EQ(first.size(), 5u) << "three objects, libutil.a and app";
  EXPECT_EQ(run({(build_ / "app").native()}).out, "21\n");

  const auto [warm0, warm1] = configure_and_build();
  EXPECT_EQ(warm1.cache_hits - warm0.cache_hits, 3u);
  EXPECT_EQ(warm1.cache_misses - warm0.cache_misses, 0u);
  EXPECT_EQ(warm1.link_hits - warm0.link_hits, 1u);
  EXPECT_EQ(warm1.link_misses - warm0.link_misses, 0u);
  EXPECT_EQ(warm1.non_cacheable - warm0.non_cacheable, 0u);
  EXPECT_EQ(warm1.link_non_cacheable - warm0.link_non_cacheable, 0u);
  EXPECT_EQ(outputs(), first);
  EXPECT_EQ(run({(build_ / "app").native()}).out, "21\n");

  // The status report the README points to shows the same counters.
  const auto [code, report] = run_to_end(home_, {});
  EXPECT_EQ(code, 0);
  EXPECT_NE(report.find(fmt::format("compiles:   {} hits, {} misses (", warm1.cache_hits,
                                    warm1.cache_misses)),
            std::string::npos)
      << report;
}

// CMake hands long link lines to the tools in response files (here every line, as for a project
// with many objects): the link through its response file is kept and hits after a wipe, and the
// program is the first build's.
TEST_F(CMakeProject, ALinkThroughItsResponseFileHitsAfterAWipe) {
  const std::vector<std::string> forced{"-DCMAKE_NINJA_FORCE_RESPONSE_FILE=ON"};
  const auto [cold0, cold1] = configure_and_build(forced);
  ASSERT_NE(read_file(build_ / "build.ninja").find("RSP_FILE"), std::string::npos);
  EXPECT_EQ(cold1.link_misses - cold0.link_misses, 1u) << "the executable";
  EXPECT_EQ(cold1.link_non_cacheable - cold0.link_non_cacheable, 0u);
  const auto first = outputs();
  ASSERT_EQ(first.size(), 5u) << "three objects, libutil.a and app";

  const auto [warm0, warm1] = configure_and_build(forced);
  EXPECT_EQ(warm1.link_hits - warm0.link_hits, 1u);
  EXPECT_EQ(warm1.link_misses - warm0.link_misses, 0u);
  EXPECT_EQ(warm1.link_non_cacheable - warm0.link_non_cacheable, 0u);
  EXPECT_EQ(outputs(), first);
  EXPECT_EQ(run({(build_ / "app").native()}).out, "21\n");
}

} // namespace
