/*
 * Checks the name matching with one list that must match and one that must not, printing the
 * offending name on failure.
 */
#include "platform/secrets.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SecretEnvNames, MarksAnywhereInTheNameInAnyCase) {
  // `HTTP_AUTHORIZATION` matches through AUTH alone, in the middle of a longer word, and `ApiKey`
  // only once its case is folded.
  for (const char* name : {"GITHUB_TOKEN", "npm_token", "AWS_SECRET_ACCESS_KEY", "DB_PASSWORD",
                           "MYSQL_PASSWD", "GOOGLE_APPLICATION_CREDENTIALS", "OPENAI_API_KEY",
                           "ApiKey", "AWS_ACCESS_KEY_ID", "SSH_PRIVATE_KEY", "AUTHOR_TOKEN",
                           "HTTP_AUTHORIZATION", "SESSION_COOKIE"})
    EXPECT_TRUE(is_secret_env_name(name)) << name;
  for (const char* name : {"PATH", "HOME", "CC", "CFLAGS", "CARGO_PKG_NAME", "LANG", ""})
    EXPECT_FALSE(is_secret_env_name(name)) << name;
}

} // namespace
} // namespace platform
