// Files written just before the request are no files that changed while the tool ran: a build
// tool writes a response file right before it runs the line, a build step writes a header and
// compiles at once, a cargo build script writes the file of OUT_DIR a crate includes before
// rustc starts. Each such compile is kept, and the next identical request hits; a file that
// really changes while the compiler runs still keeps the compile from being stored. Real gcc and
// rustc, the daemon over its socket.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "bounded_run.hpp"
#include "rustc_fixture.hpp"
#include "test_daemon.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

class WrittenBefore : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.start();
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << "session log:\n"
                << read_file(log_) << "daemon log:\n"
                << daemon_.process().log_text();
    daemon_.stop();
  }
  ToolOutcome compile(const std::string& compiler, std::vector<std::string> line) {
    return daemon_.run(Via::Compile, compiler, std::move(line), work_, env_);
  }
  std::string plain(const std::vector<std::string>& line) {
    EXPECT_EQ(run_plain(work_, "gcc", line, env_).exit_code, 0);
    return read_file(work_ / line.back());
  }
  // Waits until the daemon says it watches `dir` (the miss that read a file there asks for it).
  void wait_watched(const fs::path& dir) {
    const std::string line = "watching directory: " + fs::canonical(dir).native();
    ASSERT_TRUE(daemon_.process().wait_for_line(line, std::chrono::seconds(120)))
        << "never watched: " << dir;
  }

  TempHome home_;
  fs::path work_ = home_.root() / "w";
  fs::path log_ = home_.root() / "session.log";
  TestDaemon daemon_{home_, work_, log_};
  EnvPairs env_{{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"}, {"LC_ALL", "C"}};
};

// Each round writes what the case writes and sends the compile at once: a miss whose object is
// the plain compile's, kept, so that the same request sent again hits.
TEST_F(WrittenBefore, AFileWrittenRightBeforeTheCompileIsKept) {
  struct Case {
    std::string name;
    // Writes the round's files (the round's number in them) and gives the line, -o last.
    std::function<std::vector<std::string>(int)> write;
  };
  write_file(work_ / "gen" / "seed.h", "#define SEED 1\n");
  write_file(work_ / "gen" / "seed.c", "#include \"seed.h\"\nint seed = SEED;\n");
  const Case cases[] = {
      {"response-file",
       [&](int i) {
         write_file(work_ / "r.c", "int r = " + std::to_string(i) + ";\n");
         // As a build tool writes it before each run: the same words every time.
         write_file(work_ / "r.rsp", "-c r.c -O1\n");
         return std::vector<std::string>{"@r.rsp", "-o", "r.o"};
       }},
      {"header-of-a-known-unit",
       [&](int i) {
         write_file(work_ / "gen" / "v.h", "#define V " + std::to_string(i) + "\n");
         write_file(work_ / "k.c", "#include \"gen/v.h\"\nint k = V;\n");
         return std::vector<std::string>{"-c", "k.c", "-o", "k.o"};
       }},
      {"new-unit-and-header",
       [&](int i) {
         const std::string n = std::to_string(i);
         write_file(work_ / "gen" / ("n" + n + ".h"), "#define N " + n + "\n");
         write_file(work_ / "gen" / ("n" + n + ".c"), "#include \"n" + n + ".h\"\nint n = N;\n");
         return std::vector<std::string>{"-c", "gen/n" + n + ".c", "-o", "n" + n + ".o"};
       }},
  };
  // The folder the new units and headers come into is watched before they come.
  ASSERT_EQ(verdict(compile("gcc", {"-c", "gen/seed.c", "-o", "seed.o"})), "miss");
  wait_watched(work_ / "gen");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string previous;
    for (int i = 1; i <= 12; ++i) {
      SCOPED_TRACE("round " + std::to_string(i));
      const std::vector<std::string> line = c.write(i);
      const ToolOutcome first = compile("gcc", line);
      EXPECT_EQ(verdict(first), "miss");
      const std::string object = read_file(work_ / line.back());
      EXPECT_EQ(verdict(compile("gcc", line)), "hit") << "the compile was not kept";
      EXPECT_EQ(read_file(work_ / line.back()), object);
      std::vector<std::string> plain_line = line;
      plain_line.back() = "plain.o";
      EXPECT_EQ(plain(plain_line), object);
      EXPECT_NE(object, previous) << "no pair";
      previous = object;
    }
  }
}

// A header the compiler read and that is written while it still runs: the object may come from
// the old text, so it is not kept under the new one, whether the daemon knew the unit before or
// not (a gcc behind a script that rewrites the header once the compiler is done).
TEST_F(WrittenBefore, AHeaderWrittenWhileTheCompilerRunsStillKeepsItFromBeingStored) {
  const fs::path script = home_.root() / "gcc-then-write";
  // Only the compile rewrites it: the daemon's questions to the driver (its search list, its
  // assembler) pass no -c.
  write_file(script, "#!/bin/sh\n/usr/bin/gcc \"$@\"; rc=$?\n"
                     "case \" $* \" in *\" -c \"*) [ -e '" +
                         (work_ / "rewrite").native() + "' ] && printf '#define W 9\\n' > '" +
                         (work_ / "w.h").native() +
                         "';; esac\n"
                         "exit $rc\n");
  fs::permissions(script, fs::perms::owner_all);
  write_file(work_ / "u.c", "#include \"w.h\"\nint u = W;\n");
  const std::vector<std::string> line{"-c", "u.c", "-o", "u.o"};
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    write_file(work_ / "w.h", "#define W " + std::to_string(i) + "\n");
    const std::string read_then = plain({"-c", "u.c", "-o", "plain-then.o"});
    write_file(work_ / "rewrite", "");
    EXPECT_EQ(verdict(compile(script.native(), line)), "miss");
    EXPECT_EQ(read_file(work_ / "u.o"), read_then);
    fs::remove(work_ / "rewrite");
    // Kept, the object made from W i would be answered for the header that now says W 9.
    const std::string now = plain({"-c", "u.c", "-o", "plain-now.o"});
    ASSERT_NE(now, read_then) << "no pair";
    const ToolOutcome again = compile(script.native(), line);
    EXPECT_EQ(read_file(work_ / "u.o"), now) << verdict(again);
  }
}

// Once a unit's headers have been seen by a few misses, the next miss takes the watcher's word for
// the ones nobody touched: a header rewritten right before a miss (the same size, its times put
// back, so that its stat data tells nothing) is read again all the same, and the object kept is
// the plain compile's.
TEST_F(WrittenBefore, AHeaderRewrittenRightBeforeAMissIsReadAgain) {
  const fs::path inc = work_ / "inc";
  for (const char* h : {"a.h", "b.h", "c.h"})
    write_file(inc / h, std::string("int ") + h[0] + "_v(void);\n");
  write_file(inc / "w.h", "#define W 10\n");
  write_file(work_ / "u.c", "#include \"a.h\"\n#include \"b.h\"\n#include \"c.h\"\n"
                            "#include \"w.h\"\nint u = W + DEF;\n");
  const auto line = [](int def) {
    return std::vector<std::string>{"-O1", "-Iinc", "-DDEF=" + std::to_string(def), "-c", "u.c",
                                    "-o",  "u.o"};
  };
  // The first misses read the headers; the watcher vouches for them from the third on.
  for (int def = 0; def < 3; ++def) ASSERT_EQ(verdict(compile("gcc", line(def))), "miss");
  wait_watched(inc);
  // Other bytes of the same size, the modification time put back.
  const auto rewrite = [&](int w) {
    struct stat before {};
    ASSERT_EQ(::stat((inc / "w.h").c_str(), &before), 0);
    write_file(inc / "w.h", "#define W " + std::to_string(w) + "\n");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (inc / "w.h").c_str(), times, 0), 0);
  };
  const auto plain_of = [&](int def) {
    std::vector<std::string> plain_line = line(def);
    plain_line.back() = "plain.o";
    return plain(plain_line);
  };
  // The plain objects first, so that nothing stands between a rewrite and the request below.
  constexpr int kRounds = 15;
  std::vector<std::string> plain_a, plain_b;
  for (int i = 1; i <= kRounds; ++i) {
    rewrite(10 + i);
    plain_a.push_back(plain_of(100 + i));
    rewrite(50 + i);
    plain_b.push_back(plain_of(100 + i));
    ASSERT_NE(plain_a.back(), plain_b.back()) << "no pair";
  }
  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const int def = 100 + i;
    // A: kept, so that the same line hits while the header says 1i.
    rewrite(10 + i);
    EXPECT_EQ(verdict(compile("gcc", line(def))), "miss");
    EXPECT_EQ(read_file(work_ / "u.o"), plain_a[i - 1]);
    EXPECT_EQ(verdict(compile("gcc", line(def))), "hit");
    // B: the header rewritten and the line sent at once; A's object would be a false hit.
    rewrite(50 + i);
    EXPECT_EQ(verdict(compile("gcc", line(def))), "miss");
    EXPECT_EQ(read_file(work_ / "u.o"), plain_b[i - 1]);
  }
}

// Changes that reach no watch: a write through a hard link made after the daemon last looked at
// the header, in a folder nobody watches, and a write through a shared mapping of it (no event at
// all). A miss looks at its inputs again after its run, so what it keeps is the plain compile's,
// and the line sent again once the header is back to its old bytes gives the plain object of those.
TEST_F(WrittenBefore, AChangeNoWatchReportsIsSeenByTheNextMiss) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& header, char digit)> write; // the digit after "return "
  };
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Mapping {
    int fd = -1;
    char* bytes = nullptr;
    std::size_t size = 0;
    ~Mapping() {
      if (bytes) ::munmap(bytes, size);
      if (fd >= 0) ::close(fd);
    }
  };
  std::optional<Mapping> mapping;
  const Case cases[] = {
      {"through a hard link made since",
       [&](const fs::path& header, char digit) {
         const fs::path other = elsewhere / "other-name.h";
         if (!fs::exists(other)) fs::create_hard_link(header, other);
         write_file(other, std::string("int f(void){return ") + digit + ";}\n");
       }},
      {"through a shared mapping",
       [&](const fs::path& header, char digit) {
         if (!mapping) {
           mapping.emplace();
           mapping->fd = ::open(header.c_str(), O_RDWR);
           ASSERT_GE(mapping->fd, 0);
           mapping->size = fs::file_size(header);
           void* at =
               ::mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0);
           ASSERT_NE(at, MAP_FAILED);
           mapping->bytes = static_cast<char*>(at);
         }
         const std::string_view text(mapping->bytes, mapping->size);
         mapping->bytes[text.find("return ") + 7] = digit;
         ASSERT_EQ(::msync(mapping->bytes, mapping->size, MS_SYNC), 0);
       }},
  };
  const auto line = [](int x) {
    return std::vector<std::string>{"-Iinc", "-DX=" + std::to_string(x), "-c", "a.c", "-o", "a.o"};
  };
  const auto plain_of = [&](int x) {
    std::vector<std::string> plain_line = line(x);
    plain_line.back() = "plain.o";
    return plain(plain_line);
  };
  int first = 0; // each case its own lines
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first += 10;
    const fs::path header = work_ / "inc" / "h.h";
    fs::remove_all(work_ / "inc");
    fs::remove_all(elsewhere / "other-name.h");
    mapping.reset();
    write_file(header, "int f(void){return 1;}\n");
    write_file(work_ / "a.c", "#include \"h.h\"\nint g(void){return f()+X;}\n");
    // The header older than the second it is hashed in (its hash is trusted by its stat data
    // from then on), seen by a few misses, its folder watched, and by a miss after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int x = first; x < first + 3; ++x) ASSERT_EQ(verdict(compile("gcc", line(x))), "miss");
    wait_watched(work_ / "inc");
    ASSERT_EQ(verdict(compile("gcc", line(first + 3))), "miss");
    const int x = first + 7;
    const std::string one = plain_of(x);
    c.write(header, '2');
    const std::string two = plain_of(x);
    ASSERT_NE(one, two) << "no pair";
    EXPECT_EQ(verdict(compile("gcc", line(x))), "miss");
    EXPECT_EQ(read_file(work_ / "a.o"), two);
    c.write(header, '1');
    const ToolOutcome back = compile("gcc", line(x));
    EXPECT_EQ(read_file(work_ / "a.o"), one) << verdict(back);
  }
}

// A crate whose build script writes the file its source includes from OUT_DIR just before rustc
// runs: kept, and the next identical request hits.
class WrittenBeforeRustc : public RustcDaemonTest {
protected:
  // A line from its words, split at spaces.
  static std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find(' ', at), text.size());
      out.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // The line of crate b into `out`, built against the a of deps/liba.rmeta, with `extra` words.
  static std::vector<std::string> b_line(std::string_view extra = {},
                                         std::string_view out = "out") {
    std::string text = "--crate-type rlib --crate-name b --edition 2021 "
                       "--emit=link,metadata,dep-info b.rs -L dependency=deps "
                       "--extern a=deps/liba.rmeta --out-dir " +
                       std::string(out);
    if (!extra.empty()) text += " " + std::string(extra);
    return words(text);
  }
};

TEST_F(WrittenBeforeRustc, AnOutDirFileWrittenRightBeforeRustcIsKept) {
  const fs::path dir = work_ / "crate";
  const fs::path out_dir = dir / "target-out";
  fs::create_directories(dir / "out");
  write_file(dir / "lib.rs",
             "pub const S: &str = include_str!(concat!(env!(\"OUT_DIR\"), \"/gen.txt\"));\n");
  ASSERT_EQ(::setenv("OUT_DIR", out_dir.c_str(), 1), 0);
  const std::vector<std::string> line{"--crate-type", "rlib", "--crate-name",         "w",
                                      "--edition",    "2021", "--emit=link,dep-info", "lib.rs",
                                      "--out-dir",    "out"};
  RustcRun previous;
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // The build script runs before every build and writes its file again, the same text.
    write_file(out_dir / "gen.txt", "value " + std::to_string((i + 1) / 2) + "\n");
    const RustcRun first = through_daemon(dir, line);
    const RustcRun again = through_daemon(dir, line);
    EXPECT_EQ(first.exit_code, 0) << first;
    EXPECT_TRUE(again.cached) << "the compile was not kept: " << again;
    EXPECT_TRUE(again.same_as(first)) << again;
    if (i % 2 == 1) {
      EXPECT_FALSE(first.cached) << "the text changed: " << first;
      EXPECT_FALSE(first.same_as(previous)) << "no pair";
    }
    previous = first;
  }
  write_file(out_dir / "gen.txt", "value 9\n");
  const RustcRun by_hand = plain(dir, line);
  const RustcRun served = through_daemon(dir, line);
  EXPECT_FALSE(served.cached);
  EXPECT_TRUE(served.same_as(by_hand)) << served;
  ::unsetenv("OUT_DIR");
}

// A crate the line gives by its path ("--extern a=.../liba.rmeta"), or a crate of that crate's
// crates, put in place by a hit of a moment before (a second name of the daemon's payload, just
// now written): the line is kept, and its next identical request hits. Each round's lines are
// new to the daemon; c uses b alone, built against a, and finds a in deps.
TEST_F(WrittenBeforeRustc, ACrateRestoredRightBeforeItsUserRunsIsKept) {
  const fs::path dir = work_ / "chain";
  write_file(dir / "a.rs", "pub fn v() -> i32 { 7 }\n");
  write_file(dir / "b.rs", "pub fn w() -> i32 { a::v() + 1 }\n");
  write_file(dir / "c.rs", "pub fn x() -> i32 { b::w() * 2 }\n");
  fs::create_directories(dir / "out");
  const std::vector<std::string> a_line =
      words("--crate-type rlib --crate-name a --edition 2021 --emit=link,metadata,dep-info a.rs "
            "--out-dir deps");
  const std::vector<std::string> b_into_deps = b_line({}, "deps");
  const auto kept = [&](const std::vector<std::string>& line) {
    const RustcRun first = through_daemon(dir, line);
    EXPECT_EQ(first.exit_code, 0) << first;
    const RustcRun again = through_daemon(dir, line);
    EXPECT_TRUE(again.cached) << "the compile was not kept: " << again;
    EXPECT_TRUE(again.same_as(first)) << again;
  };
  for (int round = 0; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(dir / "deps");
    fs::create_directories(dir / "deps");
    const RustcRun a = through_daemon(dir, a_line);
    ASSERT_EQ(a.exit_code, 0) << a;
    if (round == 0) {
      kept(b_into_deps);
      continue;
    }
    ASSERT_TRUE(a.cached) << a;
    const std::string metadata = "-C metadata=r" + std::to_string(round);
    kept(b_line(metadata));
    const RustcRun b = through_daemon(dir, b_into_deps);
    ASSERT_TRUE(b.cached) << b;
    // a once more, right before c, which reads it as a crate of b's crates.
    for (const char* f : {"liba.rlib", "liba.rmeta", "a.d"}) fs::remove(dir / "deps" / f);
    ASSERT_TRUE(through_daemon(dir, a_line).cached);
    kept(words("--crate-type rlib --crate-name c --edition 2021 --emit=link,dep-info c.rs "
               "--out-dir out -L dependency=deps --extern b=deps/libb.rmeta " +
               metadata));
  }
}

// A crate rustc read and that is rewritten while rustc still runs (a rustc behind a script that
// puts another build of the crate in place once the compiler is done): the output may come from
// the old crate, so it is not kept under the new one.
TEST_F(WrittenBeforeRustc, ACrateRewrittenWhileRustcRunsStillKeepsItFromBeingStored) {
  const fs::path dir = work_ / "chain";
  const fs::path script = dir / "bin/rustc";
  write_file(script, "#!/bin/sh\nrustc \"$@\"; rc=$?\n"
                     "case \" $* \" in *\" --crate-name b \"*) [ -e '" +
                         (dir / "rewrite").native() + "' ] && cp '" +
                         (dir / "a2/liba.rmeta").native() + "' '" +
                         (dir / "deps/liba.rmeta").native() +
                         "';; esac\n"
                         "exit $rc\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir / "out");
  const auto a_line = [](std::string_view out) {
    return words("--crate-type rlib --crate-name a --edition 2021 --emit=link,metadata a.rs "
                 "--out-dir " +
                 std::string(out));
  };
  // Two builds of a: the one in place when rustc starts, and the one the script puts there.
  write_file(dir / "a.rs", "pub fn v() -> i32 { 9 }\n");
  ASSERT_EQ(plain(dir, a_line("a2")).exit_code, 0);
  write_file(dir / "b.rs", "pub fn w() -> i32 { a::v() + 1 }\n");
  const std::vector<std::string> line = b_line();
  rustc_ = script.native();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(dir / "a.rs", "pub fn v() -> i32 { " + std::to_string(round) + " }\n");
    fs::remove_all(dir / "deps");
    fs::create_directories(dir / "deps");
    ASSERT_EQ(plain(dir, a_line("deps")).exit_code, 0);
    const RustcRun read_then = plain(dir, line);
    ASSERT_EQ(read_then.exit_code, 0) << read_then;
    write_file(dir / "rewrite", "");
    const RustcRun first = through_daemon(dir, line);
    EXPECT_FALSE(first.cached) << first;
    EXPECT_TRUE(first.same_as(read_then)) << first;
    fs::remove(dir / "rewrite");
    // Kept, the library made against round's a would be answered for the a now in place.
    const RustcRun now = plain(dir, line);
    ASSERT_FALSE(now.same_as(read_then)) << "no pair";
    const RustcRun again = through_daemon(dir, line);
    EXPECT_TRUE(again.same_as(now)) << again << "\nplain:\n" << now;
  }
}

} // namespace
} // namespace e2e
