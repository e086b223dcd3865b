/*
 * Builds archives in memory, header by header, and checks what read_archive returns for regular,
 * thin and malformed ones.
 */
#include "kestrum-compiler/ar_members.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrum_compiler::ar_members {
namespace {

// The padded fields add up to 58 bytes (16 + 12 + 6 + 6 + 8 + 10), and the two closing bytes make
// the 60 the reader expects.
std::string header(std::string_view name, std::size_t size) {
  return fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, "0", "0", "0", "644", size);
}
// Data of odd length gets a newline, so the next header starts at an even offset: "abc" takes 4
// bytes.
std::string member(std::string_view name, std::string_view data) {
  return header(name, data.size()) + std::string(data) + (data.size() % 2 ? "\n" : "");
}

std::vector<std::string> names(const Archive& a) {
  std::vector<std::string> out;
  for (const auto& m : a.members) out.push_back(m.name);
  return out;
}

// Member names in each spelling the archivers write, the tables left out, the bytes of each
// regular member and none of a thin one's.
TEST(ReadArchive, MembersInEveryNameForm) {
  // "/0" points at offset 0 of the "//" table, and "#1/6" takes "bsd.ox" from the front of its
  // data, leaving "data".
  const std::string regular = "!<arch>\n" + member("/", "symbols") +
                              member("//", "a_member_name_longer_than_sixteen.o/\n") +
                              member("short.o/", "abc") + member("/0", "long") +
                              member("#1/6", "bsd.oxdata") + member("plain.o", "p") +
                              member("__.SYMDEF", "table");
  const auto a = read_archive(regular);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->form, Form::Regular);
  EXPECT_EQ(names(*a), (std::vector<std::string>{"short.o", "a_member_name_longer_than_sixteen.o",
                                                 "bsd.ox", "plain.o"}));
  EXPECT_EQ(a->members[0].data, "abc");
  EXPECT_EQ(a->members[2].data, "data");

  // These headers state sizes of 100 and 7 with no bytes following, as a thin archive holds none.
  const std::string thin = "!<thin>\n" + member("//", "dir/long_member_name.o/\n") +
                           header("/0", 100) + header("m.o/", 7);
  const auto t = read_archive(thin);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->form, Form::Thin);
  EXPECT_EQ(names(*t), (std::vector<std::string>{"dir/long_member_name.o", "m.o"}));
  EXPECT_TRUE(t->members[0].data.empty());

  // In order: a wrong magic, a header cut after 54 bytes, a long name without a table, a name
  // length of 9 over 5 bytes, and a thin name lacking its slash.
  for (const std::string& bad :
       {std::string("not an archive"), "!<arch>\n" + member("x.o/", "abc").substr(0, 62),
        "!<arch>\n" + member("/5", "x"), "!<arch>\n" + member("#1/9", "short"),
        "!<thin>\n" + header("plain", 3)})
    EXPECT_FALSE(read_archive(bad)) << bad;
}

} // namespace
} // namespace kestrum_compiler::ar_members
