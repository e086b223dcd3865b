// Fuzz target: the decoder of legacy ".meta" files. What decodes re-encodes to a payload that
// decodes equal.
#include <span>

#include "fuzz_target.hpp"
#include "kestrum-protocol/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrum_fuzz::fuzz_check;
  auto decoded = kestrum_protocol::decode_artifact_data(std::span(data, size));
  if (!decoded) return -1; // libFuzzer: keep it out of the corpus
  auto again = kestrum_protocol::encode_payload(*decoded);
  fuzz_check(again.has_value(), "a decoded artifact encodes");
  auto back = kestrum_protocol::decode_artifact_data(*again);
  fuzz_check(back.has_value() && *back == *decoded, "a re-encoded artifact decodes equal");
  return 0;
}
