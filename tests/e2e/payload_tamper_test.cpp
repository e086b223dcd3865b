// Stored payloads changed on disk behind the daemon's back, while it runs and while it is
// stopped: every later compile of the line hands back what a plain compile writes, and a damaged
// artifact goes with one warning. A restored output rewritten in place by another tool (it is
// one file with its payload) changes no later hit either.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-artifact/store.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

// Two sources whose objects differ in one constant and so have the same size.
constexpr const char* kSourceA = "int value(void) { return 1111; }\n";
constexpr const char* kSourceB = "int value(void) { return 2222; }\n";

// Writes `bytes` over the start of `path` in place (same inode, same size) and puts its
// modification time back.
void overwrite_in_place(const fs::path& path, const std::string& bytes) {
  const auto mtime = fs::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open()) << path;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::last_write_time(path, mtime);
}

class PayloadTamper : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(work_);
    write_file((work_ / "a.c").native(), kSourceA);
    write_file((work_ / "b.c").native(), kSourceB);
    ASSERT_EQ(plain("a.c", "plain_a.o"), 0);
    ASSERT_EQ(plain("b.c", "plain_b.o"), 0);
    plain_a_ = read_file(work_ / "plain_a.o");
    plain_b_ = read_file(work_ / "plain_b.o");
    ASSERT_EQ(plain_a_.size(), plain_b_.size()) << "the two objects must be of one size";
    ASSERT_NE(plain_a_, plain_b_);
    start();
  }

  // With `stored`, waits until the index is loaded (nothing is logged for an empty one).
  void start(bool stored = false) {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    if (stored) {
      ASSERT_TRUE(daemon_->wait_for_line("background artifact loading complete"))
          << daemon_->log_text();
    }
  }
  void stop() {
    ASSERT_EQ(daemon_->stop(StopBy::Shutdown, home_.endpoint()), 0) << daemon_->log_text();
    daemon_->finish_output();
    warnings_before_ += daemon_->count_lines("cached artifact damaged on disk, removed");
    daemon_.reset();
  }

  int plain(const std::string& source, const std::string& output) {
    const std::string cmd =
        "cd '" + work_.native() + "' && gcc -c " + source + " -o " + output + " 2>/dev/null";
    return std::system(cmd.c_str());
  }

  // Compiles `source` into `output` through the daemon; whether the reply came from the cache.
  bool compile(const std::string& source, const std::string& output) {
    const ToolCall call{"gcc", {"-c", source, "-o", output}, work_.native(), home_.environment()};
    const auto reply = tool_reply(exchange(home_.endpoint(), compile_ephemeral(call)));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return false;
    EXPECT_EQ(reply->exit_code, 0) << reply->stderr_text;
    return reply->cached;
  }

  // The payload file holding `bytes`, once a persist job has written it.
  fs::path payload_holding(const std::string& bytes) {
    const fs::path dir = home_.cache() / "artifacts";
    fs::path found;
    const bool written = kestrum_testing::eventually(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().native();
            if (name.size() == 66 && name.ends_with("_0") && read_file(e.path()) == bytes)
              found = e.path();
          }
          return !found.empty();
        },
        std::chrono::seconds(120), std::chrono::milliseconds(25));
    if (written) return found;
    std::string listing;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      listing += e.path().filename().native() + " ";
    ADD_FAILURE() << "no payload holding the object was written; artifacts: " << listing << "\n"
                  << daemon_->log_text();
    return {};
  }

  // Both artifacts stored, and `a` served once from its payload file.
  void store_both() {
    EXPECT_FALSE(compile("a.c", "a.o"));
    EXPECT_FALSE(compile("b.c", "b.o"));
    payload_a_ = payload_holding(plain_a_);
    payload_b_ = payload_holding(plain_b_);
    EXPECT_TRUE(compile("a.c", "a.o"));
    EXPECT_EQ(read_file(work_ / "a.o"), plain_a_);
  }

  std::size_t damage_warnings() const {
    return warnings_before_ +
           (daemon_ ? daemon_->count_lines("cached artifact damaged on disk, removed") : 0);
  }

  TempHome home_;
  fs::path work_ = home_.root() / "work";
  std::optional<DaemonProcess> daemon_;
  std::string plain_a_, plain_b_;
  fs::path payload_a_, payload_b_;
  std::size_t warnings_before_ = 0;
};

TEST_F(PayloadTamper, AChangedPayloadIsNeverHandedOut) {
  enum class Tamper {
    FlipInPlace,
    Rewrite,
    SwapEqualSize,
    HardLinkToOther,
    RestoredOutputRewritten
  };
  struct Case {
    const char* name;
    Tamper tamper;
  };
  const Case cases[] = {
      {"one byte flipped in place, mtime put back", Tamper::FlipInPlace},
      {"rewritten whole with other bytes of its size", Tamper::Rewrite},
      {"swapped with another artifact's payload of equal size", Tamper::SwapEqualSize},
      {"replaced by a hard link to another payload", Tamper::HardLinkToOther},
      {"the restored output rewritten in place by another tool", Tamper::RestoredOutputRewritten},
  };
  for (const bool while_running : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (while_running ? ", daemon running" : ", daemon stopped"));
      // Each case starts from an empty cache.
      stop();
      fs::remove_all(home_.cache());
      start();
      warnings_before_ = 0;
      store_both();
      if (!while_running) stop();
      switch (c.tamper) {
      case Tamper::FlipInPlace: {
        std::string flipped = plain_a_.substr(0, 64);
        flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
        overwrite_in_place(payload_a_, flipped);
        break;
      }
      case Tamper::Rewrite:
        overwrite_in_place(payload_a_, plain_b_);
        break;
      case Tamper::SwapEqualSize: {
        const fs::path aside = payload_a_.native() + ".aside";
        fs::rename(payload_a_, aside);
        fs::rename(payload_b_, payload_a_);
        fs::rename(aside, payload_b_);
        break;
      }
      case Tamper::HardLinkToOther:
        fs::remove(payload_a_);
        fs::create_hard_link(payload_b_, payload_a_);
        break;
      case Tamper::RestoredOutputRewritten:
        // a.o was restored as a link to the payload: a tool rewriting it in place rewrites both.
        overwrite_in_place(work_ / "a.o", plain_b_);
        break;
      }
      if (!while_running) start(true);

      fs::remove(work_ / "a.o");
      compile("a.c", "a.o");
      EXPECT_EQ(read_file(work_ / "a.o"), plain_a_);
      EXPECT_EQ(damage_warnings(), 1u) << daemon_->log_text();
      // The damaged artifact is gone: the next compile stores it anew, and later ones are served
      // from it, with the right bytes.
      fs::remove(work_ / "a.o");
      compile("a.c", "a.o");
      EXPECT_EQ(read_file(work_ / "a.o"), plain_a_);
      payload_holding(plain_a_);
      for (int i = 0; i < 2; ++i) {
        fs::remove(work_ / "a.o");
        compile("a.c", "a.o");
        EXPECT_EQ(read_file(work_ / "a.o"), plain_a_);
      }
      EXPECT_EQ(damage_warnings(), 1u);
      fs::remove(work_ / "b.o");
      compile("b.c", "b.o");
      EXPECT_EQ(read_file(work_ / "b.o"), plain_b_);
    }
  }
}

TEST_F(PayloadTamper, ARecordWithoutPayloadHashesIsAMissThatStoresAnew) {
  EXPECT_FALSE(compile("a.c", "a.o"));
  payload_holding(plain_a_);
  stop();
  {
    // As a daemon from before payload hashes wrote it.
    auto store = kestrum_artifact::ArtifactStore::open(home_.index_file());
    ASSERT_TRUE(store) << store.error().message();
    auto records = store->load_all();
    ASSERT_TRUE(records && records->size() == 1u);
    auto& [key, record] = records->front();
    ASSERT_TRUE(record.verifiable());
    record.payload_hashes.reset();
    ASSERT_TRUE(store->insert(key, record));
  }
  start();
  EXPECT_FALSE(compile("a.c", "a.o")) << "an unchecked record is not trusted";
  EXPECT_EQ(read_file(work_ / "a.o"), plain_a_);
  payload_holding(plain_a_);
  // The record is written behind the reply.
  const bool hit =
      kestrum_testing::eventually([&] { return compile("a.c", "a.o"); }, std::chrono::seconds(120),
                                  std::chrono::milliseconds(50));
  EXPECT_TRUE(hit) << "the miss stored the artifact with its hashes";
  EXPECT_EQ(read_file(work_ / "a.o"), plain_a_);
}

} // namespace
} // namespace e2e
