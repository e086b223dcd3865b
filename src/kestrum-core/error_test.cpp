/*
 * Checks that message() and fmt give the same text for an Error, over two wrapped I/O errors and a
 * missing file whose ill-formed path byte is shown as the replacement character.
 */
#include "kestrum-core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrum_core {
namespace {

TEST(CoreError, DisplayTexts) {
  const std::pair<Error, const char*> cases[] = {
      {Error::from_io(platform::IoError::from_errno(ENOENT)),
       "I/O error: No such file or directory (os error 2)"},
      {Error::from_io(platform::IoError::unexpected_eof()), "I/O error: unexpected end of file"},
      {Error::file_not_found("/a/\xFF.h"), "file not found: /a/\xEF\xBF\xBD.h"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

} // namespace
} // namespace kestrum_core
