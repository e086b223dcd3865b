// What the daemon keeps of its artifacts across restarts: the index loaded at start-up, legacy
// files migrated once and kept through a kill, Clear emptying the index for good, one daemon per
// cache directory, and a damaged index set aside.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-artifact/store.hpp"
#include "kestrum-protocol/wire.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_artifact::ArtifactIndex;
using kestrum_artifact::ArtifactStore;
using platform::SharedBytes;

// The same character 64 times over, so a test can name a record's key and its files from one
// letter: hex_key('1') + ".meta" is one legacy file, hex_key('2') + "_0" another record's payload.
std::string hex_key(char c) {
  return std::string(64, c);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that dies at the end of the statement, so the bytes are flushed and
// the file closed before a daemon or store started next opens it. Earlier content is replaced.
void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Throws instead of asserting because a fatal gtest assertion can only stand in a function
// returning void. The status is copied out of `reply`, which the pointer looks into and which ends
// with the call.
kestrum_protocol::DaemonStatus status_of(const TempHome& home) {
  Request r{Request::Status{}};
  Response reply = exchange(home.endpoint(), r);
  const auto* s = reply.get_if<Response::Status>();
  if (s == nullptr) throw std::runtime_error("no status reply");
  return s->status;
}

// Waits for the process to end, not just for the reply, so a caller may look at the index file
// afterwards or start another daemon on the same home.
void shut_down(const TempHome& home, DaemonProcess& d) {
  Request r{Request::Shutdown{}};
  EXPECT_TRUE(exchange(home.endpoint(), r).is<Response::ShuttingDown>());
  EXPECT_EQ(d.wait_exit(), 0) << d.log_text();
}

// Records (and their payload files) written while no daemon runs, as an earlier one left them.
void store_records(const TempHome& home,
                   const std::vector<std::pair<std::string, std::string>>& r) {
  fs::create_directories(home.cache() / "artifacts");
  // The store is local to this function, so the index is closed again before the caller starts a
  // daemon on it.
  auto store = ArtifactStore::open(home.cache() / "index.vora");
  ASSERT_TRUE(store) << store.error().message();
  for (const auto& [key, object] : r) {
    // Each record has a single output, and its payload file is the key followed by "_0", the same
    // name the migration test reads back.
    write_all(home.cache() / "artifacts" / (key + "_0"), object);
    auto index = ArtifactIndex::create({"a.o"}, {object.size()}, SharedBytes::copy_of(""), {}, 0);
    const SharedBytes payloads[] = {SharedBytes::copy_of(object)};
    // Sealed over the same bytes that went into the payload file, before the record is inserted.
    index.seal_payloads(payloads);
    ASSERT_TRUE(store->insert(key, index));
  }
}

// Writes one artifact in the legacy form: the output's name and bytes encoded together in a single
// `.meta` file, with neither an index record nor a separate payload file. Finding both later
// therefore shows that the daemon made them.
void write_meta(const TempHome& home, const std::string& key, const std::string& object) {
  fs::create_directories(home.cache() / "artifacts");
  kestrum_protocol::ArtifactData d;
  d.outputs.push_back({"a.o", SharedBytes::copy_of(object)});
  auto bytes = kestrum_protocol::encode_payload(d);
  ASSERT_TRUE(bytes);
  write_all(home.cache() / "artifacts" / (key + ".meta"),
            std::string(bytes->begin(), bytes->end()));
}

TEST(Restart, StoredRecordsAreLoadedAndClearRemovesThemForGood) {
  TempHome home;
  // Payloads of 10, 5 and 1 bytes, which make the 16 bytes and three artifacts expected from the
  // status below.
  store_records(home, {{hex_key('a'), "0123456789"}, {hex_key('b'), "01234"}, {hex_key('c'), "x"}});
  {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    // Records are loaded in the background, so listening alone does not mean they are counted yet;
    // the status is asked for only after this line appears.
    ASSERT_TRUE(d.wait_for_line("background artifact loading complete")) << d.log_text();
    EXPECT_NE(d.log_text().find("loaded=3"), std::string::npos) << d.log_text();
    const auto s = status_of(home);
    EXPECT_EQ(s.artifact_count, 3u);
    EXPECT_EQ(s.cache_size_bytes, 16u);
    Request clear{Request::Clear{}};
    Response cleared = exchange(home.endpoint(), clear);
    ASSERT_TRUE(cleared.is<Response::Cleared>());
    EXPECT_EQ(cleared.get_if<Response::Cleared>()->artifacts_removed, 3u);
    EXPECT_EQ(status_of(home).artifact_count, 0u);
    shut_down(home, d);
    // A regular shutdown leaves the index needing no repair, in contrast to the kill in the next
    // test.
    EXPECT_FALSE(index_needs_recovery(home.cache() / "index.vora"));
  }
  DaemonProcess again(home);
  ASSERT_TRUE(again.wait_listening()) << again.log_text();
  EXPECT_EQ(status_of(home).artifact_count, 0u);
  shut_down(home, again);
  // An empty index logs no loading line, which is why this second run waits for listening alone.
  // The count is taken after the exit because a background load could log later than the status
  // reply.
  EXPECT_EQ(again.count_lines("background artifact loading complete"), 0u) << again.log_text();
}

TEST(Restart, MigratedArtifactsOutliveAKill) {
  TempHome home;
  write_meta(home, hex_key('1'), "object one");
  write_meta(home, hex_key('2'), "object two");
  {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_for_line("background artifact loading complete")) << d.log_text();
    EXPECT_NE(d.log_text().find("migrated legacy .meta files to vora index"), std::string::npos);
    EXPECT_NE(d.log_text().find("count=2"), std::string::npos) << d.log_text();
    // Migration moves the data rather than copying it: the `.meta` file is gone and its bytes are
    // in a payload file of their own.
    EXPECT_FALSE(fs::exists(home.cache() / "artifacts" / (hex_key('1') + ".meta")));
    EXPECT_EQ(read_all(home.cache() / "artifacts" / (hex_key('2') + "_0")), "object two");
    // SIGKILL cannot be caught, so no shutdown code runs. Whatever the next daemon finds must have
    // been in the index by the time loading was reported complete.
    d.signal(SIGKILL);
    // A death by signal is reported the way a shell does it, here 128 + 9 = 137.
    EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(index_needs_recovery(home.cache() / "index.vora")) << "killed: left for repair";
  }
  DaemonProcess again(home);
  ASSERT_TRUE(again.wait_for_line("background artifact loading complete")) << again.log_text();
  // Two records loaded and no migration line together show that they come from the repaired index,
  // not from legacy files converted a second time.
  EXPECT_NE(again.log_text().find("loaded=2"), std::string::npos) << again.log_text();
  EXPECT_EQ(again.count_lines("migrated legacy"), 0u);
  EXPECT_EQ(status_of(home).artifact_count, 2u);
  shut_down(home, again);
  EXPECT_FALSE(index_needs_recovery(home.cache() / "index.vora"));
}

TEST(Restart, RustCrateOutputsAreListedFromTheLoadedTable) {
  TempHome home;
  {
    fs::create_directories(home.cache());
    // The enclosing block ends the store's life, so the index is closed before the daemon opens
    // it.
    auto store = ArtifactStore::open(home.cache() / "index.vora");
    ASSERT_TRUE(store);
    // Only the first record should be listed: the second has no `.rlib` output, and the third has
    // one in capitals, so the match on the suffix must respect case.
    const std::pair<char, std::vector<std::string>> records[] = {
        {'a', {"libfoo.rlib", "foo.d"}}, {'b', {"main.o"}}, {'c', {"LIBBAR.RLIB"}}};
    for (const auto& [c, names] : records) {
      auto index =
          ArtifactIndex::create(names, std::vector<std::uint64_t>(names.size()), {}, {}, 0);
      // Sizes are zero, payloads empty and no payload files are written, so the list below can
      // only come from the names held in the index.
      index.seal_payloads(std::vector<SharedBytes>(names.size()));
      ASSERT_TRUE(store->insert(hex_key(c), index));
    }
  }
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_for_line("background artifact loading complete")) << d.log_text();
  Request list{Request::ListRustArtifacts{}};
  Response reply = exchange(home.endpoint(), list);
  ASSERT_TRUE(reply.is<Response::RustArtifactList>());
  const auto& artifacts = reply.get_if<Response::RustArtifactList>()->artifacts;
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].cache_key, hex_key('a'));
  // One `.rlib` among the outputs brings in the whole record, so `foo.d` is listed too and the
  // payload count is 2.
  EXPECT_EQ(artifacts[0].output_names, (std::vector<std::string>{"libfoo.rlib", "foo.d"}));
  EXPECT_EQ(artifacts[0].payload_count, 2u);
  shut_down(home, d);
}

TEST(OneDaemon, ASecondOnTheSameHomeWithItsOwnEndpointExitsOne) {
  TempHome home;
  DaemonProcess first(home);
  ASSERT_TRUE(first.wait_listening());
  // With a socket of its own the second daemon cannot fail over the endpoint; the cache folder is
  // all that the two contend for.
  const std::string other = (home.run_dir() / "other.sock").native();
  DaemonProcess second(home, StartOptions{{"--foreground", "--endpoint", other}, {}, {}});
  EXPECT_EQ(second.wait_exit(), 1);
  // Gathers the rest of the output before the log is searched, since the exit alone does not mean
  // it has all been read.
  second.finish_output();
  // It says so at once: the first serves the folder, it is not stopping.
  EXPECT_NE(second.log_text().find("the cache folder " + home.cache().native() +
                                   " is in use by another daemon (its artifact index " +
                                   (home.cache() / "index.vora").native() + " is locked)"),
            std::string::npos)
      << second.log_text();
  EXPECT_EQ(second.count_lines("waiting up to"), 0u) << second.log_text();
  Request ping{Request::Ping{}};
  EXPECT_TRUE(exchange(home.endpoint(), ping).is<Response::Pong>()) << "the first still answers";
  shut_down(home, first);
}

// A valid index made by the store, then damaged in its header.
std::string damaged_header(const TempHome& home, const std::function<void(std::string&)>& damage) {
  // The cache folder must already exist. Only the returned copy is damaged; the caller writes it
  // back over the valid index.
  const fs::path index = home.cache() / "index.vora";
  {
    // The store is closed at the end of this block, before the file is read.
    auto store = ArtifactStore::open(index);
    EXPECT_TRUE(store);
  }
  std::string bytes = read_all(index);
  damage(bytes);
  return bytes;
}

TEST(DamagedIndex, IsMovedAsideIntactAndANewOneServes) {
  const struct {
    const char* what;
    // A function rather than a string, because the header cases need the home of their own run to
    // create an index in.
    std::function<std::string(const TempHome&)> content;
  } cases[] = {
      {"five junk bytes", [](const TempHome&) { return std::string("junk!"); }},
      {"4096 zeros", [](const TempHome&) { return std::string(4096, '\0'); }},
      {"both commit slots broken",
       [](const TempHome& h) {
         return damaged_header(h, [](std::string& b) {
           // XOR with a nonzero mask changes the byte whatever the store wrote there. The same
           // position is hit in both slots, which start at 64 and 192, so bytes 176 and 304 change
           // and neither slot is left whole.
           b[64 + 112] = static_cast<char>(b[64 + 112] ^ 0x5A);
           b[192 + 112] = static_cast<char>(b[192 + 112] ^ 0x5A);
         });
       }},
      {"a version-1 commit slot",
       [](const TempHome& h) {
         return damaged_header(h, [](std::string& b) { b[64] = b[192] = 1; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // Has to come before `content`, as the header cases open a store in this folder.
    fs::create_directories(home.cache());
    const std::string content = c.content(home);
    write_all(home.cache() / "index.vora", content);
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    // "damaged artifact index moved to {path}: {error} — starting with a new index"
    const std::string log = d.log_text();
    const std::string lead = "damaged artifact index moved to ";
    const std::size_t at = log.find(lead);
    ASSERT_NE(at, std::string::npos) << log;
    // The path runs from the end of `lead` to the next ": ". Without that separator `end` would be
    // npos and the search for the closing words below would fail.
    const std::size_t end = log.find(": ", at + lead.size());
    const std::string moved = log.substr(at + lead.size(), end - at - lead.size());
    EXPECT_TRUE(moved.starts_with((home.cache() / "index.vora.corrupt-").native())) << moved;
    EXPECT_NE(log.find(" — starting with a new index", end), std::string::npos) << log;
    // The file moved aside must hold the damaged bytes unchanged, so nothing was repaired or cut
    // before the move.
    EXPECT_EQ(read_all(moved), content);
    Request ping{Request::Ping{}};
    EXPECT_TRUE(exchange(home.endpoint(), ping).is<Response::Pong>());
    shut_down(home, d);
    EXPECT_FALSE(index_needs_recovery(home.cache() / "index.vora"));
  }
}

TEST(DamagedIndex, ADirectoryInItsPlaceStopsTheStartAndStays) {
  TempHome home;
  // Makes `index.vora` itself a directory, not just the folder around it.
  fs::create_directories(home.cache() / "index.vora");
  DaemonProcess d(home);
  EXPECT_EQ(d.wait_exit(), 1);
  d.finish_output();
  EXPECT_NE(d.log_text().find("the artifact index " + home.index_file().native() +
                              " is a directory, not a file"),
            std::string::npos)
      << d.log_text();
  EXPECT_TRUE(fs::is_directory(home.cache() / "index.vora"));
  // Unlike a damaged file, a directory is not moved aside, so no entry may carry the "corrupt"
  // name.
  for (const auto& entry : fs::directory_iterator(home.cache()))
    EXPECT_EQ(entry.path().filename().native().find("corrupt"), std::string::npos);
}

} // namespace
} // namespace e2e
