/*
 * Checks the removal of jobserver words, first on single flag strings compared exactly, blanks
 * included, and then on a whole environment, where only the make variables may change and a
 * missing environment must stay missing.
 */
#include "kestrum-daemon/toolchain/jobserver_env.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::toolchain {
namespace {

// The forms make and cargo write: descriptor pairs, a fifo, the option first or alone, and the
// other words left exactly as they were.
TEST(JobserverEnv, TheJobserverWordsGoAndTheRestStays) {
  // The leading blank of " -j4" must survive, a removed first word must leave no blank before
  // "-k", and "--jobserver-authority=1" stays because the match includes the "=" after "auth".
  const std::pair<const char*, const char*> cases[] = {
      {"-j --jobserver-fds=6,7 --jobserver-auth=6,7", "-j"},
      {" -j4 --jobserver-auth=3,4", " -j4"},
      {"--jobserver-auth=fifo:/tmp/GMfifo1 -k", "-k"},
      {"--jobserver-fds=3,4", ""},
      {"rs -j8 -- CC=gcc", "rs -j8 -- CC=gcc"},
      {"", ""},
      {"--jobserver-authority=1", "--jobserver-authority=1"},
  };
  for (const auto& [given, wanted] : cases)
    EXPECT_EQ(without_jobserver_options(given), wanted) << given;
}

// `OTHER` carries the same option as `MAKEFLAGS` and must keep it, which shows that the choice
// goes by the variable's name and not by its value.
TEST(JobserverEnv, OnlyTheMakeVariablesChange) {
  std::optional<std::vector<std::pair<std::string, std::string>>> env{{
      {"MAKEFLAGS", "-j --jobserver-auth=3,4"},
      {"MFLAGS", "-j --jobserver-fds=3,4"},
      {"CARGO_MAKEFLAGS", "-j --jobserver-fds=6,7 --jobserver-auth=6,7"},
      {"OTHER", "--jobserver-auth=3,4"},
  }};
  drop_jobserver_options(env);
  EXPECT_EQ(*env,
            (std::vector<std::pair<std::string, std::string>>{{"MAKEFLAGS", "-j"},
                                                              {"MFLAGS", "-j"},
                                                              {"CARGO_MAKEFLAGS", "-j"},
                                                              {"OTHER", "--jobserver-auth=3,4"}}));
  std::optional<std::vector<std::pair<std::string, std::string>>> none;
  drop_jobserver_options(none);
  EXPECT_FALSE(none);
}

} // namespace
} // namespace kestrum_daemon::toolchain
