// The compile journal through its real thread: line form, redaction, rotation, session files
// and file modes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum-daemon/server/compile_journal.hpp"
#include "platform/log.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kestrum_testing::read_file;

// Waits until `p` holds `lines` line feeds (the journal thread works on its own time).
bool wait_for_lines(const fs::path& p, std::size_t lines) {
  // The long limit matters only for a failing test; a passing one returns at the first poll that
  // finds enough lines.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = read_file(p);
    // More lines than asked for also pass, so an exact count has to come from comparing the
    // content afterwards.
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether `text` has the shape `shape`, where 'd' stands for any digit.
bool has_shape(std::string_view text, std::string_view shape) {
  // Equal lengths are needed before the loop, which indexes both texts with the same position.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A literal 'd' cannot be asked for in a shape. The cast is needed because isdigit is
    // undefined for negative char values.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Waits until `p` holds `needle`.
bool wait_for_text(const fs::path& p, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looks for content instead of counting lines, which suits a main file that is rotated or
    // replaced and so does not gather lines.
    if (read_file(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a file that cannot be examined gives mode 0, which matches none of the
  // expected modes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> rotated_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    // The dot at the end leaves out the main file, whose name is the same up to there.
    if (name.starts_with("compile_journal.jsonl.")) out.push_back(name);
  }
  // Directory order is unspecified. The names end in a timestamp of fixed width, so sorting puts
  // the oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

// Time, arguments, folder and latency are fixed, so building the same entry again and calling
// to_line gives the exact text the thread must have written.
JournalEntry entry(std::string compiler, std::optional<EnvList> env,
                   std::optional<std::string> session, std::string outcome = "hit") {
  return JournalEntry{"2026-01-02T03:04:05.678Z",
                      std::move(outcome),
                      std::move(compiler),
                      {"-c", "a.c"},
                      "/src",
                      std::move(env),
                      0,
                      std::move(session),
                      1500};
}

// Gives each test its own temporary directory and the paths in it. Nothing below the root is made
// here, so a test that needs a file or folder before the journal opens makes it itself.
class JournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Two levels deep, so open has to make the missing parent as well as the log directory.
    logs_ = root_ / "cache" / "logs";
    main_ = logs_ / "compile_journal.jsonl";
  }
  kestrum_testing::TempDir tmp_{"kestrum-journal"};
  fs::path root_, logs_, main_;
};

// Compares the whole file byte for byte, which also fixes the key order, the line feeds and the
// order of the three entries.
TEST_F(JournalTest, WritesTheExactLineFormWithSecretsRedacted) {
  auto journal = CompileJournal::open(logs_);
  ASSERT_TRUE(journal.enabled());
  // This environment is present but empty and must appear as "env":[]; the plain entry logged
  // before it has none and must lack the key.
  JournalEntry error = entry("/usr/bin/cc", EnvList{}, std::nullopt, "error");
  error.exit_code = -1;
  // 2 to the power of 100 does not fit 64 bits, so a latency narrowed on its way to the file would
  // show.
  error.latency_ns = static_cast<JournalLatency>(1) << 100;
  // The compiler holds a quote and a backslash, and NOTE a tab, a line feed, a control character
  // and a non-ASCII letter that must stay unescaped. The names to redact mix upper and lower case
  // and hold the telling word at different places, while PATH keeps its value.
  JournalEntry odd = entry("/bin/c\"c\\",
                           EnvList{{"PATH", "/bin"},
                                   {"GitHub_Token", "ghp_abc"},
                                   {"db_password", "hunter2"},
                                   {"MY_AUTH_HEADER", "x"},
                                   {"AWS_ACCESS_KEY_ID", "AKIA"},
                                   {"NOTE", "tab\there\nnew \x01 é"}},
                           "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b");
  journal.log(entry("/usr/bin/cc", std::nullopt, std::nullopt), std::nullopt);
  journal.log(error, std::nullopt);
  journal.log(odd, std::nullopt);
  ASSERT_TRUE(wait_for_lines(main_, 3));
  const std::string prefix = R"({"ts":"2026-01-02T03:04:05.678Z",)";
  EXPECT_EQ(read_file(main_),
            prefix +
                R"("outcome":"hit","compiler":"/usr/bin/cc","args":["-c","a.c"],)"
                R"("cwd":"/src","exit_code":0,"session_id":null,"latency_ns":1500})"
                "\n" +
                prefix +
                R"("outcome":"error","compiler":"/usr/bin/cc","args":["-c","a.c"],"cwd":"/src",)"
                R"("env":[],"exit_code":-1,"session_id":null,)"
                R"("latency_ns":1267650600228229401496703205376})"
                "\n" +
                prefix +
                R"("outcome":"hit","compiler":"/bin/c\"c\\","args":["-c","a.c"],)"
                R"("cwd":"/src","env":[["PATH","/bin"],["GitHub_Token","<redacted>"],)"
                R"(["db_password","<redacted>"],["MY_AUTH_HEADER","<redacted>"],)"
                R"(["AWS_ACCESS_KEY_ID","<redacted>"],)"
                R"(["NOTE","tab\there\nnew \u0001 é"]],"exit_code":0,)"
                R"("session_id":"0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b","latency_ns":1500})"
                "\n");
  EXPECT_EQ(mode_of(logs_), 0700u);
  EXPECT_EQ(mode_of(main_), 0600u);

  // make reads the real clock, so only the shape of its time can be checked.
  const auto made = JournalEntry::make("cc", {}, "/", std::nullopt, std::nullopt, "miss", 0, 0);
  EXPECT_TRUE(has_shape(made.ts, "dddd-dd-ddTdd:dd:dd.dddZ")) << made.ts;
}

TEST(JournalTimestamp, FormsUtcWithMilliseconds) {
  using namespace std::chrono;
  // The cases are the epoch itself, a time before it that is raised to it, the last millisecond of
  // a leap day, and 999 microseconds that must be cut instead of rounded up.
  struct Case {
    system_clock::time_point when;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - 5s, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{milliseconds(1709251199999)}, "2024-02-29T23:59:59.999Z"},
      {system_clock::time_point{microseconds(951782400000999)}, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_timestamp(c.when), c.text);
}

// The size counts as it was before a write. A file exactly at the threshold still takes the first
// line and grows past it; only the second line finds it too large, moves it away and starts a new
// one.
TEST_F(JournalTest, RotatesOnlyOnceTheFileHasGrownPastTheThreshold) {
  fs::create_directories(logs_);
  {
    std::ofstream(main_).flush();
    fs::resize_file(main_, kJournalRotateBytes); // exactly at the threshold (sparse)
  }
  auto journal = CompileJournal::open(logs_);
  // Serialised here for its length; the sizes below add 1 for the line feed.
  const auto line = entry("cc", std::nullopt, std::nullopt).to_line();
  journal.log(entry("cc", std::nullopt, std::nullopt), std::nullopt);
  // Sizes only: reading 50 MiB on every poll would be slow under the sanitizers.
  auto wait_for_size = [&](std::uintmax_t size) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Rotation can leave the path without a file for a moment. With an error code the call does
      // not throw but returns the largest value, which equals no expected size, and the poll goes
      // on.
      std::error_code ec;
      if (fs::file_size(main_, ec) == size) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  // The first line must be in the file before the check that nothing was rotated, or that check
  // would prove nothing.
  ASSERT_TRUE(wait_for_size(kJournalRotateBytes + line.size() + 1));
  EXPECT_TRUE(rotated_in(logs_).empty());
  const auto second = entry("second", std::nullopt, std::nullopt).to_line();
  journal.log(entry("second", std::nullopt, std::nullopt), std::nullopt);
  ASSERT_TRUE(wait_for_size(second.size() + 1));
  EXPECT_EQ(read_file(main_), second + "\n");
  const auto rotated = rotated_in(logs_);
  ASSERT_EQ(rotated.size(), 1u);
  // The time in the file name has hyphens where the journal's own timestamps have colons.
  EXPECT_EQ(rotated[0].find(':'), std::string::npos) << rotated[0];
  EXPECT_TRUE(has_shape(rotated[0], "compile_journal.jsonl.dddd-dd-ddTdd-dd-dd.dddZ"))
      << rotated[0];
  // The old file moves as a whole, with the line that took it past the threshold.
  EXPECT_EQ(fs::file_size(logs_ / rotated[0]), kJournalRotateBytes + line.size() + 1);
  EXPECT_EQ(mode_of(logs_ / rotated[0]), 0600u);
}

// Any line is longer than 10 bytes, so each one after the first causes a rotation. Six lines make
// five rotated files, cc1 to cc5; the three newest, cc3 to cc5, stay, and cc6 is in the main file.
TEST_F(JournalTest, KeepsTheThreeNewestRotatedFiles) {
  auto journal = CompileJournal::open(logs_, /*rotate_bytes=*/10);
  for (int i = 1; i <= 6; ++i) {
    journal.log(entry("cc" + std::to_string(i), std::nullopt, std::nullopt), std::nullopt);
    // Waiting for each line, and then for the clock to move on, keeps two rotations from sharing a
    // name.
    ASSERT_TRUE(wait_for_text(main_, "\"cc" + std::to_string(i) + "\""));
    std::this_thread::sleep_for(3ms); // distinct millisecond names
  }
  const auto rotated = rotated_in(logs_);
  ASSERT_EQ(rotated.size(), 3u);
  // The names are sorted oldest first, so index 0 must hold cc3 and index 2 cc5.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(read_file(logs_ / rotated[i]).find("\"cc" + std::to_string(i + 3) + "\""),
              std::string::npos)
        << rotated[i];
}

// Two sessions share one file, and a third names a file in a folder that does not exist. The main
// file must get all four lines either way.
TEST_F(JournalTest, SessionJournalsOpenCloseAndFallBack) {
  auto journal = CompileJournal::open(logs_);
  const fs::path shared = root_ / "session.jsonl";
  const fs::path missing = root_ / "no-such-dir" / "s.jsonl";
  journal.log(entry("a", std::nullopt, "s1"), shared.string());
  journal.log(entry("b", std::nullopt, "s2"), shared.string());
  journal.close_session(shared.string()); // the first SessionEnd closes the shared file
  journal.log(entry("c", std::nullopt, "s2"), shared.string()); // reopened
  // This session file cannot be opened, so the line must be found in the main file alone, and the
  // folder must not be made for it.
  journal.log(entry("d", std::nullopt, "s3"), missing.string());
  ASSERT_TRUE(wait_for_lines(main_, 4));
  // Waited for separately, because a line in the main file does not show that its session copy is
  // written too.
  ASSERT_TRUE(wait_for_lines(shared, 3));
  // "a" and "b" must still stand before "c": opening the file again after the close appends and
  // does not truncate.
  EXPECT_EQ(read_file(shared), entry("a", std::nullopt, "s1").to_line() + "\n" +
                                   entry("b", std::nullopt, "s2").to_line() + "\n" +
                                   entry("c", std::nullopt, "s2").to_line() + "\n");
  EXPECT_EQ(mode_of(shared), 0600u);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_NE(read_file(main_).find("\"d\""), std::string::npos);
}

// A cache folder removed under the running daemon, or a journal file moved away: the next line
// starts a new private file at the journal's path, not one that nobody can read any more.
TEST_F(JournalTest, AFileRemovedOrMovedAwayIsMadeAgainAtItsPath) {
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the folder removed", [&] { fs::remove_all(root_ / "cache"); }},
      {"the file moved away", [&] { fs::rename(main_, logs_ / "old.jsonl"); }},
  };
  // Each round opens its own journal and ends by removing the cache folder, so the second case
  // does not start with the first one's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto journal = CompileJournal::open(logs_);
    journal.log(entry("before", std::nullopt, std::nullopt), std::nullopt);
    // The first line must be on disk before the change; otherwise the thread could write it to the
    // new file and the exact comparison below would fail.
    ASSERT_TRUE(wait_for_text(main_, "\"before\""));
    c.change();
    journal.log(entry("after", std::nullopt, std::nullopt), std::nullopt);
    ASSERT_TRUE(wait_for_text(main_, "\"after\""));
    // The new file holds one line: "after" is not lost, and "before" stays with the file that went
    // away.
    EXPECT_EQ(read_file(main_), entry("after", std::nullopt, std::nullopt).to_line() + "\n");
    EXPECT_EQ(mode_of(main_), 0600u);
    // When the whole folder is gone, the directory has to be made again as well, with its private
    // mode.
    EXPECT_EQ(mode_of(logs_), 0700u);
    fs::remove_all(root_ / "cache");
  }
}

TEST_F(JournalTest, AJournalThatCannotStartIsDisabledWithAWarning) {
  std::vector<std::string> lines;
  std::mutex mu;
  platform::log::set_filter(*platform::log::Filter::parse("info"));
  // Colour codes would break the comparison with the end of the line.
  platform::log::set_colour(platform::log::Colour::Off);
  // The writer refers to the test's local variables and may be called from another thread, hence
  // the lock.
  platform::log::set_writer([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // The parent of the log directory is a plain file, so no directory can be made under it.
  std::ofstream(root_ / "file") << "x";
  auto journal = CompileJournal::open(root_ / "file" / "logs");
  // Taken out before the assertions, since a failing ASSERT leaves the function and would leave a
  // writer that refers to destroyed variables.
  platform::log::set_writer({});
  EXPECT_FALSE(journal.enabled());
  journal.log(entry("cc", std::nullopt, std::nullopt), std::nullopt); // does nothing
  ASSERT_EQ(lines.size(), 1u);
  // Only the end is compared, so whatever the logger puts before the target name does not matter.
  EXPECT_TRUE(lines[0].ends_with("compile_journal: compile journal init failed: "
                                 "Not a directory (os error 20) — running without journal"))
      << lines[0];
}

} // namespace
} // namespace kestrum_daemon::server
