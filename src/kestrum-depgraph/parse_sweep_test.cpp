// Every short command line over a vocabulary of options that take operands, at every position
// including the end: the walks must stay inside the argument list (checked by the sanitizers)
// and give the same record each time.
#include <gtest/gtest.h>

#include "kestrum-depgraph/args.hpp"
#include "kestrum-depgraph/msvc_args.hpp"
#include "kestrum-depgraph/rustc_args.hpp"

namespace kestrum_depgraph {
namespace {

const std::vector<std::string> kVocabulary = {
    "-I",         "-D",    "-U",       "-o",       "-x",    "-std", "-include", "-MF",
    "-MT",        "-MQ",   "-iquote",  "-isystem", "/I",    "/D",   "/U",       "/Fo",
    "/FI",        "--cfg", "--extern", "-C",       "-L",    "-A",   "-Z",       "--emit=a,b=c",
    "--extern=x", "a.c",   "b.rs",     "",         "-DX=1", "-UX",  "-",        "/",
};

void parse_all(const std::vector<std::string>& argv) {
  EXPECT_EQ(args::parse_gnu_args(argv, "/w"), args::parse_gnu_args(argv, "/w"));
  EXPECT_EQ(msvc_args::parse_msvc_args(argv, "/w"), msvc_args::parse_msvc_args(argv, "/w"));
  EXPECT_TRUE(rustc_args::parse_rustc_args(argv, "/w") == rustc_args::parse_rustc_args(argv, "/w"));
}

TEST(ParseSweep, EveryCommandLineOfUpToThreeArguments) {
  parse_all({});
  for (const auto& a : kVocabulary) {
    parse_all({a});
    for (const auto& b : kVocabulary) {
      parse_all({a, b});
      for (const auto& c : kVocabulary) parse_all({a, b, c});
    }
  }
}

} // namespace
} // namespace kestrum_depgraph
