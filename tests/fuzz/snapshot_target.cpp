// Fuzz target: the dependency-graph snapshot reader. A file that decodes re-encodes to one that
// decodes equal, and builds a graph (as a start-up load does) whose own snapshot encodes.
#include <string_view>

#include "fuzz_target.hpp"
#include "kestrum-depgraph/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace snapshot = kestrum_depgraph::snapshot;
  using kestrum_fuzz::fuzz_check;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  auto decoded = snapshot::decode(file);
  if (!decoded) return -1; // libFuzzer: keep it out of the corpus
  auto again = snapshot::encode(*decoded);
  fuzz_check(again.has_value(), "a decoded snapshot encodes");
  auto back = snapshot::decode(*again);
  fuzz_check(back.has_value(), "a re-encoded snapshot decodes");
  fuzz_check(*back == *decoded, "a re-encoded snapshot decodes equal");
  auto graph = snapshot::from_snapshot(std::move(*decoded));
  auto saved = snapshot::encode(snapshot::to_snapshot(*graph, 0));
  fuzz_check(saved.has_value(), "the loaded graph's snapshot encodes");
  fuzz_check(snapshot::decode(*saved).has_value(), "the loaded graph's snapshot decodes");
  return 0;
}
