/*
 * Checks the include discovery at three levels: the parser on fixed texts, the blocking lookup
 * against installed compilers and against programs that fail or print nothing, and the coroutine
 * lookup against a shell script posing as a compiler. The failure test counts captured log lines
 * to tell a stored answer from a second run, since both return an empty list.
 */
#include "kestrum-depgraph/system_includes.hpp"

#include <filesystem>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

using namespace kestrum_depgraph::system_includes;
namespace fs = std::filesystem;

namespace {

using kestrum_testing::paths_of;

// Captures the warnings of the module while it lives.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  LogCapture() {
    platform::log::set_filter(*platform::log::Filter::parse("warn"));
    platform::log::set_colour(platform::log::Colour::Off);
    platform::log::set_writer([this](std::string_view l) {
      std::lock_guard g(m);
      lines.emplace_back(l);
    });
  }
  // The writer captures `this`, so it must be removed before the members go. The filter and the
  // colour setting stay as the constructor left them.
  ~LogCapture() { platform::log::set_writer({}); }
};

} // namespace

TEST(SystemIncludes, ParsesOnlyTheAngledSearchList) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // The first text puts /q before the angled marker and /after/end behind the end marker, and
  // neither may appear. The second has CR LF endings, a blank line and no end marker, and its
  // paths come back normalized: "/c/../d" as "/d".
  std::vector<Case> cases{
      {"#include \"...\" search starts here:\n /q\n#include <...> search starts here:\n"
       " /usr/local/include\n /Library/Frameworks (framework directory)\nEnd of search list.\n"
       " /after/end\n",
       {"/usr/local/include", "/Library/Frameworks"}},
      {"#include <...> search starts here:\r\n /a/./b\r\n\r\n /c/../d\r\n", {"/a/b", "/d"}},
      {"no list at all\n /usr/include\n", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths_of(parse_system_include_output(c.text)), c.expected) << c.text;
  auto args = discovery_args();
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end()),
            (std::vector<std::string>{"-v", "-E", "-x", "c++", "/dev/null"}));
}

TEST(SystemIncludes, DiscoversTheRealCompilers) {
  int ran = 0;
  SystemIncludeCache cache;
  for (std::string compiler : {"gcc", "g++", "clang", "clang++"}) {
    auto path = platform::resolve_program(compiler, std::nullopt, std::nullopt);
    if (!path) continue;
    ++ran;
    // The reference stays usable through this iteration because the repeated lookup below is a hit
    // and inserts nothing; the next compiler's lookup may move the entry.
    const auto& dirs = cache.get_or_discover(*path);
    auto list = paths_of(dirs);
    ASSERT_FALSE(list.empty()) << compiler;
    // The C++ library's directories come before the C library's, and /usr/include last.
    EXPECT_EQ(list.back(), "/usr/include") << compiler;
    EXPECT_TRUE(list.front().find("c++") != std::string::npos) << compiler << " " << list.front();
    for (const auto& d : list) EXPECT_TRUE(fs::is_directory(d)) << compiler << ": " << d;
    // Asked again, the stored list is returned (the same object).
    EXPECT_EQ(&cache.get_or_discover(*path), &dirs);
  }
  if (ran == 0) GTEST_SKIP() << "no compiler installed";
  // One entry per name found: keys are compared as path text, so clang++ counts apart from clang
  // even where it is a link to it.
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(ran));
}

TEST(SystemIncludes, FailedDiscoveryIsStoredAndWarnedOnce) {
  LogCapture log;
  SystemIncludeCache cache;
  EXPECT_TRUE(cache.get_or_discover("/nonexistent/bin/cc").empty());
  // The "." component vanishes in normalization, so this hits the entry stored by the call before
  // and logs nothing.
  EXPECT_TRUE(cache.get_or_discover("/nonexistent/bin/./cc").empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(
      log.lines[0].ends_with("kestrum_depgraph::system_includes: failed to run compiler "
                             "for include discovery: No such file or directory (os error 2)"))
      << log.lines[0];
  // A tool that runs but prints no list gives an empty entry without a warning.
  EXPECT_TRUE(cache.get_or_discover("/bin/true").empty());
  EXPECT_EQ(log.lines.size(), 1u);
  // Clearing also forgets failures, so the same path is run again and a second warning appears.
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.get_or_discover("/nonexistent/bin/cc").empty());
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(SystemIncludes, AsyncDiscoveryFillsTheSameCache) {
  kestrum_testing::TempDir t;
  // The script echoes its first and fifth arguments as if they were a directory, which makes the
  // passed arguments visible in the parsed result.
  auto script = t.write("fake-cc", "#!/bin/sh\necho '#include <...> search starts here:' >&2\n"
                                   "echo \" $1 $5\" >&2\necho 'End of search list.' >&2\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  SystemIncludeCache cache;
  std::vector<NormalizedPath> got;
  asio::io_context io;
  // The lambda holds the locals by reference; `io.run()` returns after the coroutine has finished,
  // while they are all still alive.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await cache.async_get_or_discover(script); },
      asio::detached);
  io.run();
  // A non-zero exit does not matter; the arguments were the five discovery ones.
  EXPECT_EQ(paths_of(got), std::vector<std::string>{"-v /dev/null"});
  EXPECT_EQ(paths_of(cache.get_or_discover(script)), paths_of(got));
}
