#include "kestrum-daemon/pipeline/header_probes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"

namespace kestrum_daemon::pipeline {
namespace {

using kestrum_testing::TempDir;

// Asks about the file as if its contents had been hashed to the digest of `hashed_as`.
bool ask(HeaderProbes& table, const std::string& path, std::string_view hashed_as) {
  const kestrum_hash::ContentHash digest = kestrum_hash::hash_bytes(hashed_as);
  return table.probes(path, &digest);
}

TEST(HeaderProbes, NamesTheDirectiveInAnyForm) {
  const struct {
    const char* text;
    bool probes;
  } cases[] = {
      {"asm(\".incbin \\\"a.bin\\\"\");\n", true},
      {"asm(\".include \\\"a.s\\\"\");\n", true},
      {"// .incbin in a comment\n", true},
      {"#define P x.incbin\n", true},
      {"asm(\".incbi\");\n", false},
      {"#if incbin(<a.h>)\n#endif\n", false},
      // Header probes are resolved and recorded elsewhere: they keep nothing from being stored.
      {"#if __has_include(<a.h>) || __has_include_next(<b.h>)\n#endif\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_header_probe(c.text), c.probes) << c.text;
}

// The answer follows the bytes: an edit gives another digest and is read again, and the answer
// read from bytes other than the ones hashed is never kept under the digest the caller named.
TEST(HeaderProbes, AnswerIsKeptUnderTheDigestOfTheBytesRead) {
  TempDir tmp;
  const std::string probing = "asm(\".incbin \\\"opt.bin\\\"\");\n";
  const std::string plain = "int x;\n";
  const std::string path = tmp.write("h.h", probing);
  HeaderProbes table;
  EXPECT_TRUE(ask(table, path, probing));

  tmp.write("h.h", plain);
  EXPECT_FALSE(ask(table, path, plain)) << "an edit was answered from the table";
  tmp.write("h.h", probing);
  EXPECT_TRUE(ask(table, path, probing)) << "changed back";

  // Hashed as the plain text, but the probing text is what is read now: the answer is the read
  // one, kept under the probing digest only.
  const std::string other = "int y;\n";
  EXPECT_TRUE(ask(table, path, other));
  tmp.write("h.h", other);
  EXPECT_FALSE(ask(table, path, other)) << "the answer of other bytes was kept under this digest";
}

TEST(HeaderProbes, WhatCannotBeReadCountsAsProbingAndIsNotKept) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "dir");
  HeaderProbes table;
  for (const std::string& path : {tmp.file("dir"), tmp.file("missing.h")})
    EXPECT_TRUE(ask(table, path, "")) << path;
  EXPECT_EQ(table.size(), 0u);
  const std::string path = tmp.write("empty.h", "");
  EXPECT_FALSE(ask(table, path, "")) << "a directory's answer was kept";
}

} // namespace
} // namespace kestrum_daemon::pipeline
