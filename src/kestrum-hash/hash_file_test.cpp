#include "kestrum-hash/hash_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace kestrum_hash {
namespace {

namespace fs = std::filesystem;

class HashFile : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-hash-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string p = (dir_ / name).native();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(HashFile, DigestEqualsTheBytesDigest) {
  EXPECT_EQ(hash_file(write("empty", "")).value(), hash_bytes(std::string_view()));
  EXPECT_EQ(hash_file(write("small", "int x;\n")).value(),
            hash_bytes(std::string_view("int x;\n")));
  // Larger than any read chunk, not a multiple of it.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(hash_file(write("big", big)).value(), hash_bytes(big));
}

TEST_F(HashFile, ErrorsAreTheSystemsErrors) {
  auto missing = hash_file((dir_ / "absent").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_os(ENOENT));
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto directory = hash_file(dir_.native());
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().is_os(EISDIR));
}

} // namespace
} // namespace kestrum_hash
