/*
 * Checks parse_env_deps on whole dep-info texts, from make-style rules mixed with variable lines
 * to input that records no variable.
 */
#include "kestrum-depgraph/env_deps.hpp"

#include <gtest/gtest.h>

namespace kestrum_depgraph::env_deps {
namespace {

TEST(ParseEnvDeps, ValuesUnsetVariablesEscapesAndRepeats) {
  const std::string dep_info = "/w/libkx.rlib: src/lib.rs\n"
                               "\n"
                               "src/lib.rs:\n"
                               "\n"
                               "# env-dep:KX_MODE=a\\\\b\\nc\r\n"
                               "# env-dep:KX_NONE\n"
                               "# env-dep:EMPTY=\n"
                               "# env-dep:KX_MODE=last\n"
                               "# env-dep:=nameless\n"
                               "#env-dep:NOT_ONE=x\n"
                               "# env-dep:EQ=a=b";
  // KX_MODE keeps its first position but takes its later value. The nameless line and the one
  // without a space after "#" are dropped, and EQ is read though no newline ends it.
  EXPECT_EQ(parse_env_deps(dep_info),
            (graph::EnvDeps{
                {"KX_MODE", "last"}, {"KX_NONE", std::nullopt}, {"EMPTY", ""}, {"EQ", "a=b"}}));
  // The unknown escape before x keeps its backslash.
  EXPECT_EQ(parse_env_deps("# env-dep:V=a\\\\b\\nc\\rd\\x"),
            (graph::EnvDeps{{"V", "a\\b\nc\rd\\x"}}));
  EXPECT_TRUE(parse_env_deps("a.rlib: a.rs\n").empty());
}

} // namespace
} // namespace kestrum_depgraph::env_deps
