#include "platform/process_alive.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(ProcessAlive, OwnProcessLivesAndEndedOnesDoNot) {
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
  // 0 and ids beyond pid_t would address process groups or every process.
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(4294967295u));
}

} // namespace
} // namespace platform
