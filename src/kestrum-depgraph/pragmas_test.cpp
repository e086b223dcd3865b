#include "kestrum-depgraph/pragmas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum_depgraph::pragmas {
namespace {

TEST(ScanPragmas, FindsTheDirectivesThatCompareFiles) {
  struct Case {
    std::string text;
    FilePragmas want;
  };
  const std::vector<Case> cases = {
      {"#pragma once\nint x;\n", {true, false}},
      {"  #  pragma   once  // guard\n", {true, false}},
      {"\t#pragma\tonce\r\n", {true, false}},
      {"#pragma GCC dependency \"parse.y\"\n", {false, true}},
      {"# pragma GCC  dependency \"a\" extra\n#pragma once\n", {true, true}},
      {"#pragma onceler\n#pragma GCC dependencies\n", {false, false}},
      {"#pragma GCC poison x\n#pragma pack(1)\n", {false, false}},
      {"int pragma_once;\n// #pragma once is not used here\n", {false, false}},
      {"#define X 1 // pragma\n", {false, false}},
      {"#pragma once", {true, false}},
      {"", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_pragmas(c.text), c.want);
  }
}

} // namespace
} // namespace kestrum_depgraph::pragmas
