// The daemon's replies over its socket: exact bytes, request kinds, sessions, Clear, bad frames.
#include <gtest/gtest.h>

#include <fstream>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "kestrum-protocol/wire.hpp"
#include "testing/eventually.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_protocol::DaemonStatus;

// Runs each test against its own foreground daemon on a temporary home, so counters and cache
// start empty. Tests talk to it over the socket and also read its log text. Stopping belongs to
// the fixture: a test whose own checks pass still fails if the daemon can no longer answer
// Shutdown or exits with a nonzero code.
class Running : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    // A fatal failure here skips the test body, but TearDown still runs and will report its own
    // failures against the daemon that never listened.
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
  }
  void TearDown() override {
    // Every test leaves a daemon that still serves and stops in order.
    Request shutdown{Request::Shutdown{}};
    // The request has to go out before wait_exit, since nothing else tells the daemon to stop.
    EXPECT_TRUE(exchange(home_.endpoint(), shutdown).is<Response::ShuttingDown>());
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log_text();
  }

  Response ask(const Request& r) { return exchange(home_.endpoint(), r); }
  // Hides the client library's status function inside the tests. A reply of another kind fails the
  // test and yields a default DaemonStatus, so the caller's checks run on without a null
  // dereference.
  DaemonStatus status() {
    Request r{Request::Status{}};
    Response reply = ask(r);
    EXPECT_TRUE(reply.is<Response::Status>()) << kestrum_protocol::diagnostic(reply);
    return reply.is<Response::Status>() ? reply.get_if<Response::Status>()->status : DaemonStatus{};
  }

  // Declared before daemon_, so it is destroyed after it: the home outlives the process object
  // that uses it.
  TempHome home_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(Running, PingIsAnsweredBytewiseAndTwoRequestsInOneWriteInOrder) {
  // Three little-endian 32-bit fields: length 8, protocol version 6, variant 0. The length counts
  // only what follows it, 4 + 4 bytes, so the whole frame is 12 bytes.
  const std::vector<std::uint8_t> ping{8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  RawClient c(home_.endpoint());
  ASSERT_TRUE(c.connected());
  c.write_all(ping);
  EXPECT_EQ(c.read_n(12), ping) << "Pong has Ping's bytes (variant 0)";

  // Both frames leave in one write on the connection already used above. The daemon must therefore
  // keep the bytes left over after decoding Status and answer them as the next request.
  std::vector<std::uint8_t> two = frame(Request{Request::Status{}});
  two.insert(two.end(), ping.begin(), ping.end());
  c.write_all(two);
  const std::vector<std::uint8_t> status_frame = c.read_n(4);
  ASSERT_EQ(status_frame.size(), 4u);
  // Bytes 44, 1, 0, 0 would give 44 + 256 = 300. The top byte is cast before its shift because a
  // byte promotes to signed int, where a value of 128 or more shifted by 24 does not fit.
  const std::uint32_t len = status_frame[0] | status_frame[1] << 8 | status_frame[2] << 16 |
                            static_cast<std::uint32_t>(status_frame[3]) << 24;
  const std::vector<std::uint8_t> rest = c.read_n(len);
  ASSERT_EQ(rest.size(), len);
  // The length is already consumed, so bytes 0 to 3 are the version and byte 4 is the low byte of
  // the variant.
  EXPECT_EQ(rest[4], 2) << "Status reply first";
  EXPECT_EQ(c.read_n(12), ping) << "then Pong";
}

TEST_F(Running, FreshStatus) {
  const DaemonStatus s = status();
  // A literal, so a change of the daemon's version has to be made here too.
  EXPECT_EQ(s.version, "1.2.14");
  EXPECT_EQ(s.artifact_count, 0u);
  EXPECT_EQ(s.cache_size_bytes, 0u);
  EXPECT_EQ(s.metadata_entries, 0u);
  EXPECT_LT(s.uptime_secs, 60u);
  // Counts cannot be negative, so a zero sum means that each of the four is zero.
  EXPECT_EQ(s.cache_hits + s.cache_misses + s.total_compilations + s.time_saved_ms, 0u);
  EXPECT_EQ(s.sessions_total, 0u);
  EXPECT_EQ(s.sessions_active, 0u);
  EXPECT_EQ(s.cache_dir.path(), home_.cache().native());
  EXPECT_EQ(s.dep_graph_version, 1u);
  EXPECT_EQ(s.dep_graph_disk_size, 0u);
}

TEST_F(Running, LookupStoreAndTheToolRequests) {
  Request lookup{Request::Lookup{"abc"}};
  Response miss = ask(lookup);
  ASSERT_TRUE(miss.is<Response::LookupResult>());
  EXPECT_TRUE(std::holds_alternative<kestrum_protocol::LookupOutcome::Miss>(
      miss.get_if<Response::LookupResult>()->outcome.value));

  Request::Store store;
  store.cache_key = "abc";
  // The size matters below: the log must show this buffer as "<1000 bytes>".
  store.artifact.outputs.push_back(
      {"a.o", platform::SharedBytes(std::vector<std::uint8_t>(1000, 7))});
  Response stored = ask(Request{store});
  ASSERT_TRUE(stored.is<Response::StoreResult>());
  EXPECT_TRUE(std::holds_alternative<kestrum_protocol::StoreOutcome::Stored>(
      stored.get_if<Response::StoreResult>()->outcome.value));
  EXPECT_EQ(status().artifact_count, 0u) << "a Store keeps nothing";

  Request::Compile compile;
  // Not a UUID, so the request is refused, yet its environment still has to appear in the request
  // log with names only.
  compile.session_id = "x";
  compile.args = {"-c", "a.c"};
  compile.cwd = kestrum_core::NormalizedPath(home_.root().native());
  compile.env = std::vector<std::pair<std::string, std::string>>{{"GITHUB_TOKEN", "s3cr3t-value"},
                                                                 {"PLAIN", "plain-value"}};
  // Has a valid directory but no compiler, so it gets as far as the failed start. The link request
  // in the table has no directory either and is refused for that first.
  Request::CompileEphemeral ephemeral;
  ephemeral.cwd = compile.cwd;
  const struct {
    Request request;
    std::string text;
  } cases[] = {
      {Request{compile}, "invalid session ID: x"},
      {Request{ephemeral}, "failed to run compiler: No such file or directory (os error 2)"},
      {Request{Request::LinkEphemeral{}}, "working directory must be an absolute path: "},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(ask(c.request)), c.text);

  // The request log shows environment names and buffer lengths, never values or bytes.
  ASSERT_TRUE(daemon_->wait_for_line("received request request=Compile"));
  // One snapshot serves all the checks. The searches for absent values mean something only because
  // the names are found in the same text, which proves that the compile request had been logged.
  const std::string log = daemon_->log_text();
  EXPECT_NE(log.find("env: Some([\"GITHUB_TOKEN\", \"PLAIN\"])"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(log.find("plain-value"), std::string::npos);
  EXPECT_NE(log.find("data: <1000 bytes>"), std::string::npos) << log;
}

TEST_F(Running, SessionsWithTheirErrorsAndCountsAcrossClear) {
  Request::SessionStart start;
  start.client_pid = 42;
  start.working_dir = home_.root().native();
  start.track_stats = true;
  start.journal_path = kestrum_core::NormalizedPath((home_.root() / "j.jsonl").native());
  Response started = ask(Request{start});
  ASSERT_TRUE(started.is<Response::SessionStarted>());
  // A reference into `started`, which must stay alive and unchanged for as long as s1 is used.
  const auto& s1 = *started.get_if<Response::SessionStarted>();
  EXPECT_EQ(s1.journal_path, start.journal_path);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(s1.session_id.size(), 36u);

  Request::SessionStart plain;
  plain.working_dir = home_.root().native();
  Response started2 = ask(Request{plain});
  const std::string id2 = started2.get_if<Response::SessionStarted>()->session_id;
  EXPECT_NE(id2, s1.session_id);
  EXPECT_EQ(started2.get_if<Response::SessionStarted>()->journal_path, std::nullopt);

  // Statistics: present when tracked, the session stays open; an upper-case id is the same.
  std::string upper = s1.session_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Response stats = ask(Request{Request::SessionStats{upper}});
  ASSERT_TRUE(stats.is<Response::SessionStatsResult>()) << kestrum_protocol::diagnostic(stats);
  EXPECT_TRUE(stats.get_if<Response::SessionStatsResult>()->stats.has_value());
  Response untracked = ask(Request{Request::SessionStats{id2}});
  // An untracked session is still a known one: it gets the same kind of reply with empty
  // statistics, not an error.
  EXPECT_FALSE(untracked.get_if<Response::SessionStatsResult>()->stats.has_value());

  EXPECT_EQ(status().sessions_total, 2u);
  EXPECT_EQ(status().sessions_active, 2u);
  Response cleared = ask(Request{Request::Clear{}});
  ASSERT_TRUE(cleared.is<Response::Cleared>());
  EXPECT_EQ(status().sessions_total, 0u) << "Clear resets the counters";
  EXPECT_EQ(status().sessions_active, 2u) << "but ends no session";

  Response ended = ask(Request{Request::SessionEnd{s1.session_id}});
  ASSERT_TRUE(ended.is<Response::SessionEnded>());
  EXPECT_TRUE(ended.get_if<Response::SessionEnded>()->stats.has_value());
  // The first two ids are well formed but already ended, hence "unknown session"; the last two do
  // not parse, hence "invalid session ID".
  const struct {
    Request request;
    std::string text;
  } errors[] = {
      {Request{Request::SessionEnd{s1.session_id}}, "unknown session: " + s1.session_id},
      {Request{Request::SessionStats{s1.session_id}}, "unknown session: " + s1.session_id},
      {Request{Request::SessionEnd{"not-a-uuid"}}, "invalid session ID: not-a-uuid"},
      {Request{Request::SessionStats{""}}, "invalid session ID: "},
  };
  for (const auto& e : errors) EXPECT_EQ(error_text(ask(e.request)), e.text);
  // Two were active and one ended. The refused SessionEnd requests must not lower the count again.
  EXPECT_EQ(status().sessions_active, 1u);
}

TEST_F(Running, ClearFreesThePayloadFilesAndKeepsSubdirectories) {
  const fs::path artifacts = home_.cache() / "artifacts";
  ASSERT_TRUE(fs::is_directory(artifacts)) << "made at start-up";
  // Written straight into the folder with no index record, so Clear reports 0 artifacts removed
  // but 10 + 20 + 30 = 60 bytes freed.
  for (int size : {10, 20, 30})
    std::ofstream(artifacts / ("f" + std::to_string(size)), std::ios::binary)
        << std::string(static_cast<std::size_t>(size), 'x');
  fs::create_directories(artifacts / "sub");
  fs::create_directories(home_.cache() / "depgraph");
  std::ofstream(home_.cache() / "depgraph" / "depgraph.bin") << "snapshot";

  // Counters move first, through a session start.
  Request::SessionStart start;
  start.working_dir = home_.root().native();
  ask(Request{start});
  Response reply = ask(Request{Request::Clear{}});
  ASSERT_TRUE(reply.is<Response::Cleared>());
  const auto& c = *reply.get_if<Response::Cleared>();
  EXPECT_EQ(c.artifacts_removed, 0u);
  // The 8 bytes of depgraph.bin are not in this figure, although Clear deletes that file as well.
  EXPECT_EQ(c.on_disk_bytes_freed, 60u) << "a subdirectory is not freed, so not counted";
  EXPECT_FALSE(fs::exists(artifacts / "f10"));
  EXPECT_FALSE(fs::exists(artifacts / "f30"));
  EXPECT_TRUE(fs::is_directory(artifacts / "sub"));
  EXPECT_FALSE(fs::exists(home_.cache() / "depgraph" / "depgraph.bin"));
  EXPECT_EQ(status().sessions_total, 0u);
  ASSERT_TRUE(daemon_->wait_for_line("cache cleared"));
}

// A fingerprinted tree through the daemon: its root is watched, an edit makes the step run again.
TEST_F(Running, FingerprintsOfATree) {
  // Only the existing parent can be made canonical here, as "proj" is created on the next line.
  const fs::path root = fs::canonical(home_.root()) / "proj";
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "a.c") << "int a;";
  Request::FingerprintCheck check;
  check.cache_file = kestrum_core::NormalizedPath((root / "step.stamp").native());
  check.cache_type = "build";
  check.root = kestrum_core::NormalizedPath(root.native());
  check.extensions = {"c"};
  // Captures `check` by reference. Any other reply becomes its diagnostic text, so a failed
  // comparison shows what the daemon actually sent.
  auto decision = [&] {
    Response r = ask(Request{check});
    const auto* result = r.get_if<Response::FingerprintCheckResult>();
    return result ? result->decision : "not a result: " + kestrum_protocol::diagnostic(r);
  };
  EXPECT_EQ(decision(), "run"); // its root is watched before the answer
  // Reporting success is what turns the next answer into "skip"; the step itself is never run
  // here, only its report is sent.
  Request::FingerprintMarkSuccess marked;
  marked.cache_file = check.cache_file;
  EXPECT_TRUE(ask(Request{marked}).is<Response::FingerprintAck>());
  EXPECT_EQ(decision(), "skip");
  // The temporary stream closes at the end of this statement, so the new text is written before
  // the check. There is no wait in between: the daemon must find the edit without being given time
  // to notice it.
  std::ofstream(root / "src" / "a.c") << "int a = 2;";
  EXPECT_EQ(decision(), "run") << "the edit is found";

  // A copy that differs only in its root, so the error can come from nothing but the relative
  // path.
  Request::FingerprintCheck relative = check;
  relative.root = kestrum_core::NormalizedPath("proj");
  EXPECT_TRUE(ask(Request{relative}).is<Response::Error>());
}

// Frames the daemon refuses: no reply, the connection closes, a warning, and the daemon serves
// the next connection.
TEST_F(Running, BadFramesEndOnlyTheirConnection) {
  // Lowest byte first: 16 MiB + 1 = 16777217 becomes 1, 0, 0, 1.
  auto le32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::uint8_t> ping = frame(Request{Request::Ping{}});
  // Each row breaks one rule of the frame. The oversized one sends just 8 bytes, so the daemon
  // must refuse it on the length alone instead of waiting for the body. The half frame is 6 of
  // Ping's 12 bytes: the length and half of the version.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool half; // the client stops writing inside the frame
  } cases[] = {
      {"other version", cat(le32(8), cat(le32(5), le32(0))), false},
      {"over 16 MiB", cat(le32(16 * 1024 * 1024 + 1), le32(6)), false},
      {"too small", cat(le32(3), le32(6)), false},
      {"unknown variant", cat(le32(8), cat(le32(6), le32(99))), false},
      {"half a frame", std::vector<std::uint8_t>(ping.begin(), ping.begin() + 6), true},
  };
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(home_.endpoint());
    raw.write_all(c.bytes);
    // Without this the daemon could rightly go on waiting for the other 6 bytes, and the read
    // below would see no close.
    if (c.half) raw.shut_write();
    const auto got = raw.read_to_end();
    ASSERT_TRUE(got.has_value()) << "the daemon closes the connection";
    EXPECT_TRUE(got->empty()) << "and sends nothing";
    ++warnings;
    EXPECT_TRUE(daemon_->wait_for_line("connection error"));
    Request p{Request::Ping{}};
    EXPECT_TRUE(ask(p).is<Response::Pong>());
  }
  // One warning per refused connection.
  kestrum_testing::eventually([&] { return daemon_->count_lines("WARN") >= warnings; }, 120s, 20ms);
  // An exact count, where the wait above accepts more: a connection that logged its error twice
  // would fail here.
  EXPECT_EQ(daemon_->count_lines("connection error: "), warnings) << daemon_->log_text();
  // Only the half frame ends by the client closing; the other four are refused for their contents.
  EXPECT_EQ(daemon_->count_lines("connection error: connection closed"), 1u);
}

} // namespace
} // namespace e2e
