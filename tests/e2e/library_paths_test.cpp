// The library file a link took: a link that prints or writes the paths it read (a warning, a
// trace, a map, a dependency file) names the directory its "-l" library was found in, so an
// equal copy appearing in a directory searched before makes another result. Each row is a real
// pair: the plain link before and after the change prints or writes other paths, and through the
// daemon each state must come back as the plain link gave it. Control rows add what the search does
// not take and must keep hitting.
#include "link_fixture.hpp"

namespace e2e {
namespace {

struct PathRow {
  std::string name;
  std::string tool; // "gcc", "clang", "ld.lld"
  std::vector<std::string> line;
  std::vector<std::string> listings; // files the link writes beside "app"
  std::string change;
  enum class Kind { Pair, Control } kind = Kind::Pair;
  std::string member = "f.o"; // what "d2/libf.a" holds
  std::string setup = {};     // more set-up, before the first link
  Env env = {};               // "{dir}" in a value stands for the row's directory
};

class LibraryPaths : public Linking {
protected:
  // What a link gave: its output (by a hash, to keep failures readable), its listings, its
  // standard output and error.
  std::string outcome(const PathRow& row, const fs::path& dir, const std::string& out,
                      const std::string& err) {
    std::string all = "app " + std::to_string(std::hash<std::string>{}(read_all(dir / "app"))) +
                      "\n--\n" + out + "\n--\n" + err;
    for (const std::string& listing : row.listings) all += "\n--\n" + read_all(dir / listing);
    return all;
  }
  static Env env_of(const PathRow& row, const fs::path& dir) {
    Env env = row.env;
    for (auto& [name, value] : env)
      for (auto at = value.find("{dir}"); at != std::string::npos; at = value.find("{dir}"))
        value.replace(at, 5, dir.native());
    return env;
  }
  std::string plain(const PathRow& row, const fs::path& dir) {
    std::string command;
    for (const auto& [name, value] : env_of(row, dir)) command += name + "='" + value + "' ";
    command += row.tool;
    for (const std::string& a : row.line) command += " '" + a + "'";
    EXPECT_EQ(sh(command + " >plain.out 2>plain.err", dir), 0) << command;
    return outcome(row, dir, read_all(dir / "plain.out"), read_all(dir / "plain.err"));
  }
  std::pair<std::string, std::string> through_daemon(const PathRow& row, const fs::path& dir) {
    const Linked r = link(row.tool, row.line, env_of(row, dir), dir);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return {r.cached ? "hit" : "miss", outcome(row, dir, r.stdout_text, r.stderr_text)};
  }
  void run(const PathRow& row) {
    SCOPED_TRACE(row.name);
    const fs::path dir = work_ / row.name;
    fs::create_directories(dir);
    ASSERT_EQ(sh("mkdir -p d2 && cp ../main.o . && cp ../" + row.member +
                     " f.o && "
                     "ar rcs d2/libf.a f.o",
                 dir),
              0);
    if (!row.setup.empty()) {
      ASSERT_EQ(sh(row.setup, dir), 0) << row.setup;
    }
    const std::string a = plain(row, dir);
    EXPECT_EQ(through_daemon(row, dir).first, "miss");
    EXPECT_EQ(through_daemon(row, dir), std::pair(std::string("hit"), a));
    ASSERT_EQ(sh(row.change, dir), 0) << row.change;
    const std::string b = plain(row, dir);
    if (row.kind == PathRow::Kind::Control) {
      ASSERT_EQ(a, b) << "the change is seen";
      EXPECT_EQ(through_daemon(row, dir), std::pair(std::string("hit"), a));
      return;
    }
    ASSERT_NE(a, b) << "no pair";
    EXPECT_EQ(through_daemon(row, dir), std::pair(std::string("miss"), b));
    EXPECT_EQ(through_daemon(row, dir).first, "hit");
  }
};

TEST_F(LibraryPaths, TheDirectoryALibraryWasFoundInIsWhatTheLinkRead) {
  using Kind = PathRow::Kind;
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  object("f", "int f(void) { return 3; }\n");
  // The linker warns of a member that calls tmpnam, naming the archive it took it from.
  object("tmp", "#include <stdio.h>\n"
                "int f(void) { char b[L_tmpnam]; return tmpnam(b) != 0; }\n");
  const std::string copy_ahead = "mkdir -p d1 && cp d2/libf.a d1/";
  const std::vector<std::string> gcc = {"-o", "app", "main.o", "-Ld1", "-Ld2", "-lf"};
  const auto with = [](std::vector<std::string> line, std::initializer_list<std::string> more) {
    line.insert(line.end(), more);
    return line;
  };
  const std::vector<std::string> lld = {"-o", "app", "-e", "main", "main.o", "-Ld1", "-Ld2", "-lf"};
  const PathRow rows[] = {
      {"trace", "gcc", with(gcc, {"-Wl,--trace"}), {}, copy_ahead},
      {"map", "gcc", with(gcc, {"-Wl,-Map=app.map"}), {"app.map"}, copy_ahead},
      {"depfile", "gcc", with(gcc, {"-Wl,--dependency-file=app.d"}), {"app.d"}, copy_ahead},
      {"lld-trace", "clang", with(gcc, {"-fuse-ld=lld", "-Wl,--trace"}), {}, copy_ahead},
      {"lld-map", "ld.lld", with(lld, {"-Map", "app.map"}), {"app.map"}, copy_ahead},
      {"lld-direct-trace", "ld.lld", with(lld, {"--trace"}), {}, copy_ahead},
      // No listing: the warning names the library's file.
      {"warning", "gcc", gcc, {}, copy_ahead, Kind::Pair, "tmp.o"},
      // A directory that holds no such library, one searched after the library's, another
      // name in a directory searched first.
      {"unused-dir",
       "gcc",
       with(gcc, {"-Ld0", "-Wl,--trace"}),
       {},
       "mkdir -p d0 && cp d2/libf.a d0/",
       Kind::Control},
      {"empty-dir-ahead",
       "gcc",
       with(gcc, {"-Wl,--trace"}),
       {},
       "mkdir -p d1 && cp d2/libf.a d1/libg.a",
       Kind::Control},
      {"unused-dir-ahead",
       "gcc",
       with({"-Ld0"}, {"-o", "app", "main.o", "-Ld2", "-lf", "-Wl,--trace"}),
       {},
       "mkdir -p d0 && touch d0/libf.txt",
       Kind::Control},
  };
  for (const PathRow& row : rows) run(row);
}

// A library directory that is no directory yet: gcc hands its linker only the LIBRARY_PATH
// entries that are directories, and the linker opens "new/../d1" through new/. Made later, each
// holds the library the link takes.
TEST_F(LibraryPaths, ADirectoryMadeLaterIsSearched) {
  using Kind = PathRow::Kind;
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  object("f", "int f(void) { return 3; }\n");
  object("g", "int f(void) { return 5; }\n");
  const Env library_path = {{"LIBRARY_PATH", "{dir}/new:{dir}/d2"}};
  const std::string make_new = "mkdir -p new && cp ../g.o . && ar rcs new/libf.a g.o";
  const std::string make_d1 = "mkdir -p d1 && cp ../g.o . && ar rcs d1/libf.a g.o";
  const std::vector<std::string> gcc = {"-o", "app", "main.o", "-lf"};
  const std::vector<std::string> dotdot = {"-o", "app", "main.o", "-Lnew/../d1", "-Ld2", "-lf"};
  const std::vector<std::string> lld = {"-o",     "app",         "-e",   "main",
                                        "main.o", "-Lnew/../d1", "-Ld2", "-lf"};
  std::vector<std::string> gcc_lld = gcc;
  gcc_lld.push_back("-fuse-ld=lld");
  std::vector<std::string> dotdot_lld = dotdot;
  dotdot_lld.push_back("-fuse-ld=lld");
  const PathRow rows[] = {
      {"library-path", "gcc", gcc, {}, make_new, Kind::Pair, "f.o", "", library_path},
      {"library-path-lld", "gcc", gcc_lld, {}, make_new, Kind::Pair, "f.o", "", library_path},
      {"dotdot", "gcc", dotdot, {}, "mkdir new", Kind::Pair, "f.o", make_d1},
      {"dotdot-lld", "gcc", dotdot_lld, {}, "mkdir new", Kind::Pair, "f.o", make_d1},
      {"dotdot-ld.lld", "ld.lld", lld, {}, "mkdir new", Kind::Pair, "f.o", make_d1},
      // The directory made later holds no such library: the link is the same.
      {"library-path-other-name",
       "gcc",
       gcc,
       {},
       "mkdir -p new && cp ../g.o . && ar rcs new/libg.a g.o",
       Kind::Control,
       "f.o",
       "",
       library_path},
      {"dotdot-made-empty",
       "gcc",
       {"-o", "app", "main.o", "-Lnew/../d0", "-Ld2", "-lf"},
       {},
       "mkdir new d0",
       Kind::Control},
  };
  for (const PathRow& row : rows) run(row);
}

} // namespace
} // namespace e2e
