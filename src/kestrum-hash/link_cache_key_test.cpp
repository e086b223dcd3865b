/*
 * Pins down the exact bytes that go into a link cache key, by building the same bytes by hand and
 * hashing them with the BLAKE3 C library. The layout is a version tag, the tool hash, the argument
 * count and arguments, the environment count and entries, then the raw input hashes. Counts are
 * decimal text, and each count, argument and environment entry ends in a NUL. A change to this
 * layout changes the keys, so the expected strings here must change with it.
 */
#include "kestrum-hash/link_cache_key.hpp"

#include <gtest/gtest.h>

#include <blake3.h>

#include "platform/panic.hpp"

namespace kestrum_hash {
namespace {

ContentHash filled(std::uint8_t b) {
  ContentHash h;
  h.bytes.fill(b);
  return h;
}

// BLAKE3 of one contiguous buffer, straight from the C library.
ContentHash reference_digest(const std::string& bytes) {
  // The output length comes from the size of ContentHash, so the comparison covers the whole key
  // and not a prefix.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  ContentHash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

std::string raw(const ContentHash& h) {
  return std::string(h.bytes.begin(), h.bytes.end());
}

TEST(LinkCacheKey, FedBytesAreTagToolArgsEnvInputs) {
  const ContentHash t = filled(0xAA), h1 = filled(0x11), h2 = filled(0x22);
  const ContentHash key =
      LinkCacheKeyBuilder().tool_hash(t).arg("-o").arg("a.out").input(h1).input(h2).build();
  // The explicit lengths are needed because a plain literal would stop at its first NUL: "2\0-o\0"
  // is 5 bytes, "a.out\0" plus "0\0" is 8. The literal is split before a digit since "\0" followed
  // by "0" would be read as one octal escape.
  const std::string fed = std::string("kestrum-link-key-v2") + raw(t) + std::string("2\0-o\0", 5) +
                          std::string("a.out\0"
                                      "0\0",
                                      8) +
                          raw(h1) + raw(h2);
  EXPECT_EQ(key, reference_digest(fed));

  const ContentHash with_env = LinkCacheKeyBuilder()
                                   .tool_hash(t)
                                   .arg("-o")
                                   .arg("a.out")
                                   .env("B", "2")
                                   .env("A", "1")
                                   .input(h1)
                                   .input(h2)
                                   .build();
  // B was added before A, yet A=1 is fed first: environment entries are sorted by name, while
  // arguments and inputs keep the order of the calls. The 21 bytes are 11 for the arguments and 10
  // for the environment.
  const std::string fed_env = std::string("kestrum-link-key-v2") + raw(t) +
                              std::string("2\0-o\0a.out\0"
                                          "2\0A=1\0B=2\0",
                                          21) +
                              raw(h1) + raw(h2);
  EXPECT_EQ(with_env, reference_digest(fed_env));
}

TEST(LinkCacheKey, OrderAndSeparatorsMatter) {
  const ContentHash t = filled(1), h1 = filled(2), h2 = filled(3);
  auto key = [&](std::vector<std::string> args, std::vector<ContentHash> inputs) {
    LinkCacheKeyBuilder b = LinkCacheKeyBuilder().tool_hash(t);
    for (auto& a : args) b = std::move(b).arg(a);
    for (auto& i : inputs) b = std::move(b).input(i);
    return std::move(b).build();
  };
  EXPECT_NE(key({"a", "b"}, {h1}), key({"b", "a"}, {h1}));
  EXPECT_NE(key({"a"}, {h1, h2}), key({"a"}, {h2, h1}));
  // Both lists join to "abc" and have the count 2, so only the NUL after each argument tells
  // "ab\0c\0" from "a\0bc\0".
  EXPECT_NE(key({"ab", "c"}, {h1}), key({"a", "bc"}, {h1}));
  // An argument that reads like an environment entry is none.
  EXPECT_NE(LinkCacheKeyBuilder().tool_hash(t).arg("-T").arg("PATH=/b").input(h1).build(),
            LinkCacheKeyBuilder().tool_hash(t).arg("-T").env("PATH", "/b").input(h1).build());
  EXPECT_EQ(key({"a"}, {h1}), key({"a"}, {h1}));
}

TEST(LinkCacheKey, MissingToolOrInputIsABrokenInvariant) {
  try {
    (void)LinkCacheKeyBuilder().arg("x").input(filled(1)).build();
    // FAIL returns from the test, so the second case runs only when the first one panicked.
    FAIL() << "built a key without a tool hash";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message(), "tool hash is required");
  }
  try {
    (void)LinkCacheKeyBuilder().tool_hash(filled(1)).arg("x").build();
    FAIL() << "built a key without inputs";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message(), "at least one input hash is required");
  }
}

TEST(LinkCacheKey, LinkEnvKeepsTheSearchVariablesWithTheirLastValue) {
  const ContentHash t = filled(0xAA), in = filled(0x11);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/old"},        {"HOME", "/h"},
      {"LIBRARY_PATH", "/l"},  {"GCC_EXEC_PREFIX", "/g"},
      {"COMPILER_PATH", "/c"}, {"LD_RUN_PATH", "/r"},
      {"LANG", "C"},           {"PATH", "/bin"}};
  const ContentHash key = LinkCacheKeyBuilder().tool_hash(t).link_env(env).input(in).build();
  // PATH appears twice and only its last value, /bin, is fed; HOME and LANG are dropped before the
  // count of 5 is taken. The 81 bytes are 2 for each of the two counts, then 17, 19, 15, 16 and 10
  // for the sorted entries.
  const std::string fed = std::string("kestrum-link-key-v2") + raw(t) +
                          std::string("0\0"
                                      "5\0COMPILER_PATH=/c\0GCC_EXEC_PREFIX=/g\0LD_RUN_PATH=/r\0"
                                      "LIBRARY_PATH=/l\0PATH=/bin\0",
                                      81) +
                          raw(in);
  EXPECT_EQ(key, reference_digest(fed));
  // Unset and empty differ; variables outside the list change nothing.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> e) {
    return LinkCacheKeyBuilder().tool_hash(t).link_env(e).input(in).build();
  };
  // An empty value still makes an entry, so the environment part is "1\0LIBRARY_PATH=\0" against
  // "0\0".
  EXPECT_NE(with({}), with({{"LIBRARY_PATH", ""}}));
  EXPECT_EQ(with({}), with({{"LANG", "de_DE.UTF-8"}, {"HOME", "/x"}}));
}

} // namespace
} // namespace kestrum_hash
