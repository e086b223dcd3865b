#include "kestrum-launch/small_file.hpp"

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_launch {
namespace {

// What cannot be read is no file, never an exception: a directory named as a response file, a
// process entry of a process that has ended, a file past the limit.
TEST(SmallFile, WhatCannotBeReadIsNoFile) {
  const kestrum_testing::TempDir dir("kestrum-small-file");
  kestrum_testing::write_file(dir.path() / "f", "12345");
  EXPECT_EQ(read_small_file((dir.path() / "f").native(), 5), "12345");
  EXPECT_EQ(read_small_file((dir.path() / "f").native(), 4), std::nullopt);
  EXPECT_EQ(read_small_file(dir.path().native(), 1u << 20), std::nullopt);
  EXPECT_EQ(read_small_file((dir.path() / "absent").native(), 1u << 20), std::nullopt);
  EXPECT_EQ(read_small_file("/proc/0/stat", 1u << 16), std::nullopt);
}

} // namespace
} // namespace kestrum_launch
