#include "kestrum-compiler/rustc_emit.hpp"

#include <gtest/gtest.h>

namespace kestrum_compiler::rustc_emit {
namespace {

// Where each kind's file goes, as rustc 1.95 was seen to write them (the end-to-end tests compare
// real runs): the crate's name for the libraries and metadata, the file stem for the others, the
// "-o" file for the one kind left without a path, its stem for several.
TEST(EmittedFiles, EveryKindInEveryPlacement) {
  struct Case {
    const char* what;
    RustcNaming naming;
    std::vector<std::pair<std::string, std::string>> files; // kind, path
  };
  const auto emits = [](std::string_view value) {
    std::vector<EmitRequest> out;
    add_emit_value(value, out);
    return out;
  };
  const Case cases[] = {
      {"no emit: the library in the working directory",
       {"my_lib", "my-lib", "", std::nullopt, std::nullopt, {"lib"}, {}},
       {{"link", "libmy_lib.rlib"}}},
      {"every kind in the output directory, with the extra part",
       {"my_lib",
        "my-lib",
        "-x",
        std::nullopt,
        "out",
        {"rlib", "staticlib", "lib"},
        emits("link,metadata,dep-info,asm,llvm-ir,llvm-bc,mir,obj")},
       {{"link", "out/libmy_lib-x.rlib"},
        {"link", "out/libmy_lib-x.a"},
        {"metadata", "out/libmy_lib-x.rmeta"},
        {"dep-info", "out/my-lib-x.d"},
        {"asm", "out/my-lib-x.s"},
        {"llvm-ir", "out/my-lib-x.ll"},
        {"llvm-bc", "out/my-lib-x.bc"},
        {"mir", "out/my-lib-x.mir"},
        {"obj", "out/my-lib-x.o"}}},
      {"paths of their own, a later one for a kind winning",
       {"a",
        "a",
        "",
        std::nullopt,
        "out",
        {"rlib"},
        emits("link=l/x.rlib,asm=/abs/a.s,dep-info,asm=s/b.s")},
       {{"link", "l/x.rlib"}, {"asm", "s/b.s"}, {"dep-info", "out/a.d"}}},
      {"-o for the one kind without a path, --out-dir ignored",
       {"a", "a", "-x", "o/y.d", "out", {"rlib"}, emits("link=l/x.rlib,dep-info")},
       {{"link", "l/x.rlib"}, {"dep-info", "o/y.d"}}},
      {"-o with several kinds: its stem in its directory",
       {"a", "a", "-x", "o/z.rlib", std::nullopt, {"rlib"}, emits("link,metadata,dep-info,mir")},
       {{"link", "o/liba-x.rlib"},
        {"metadata", "o/libz.rmeta"},
        {"dep-info", "o/z.d"},
        {"mir", "o/z.mir"}}},
      {"a kind rustc does not know names nothing",
       {"a", "a", "", std::nullopt, std::nullopt, {"rlib"}, emits("link,nonsense")},
       {{"link", "liba.rlib"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const EmittedFile& f : emitted_files(c.naming)) got.emplace_back(f.kind, f.path);
    EXPECT_EQ(got, c.files) << c.what;
  }
}

} // namespace
} // namespace kestrum_compiler::rustc_emit
