/*
 * Runs journal_outcome over a table of replies and compares the outcome word and exit code. Exit
 * code 0 is a hit or a miss by the cached flag, with separate words for links, and the other codes
 * are errors.
 */
#include "kestrum-daemon/pipeline/compile_arms.hpp"
#include "kestrum-daemon/pipeline/link_arm.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::pipeline {
namespace {

Response compile_result(int exit_code, bool cached) {
  Response::CompileResult r;
  r.exit_code = exit_code;
  r.cached = cached;
  return Response{r};
}

Response link_result(int exit_code, bool cached) {
  Response::LinkResult r;
  r.exit_code = exit_code;
  r.cached = cached;
  return Response{r};
}

// Every reply a tool request can get, and the journal's outcome and exit code for it.
TEST(CompileArmsTest, JournalOutcomeOfEveryReply) {
  struct Case {
    Response reply;
    std::string outcome;
    std::int32_t exit_code;
  };
  // The cached reply with exit code 2 pins that a failure stays "error" even when it came from the
  // cache. An Error reply has no exit code of its own and gets -1.
  const Case cases[] = {
      {compile_result(0, true), "hit", 0},
      {compile_result(0, false), "miss", 0},
      {compile_result(1, false), "error", 1},
      {compile_result(-1, false), "error", -1},
      {compile_result(2, true), "error", 2},
      {link_result(0, true), "link_hit", 0},
      {link_result(0, false), "link_miss", 0},
      {link_result(1, false), "error", 1},
      {Response{Response::Error{"unknown session: x"}}, "error", -1},
  };
  for (const Case& c : cases) {
    const auto judged = journal_outcome(c.reply);
    // Must be an ASSERT, as the lines below dereference judged; the outcome text tells which row
    // failed.
    ASSERT_TRUE(judged) << c.outcome;
    EXPECT_EQ(judged->outcome, c.outcome);
    EXPECT_EQ(judged->exit_code, c.exit_code) << c.outcome;
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
