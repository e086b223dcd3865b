// A header that comes into a place where it shadows the one a unit reads (an earlier -I or
// -iquote directory, the includer's directory, the working directory) or where a header probe
// looks, and the compile sent at once: the watcher's event is still on its way when the request
// is decided, and the answer must not be the old object. Each path that can answer a repeated
// unit is driven to answer it first (the first fast path, the second, the full check), then the
// header is created, moved into place or linked there and the compile sent in the same breath;
// the count of stale objects must be 0. Real gcc, the daemon over its socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "test_daemon.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;
using namespace std::chrono_literals;

// Which decision a repeated unit is answered by before the header comes.
enum class Path { First, Second, Full };

const char* name_of(Path p) {
  return p == Path::First    ? "first fast path"
         : p == Path::Second ? "second fast path"
                             : "full check";
}

// How the shadowing header gets to its place.
enum class Way { Written, Moved, Linked };

struct Shape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files; // relative to the case directory
  std::string cwd;                                        // the compile's, below the case directory
  std::vector<std::string> line;                          // without -o
  std::string shadow;                                     // where the header comes, from the cwd
};

// V is 1 in every shape until the shadowing header (which says V 2) comes.
std::vector<Shape> shapes() {
  const std::string use = "int v = V;\n";
  return {
      {"earlier-I",
       {{"late/h.h", "#define V 1\n"}, {"early/keep", ""}, {"s.c", "#include <h.h>\n" + use}},
       "",
       {"-Iearly", "-Ilate", "-c", "s.c"},
       "early/h.h"},
      {"iquote",
       {{"late/h.h", "#define V 1\n"}, {"q/keep", ""}, {"src/s.c", "#include \"h.h\"\n" + use}},
       "",
       {"-iquote", "q", "-Ilate", "-c", "src/s.c"},
       "q/h.h"},
      {"includer",
       {{"late/h.h", "#define V 1\n"},
        {"inca/a.h", "#include \"h.h\"\n"},
        {"s.c", "#include <a.h>\n" + use}},
       "",
       {"-Ilate", "-Iinca", "-c", "s.c"},
       "inca/h.h"},
      {"working-dir",
       {{"inc/h.h", "#define V 1\n"}, {"s.c", "#include \"h.h\"\n" + use}},
       "",
       {"-Iinc", "-c", "s.c"},
       "h.h"},
      {"source-dir",
       {{"inc/h.h", "#define V 1\n"}, {"src/s.c", "#include \"h.h\"\n" + use}},
       "",
       {"-Iinc", "-c", "src/s.c"},
       "src/h.h"},
      {"probe",
       {{"probe/keep", ""},
        {"s.c", "#if __has_include(<p.h>)\n#define V 2\n#else\n#define V 1\n#endif\n" + use}},
       "",
       {"-Iprobe", "-c", "s.c"},
       "probe/p.h"},
  };
}

class ShadowRace : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.start();
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << "session log (tail):\n"
                << tail(read_file(log_), 4000) << "\ndaemon log (tail):\n"
                << tail(daemon_.process().log_text(), 8000);
    daemon_.stop();
  }
  static std::string tail(const std::string& s, std::size_t n) {
    return s.size() <= n ? s : s.substr(s.size() - n);
  }

  ToolOutcome compile(const fs::path& cwd, std::vector<std::string> line, const std::string& out) {
    line.insert(line.end(), {"-o", out});
    return daemon_.run(Via::Compile, "gcc", std::move(line), cwd, env_);
  }
  std::string plain(const fs::path& cwd, std::vector<std::string> line, const std::string& out) {
    line.insert(line.end(), {"-o", out});
    EXPECT_EQ(run_plain(cwd, "gcc", line, env_).exit_code, 0);
    return read_file(cwd / out);
  }
  std::size_t log_size() const { return read_file(log_).size(); }
  std::string log_since(std::size_t from) const {
    const std::string all = read_file(log_);
    return from < all.size() ? all.substr(from) : std::string();
  }

  // Repeats the unit (state A) until `path` answers it; whether it did. A request the path
  // declines (an event of the last change still on its way) is answered by a later stage, so
  // this waits for the watcher and asks again.
  bool answered_by(Path path, const fs::path& cwd, const std::vector<std::string>& line,
                   const std::string& first_out, int& serial) {
    for (int tries = 0; tries < 400; ++tries) {
      const std::string out =
          path == Path::Second ? "a" + std::to_string(serial++) + ".o" : first_out;
      const std::size_t before = log_size();
      const ToolOutcome r = compile(cwd, line, out);
      const std::string said = log_since(before);
      if (verdict(r) == "hit") {
        if (path == Path::First && said.empty()) return true;
        if (path == Path::Second && said.find("[HIT_FAST]") != std::string::npos) return true;
        if (path == Path::Full && said.find("[HIT] ") != std::string::npos) return true;
      }
      daemon_.settle();
    }
    return false;
  }

  TempHome home_;
  fs::path work_ = home_.root() / "w";
  fs::path log_ = home_.root() / "session.log";
  TestDaemon daemon_{home_, work_, log_};
  EnvPairs env_{{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"}, {"LC_ALL", "C"}};
};

TEST_F(ShadowRace, AHeaderThatComesJustBeforeTheRequestIsNeverAnsweredWithTheOldObject) {
  const std::vector<Shape> all = shapes();
  constexpr int kTries = 200;
  const Way ways[] = {Way::Written, Way::Moved, Way::Linked};
  for (Path path : {Path::First, Path::Second, Path::Full}) {
    SCOPED_TRACE(name_of(path));
    struct Ready {
      const Shape* shape;
      fs::path dir, cwd;
      std::string a, b; // plain objects without and with the shadowing header
    };
    std::vector<Ready> cases;
    for (const Shape& s : all) {
      const fs::path dir = work_ / (s.name + "-" + std::to_string(static_cast<int>(path)));
      for (const auto& [rel, text] : s.files) write_file(dir / rel, text);
      write_file(dir / "store" / "b.h", "#define V 2\n");
      const fs::path cwd = dir / s.cwd;
      // A second name for the source keeps both fast paths from vouching for it (a write through
      // another name is told in that name's directory only): only the full check answers.
      if (path == Path::Full) fs::create_hard_link(cwd / s.line.back(), dir / "other-name.c");
      Ready r{&s, dir, cwd, plain(cwd, s.line, "plain-a.o"), ""};
      write_file(cwd / s.shadow, "#define V 2\n");
      r.b = plain(cwd, s.line, "plain-b.o");
      fs::remove(cwd / s.shadow);
      ASSERT_NE(r.a, r.b) << s.name << ": no pair";
      cases.push_back(std::move(r));
    }
    int stale = 0, failed = 0, serial = 0;
    for (int i = 0; i < kTries; ++i) {
      const Ready& c = cases[static_cast<std::size_t>(i) % cases.size()];
      const Way way = ways[(static_cast<std::size_t>(i) / cases.size()) % 3];
      SCOPED_TRACE(c.shape->name + " try " + std::to_string(i));
      ASSERT_TRUE(answered_by(path, c.cwd, c.shape->line, "s.o", serial))
          << "the " << name_of(path) << " never answered";
      const fs::path place = c.cwd / c.shape->shadow;
      const std::string out = path == Path::Second ? "b" + std::to_string(i) + ".o" : "s.o";
      // The header comes, and the compile is sent at once.
      if (way == Way::Written) {
        write_file(place, "#define V 2\n");
      } else if (way == Way::Moved) {
        write_file(c.dir / "store" / "moving.h", "#define V 2\n");
        fs::rename(c.dir / "store" / "moving.h", place);
      } else {
        fs::create_symlink(c.dir / "store" / "b.h", place);
      }
      const ToolOutcome r = compile(c.cwd, c.shape->line, out);
      if (verdict(r) != "hit" && verdict(r) != "miss") {
        ++failed;
        ADD_FAILURE() << verdict(r);
      } else if (read_file(c.cwd / out) != c.b) {
        ++stale;
      }
      fs::remove(place);
    }
    EXPECT_EQ(stale, 0) << "stale objects of " << kTries << " on the " << name_of(path);
    EXPECT_EQ(failed, 0);
  }
}

} // namespace
} // namespace e2e
