// Seeds of the frame target: the worked byte examples, and every request and response variant
// with realistic contents, each framed by the encoder (some two to a stream).
#include "fuzz_target.hpp"
#include "kestrum-protocol/wire.hpp"

namespace kestrum_fuzz {

namespace {

using namespace kestrum_protocol;
using platform::SharedBytes;

// Both compile requests below carry this environment, while the link request carries none, so the
// seeds hold the field both present and absent.
const Env kEnv = std::vector<std::pair<std::string, std::string>>{
    {"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"LANG", "C.UTF-8"}};

// One artifact serves both a Store request and a lookup Hit response, so the same nested layout is
// seeded in both directions.
ArtifactData artifact() {
  // The object bytes end in two zeros, so the length 9 is given by hand: a view made from the bare
  // literal would stop at the first zero, after 7 bytes. The literal is split after \x7f because
  // the E that follows is a hex digit and would be read as part of the escape.
  return ArtifactData{
      {ArtifactOutput{"obj/a.o", SharedBytes::copy_of(std::string_view("\x7f"
                                                                       "ELF\2\1\1\0\0",
                                                                       9))},
       ArtifactOutput{"obj/a.d", SharedBytes::copy_of(std::string_view("a.o: a.c a.h\n"))}},
      SharedBytes::copy_of(std::string_view("")),
      SharedBytes::copy_of(std::string_view("a.c:3:5: warning: unused variable\n")),
      0};
}

// The order matters in one place: target_info() takes entry 9, the CompileEphemeral request, by
// index. Insert new entries after it or adjust that index.
std::vector<Request> requests() {
  return {
      Request{Request::Ping{}},
      Request{Request::Shutdown{}},
      Request{Request::Status{}},
      Request{Request::Lookup{"3f2a9c"}},
      Request{Request::Store{"3f2a9c", artifact()}},
      Request{Request::SessionStart{4242, "/work/proj", "/tmp/log.txt", true, std::nullopt}},
      Request{Request::Compile{
          "7d6c", {"-c", "a.c", "-o", "a.o", "-DX=1"}, "/work/proj", "/usr/bin/gcc", kEnv, {}}},
      Request{Request::SessionEnd{"7d6c"}},
      Request{Request::Clear{}},
      Request{Request::CompileEphemeral{
          4242, "/work/proj", "gcc", {"-c", "a.c", "-o", "a.o"}, "/work/proj", kEnv, {}}},
      Request{Request::LinkEphemeral{
          4242, "ar", {"rcs", "liba.a", "a.o", "b.o"}, "/work/proj", std::nullopt, {}}},
      Request{Request::SessionStats{"7d6c"}},
      Request{Request::FingerprintCheck{
          "/work/.fp", "cargo", "/work/proj", {"rs", "toml"}, {"src/**"}, {"target"}}},
      Request{Request::FingerprintMarkSuccess{"/work/.fp"}},
      Request{Request::FingerprintMarkFailure{"/work/.fp"}},
      Request{Request::FingerprintInvalidate{"/work/.fp"}},
      Request{Request::ListRustArtifacts{}},
  };
}

// Lookup and store results appear once per outcome, since each outcome is a different encoding
// inside the same response.
std::vector<Response> responses() {
  DaemonStatus status;
  status.version = "1.2.14";
  status.artifact_count = 12;
  status.cache_size_bytes = 1 << 20;
  status.cache_hits = 7;
  status.cache_dir = "/home/u/.kestrum";
  status.dep_graph_version = 1;
  // These values are positional, so they must follow the member order of SessionStats; a member
  // inserted in the middle would silently shift the rest.
  SessionStats stats{1200, 10, 7, 3, 0, 0, 900, 9, 4096, 8192};
  return {
      Response{Response::Pong{}},
      Response{Response::ShuttingDown{}},
      Response{Response::Status{status}},
      Response{Response::LookupResult{{LookupOutcome::Hit{artifact()}}}},
      Response{Response::LookupResult{{LookupOutcome::Miss{}}}},
      Response{Response::StoreResult{{StoreOutcome::Stored{}}}},
      Response{Response::StoreResult{{StoreOutcome::AlreadyExists{}}}},
      Response{Response::SessionStarted{"7d6c", "/tmp/j.jsonl"}},
      Response{Response::CompileResult{1, SharedBytes::copy_of(std::string_view("")),
                                       SharedBytes::copy_of(std::string_view("a.c:1: error: x\n")),
                                       false}},
      Response{Response::SessionEnded{stats}},
      Response{Response::LinkResult{0, {}, {}, true, std::string("side effect: libx.so")}},
      Response{Response::Error{"Compile requests are not supported"}},
      Response{Response::Cleared{3, 40, 2, 123456}},
      Response{Response::SessionStatsResult{std::nullopt}},
      Response{Response::FingerprintCheckResult{"rebuild", std::string("changed"), {"src/a.rs"}}},
      Response{Response::FingerprintAck{}},
      Response{Response::RustArtifactList{{RustArtifactInfo{"k1", {"liba.rlib", "a.d"}, 2}}}},
  };
}

} // namespace

// Hand-written frames come first, then one frame per listed message, then a two-frame stream. The
// hand-written ones don't go through the encoder, so they stay the same when it changes.
TargetInfo target_info() {
  TargetInfo info{"frame", GateSpec{Gate::Frame}, {}};
  // The worked examples of the format description.
  info.seeds.push_back({8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0});
  // The first four bytes are the little-endian length of what follows: 0x13 is 19, and 4 + 19
  // gives the 23 bytes here. An edit that adds or drops a byte must change that length too.
  info.seeds.push_back(
      {0x13, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63});
  info.seeds.push_back({0x0c, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0});
  for (const Request& r : requests()) info.seeds.push_back(encode_frame(r).value());
  for (const Response& r : responses()) info.seeds.push_back(encode_frame(r).value());
  // Two frames in one stream.
  Bytes two = encode_frame(Request{Request::Status{}}).value();
  // The index is unchecked, so the request list must keep at least ten entries.
  const Bytes second = encode_frame(requests()[9]).value();
  // With the frames back to back, a decoder must remove exactly the first one to find the second.
  two.insert(two.end(), second.begin(), second.end());
  info.seeds.push_back(std::move(two));
  return info;
}

} // namespace kestrum_fuzz
