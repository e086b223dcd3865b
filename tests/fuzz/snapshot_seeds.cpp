// Seeds of the snapshot target: the graph of a small C and C++ tree as a daemon saves it (shared
// and config headers, a computed include, a missing header, a rustc context with env-deps), and
// the empty graph.
#include "fuzz_target.hpp"
#include "kestrum-depgraph/snapshot.hpp"

namespace kestrum_fuzz {

namespace {

using namespace kestrum_depgraph::snapshot;

// Counts up from b, so hash_of(1) is 1, 2, 3 and so on; different arguments give different hashes,
// which keeps the records below distinguishable.
kestrum_hash::ContentHash hash_of(std::uint8_t b) {
  kestrum_hash::ContentHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(b + i);
  return h;
}

Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Snapshot tree() {
  Snapshot s;
  // A fixed time instead of the clock keeps the seed identical from run to run.
  s.saved_at = 1765843200;
  s.files = {
      FileRecord{"/w/src/a.c", {{"config.h", 1, 0}, {"shared.h", 2, 0}, {"stdio.h", 3, 1}}},
      FileRecord{"/w/src/b.cpp", {{"shared.h", 1, 0}, {"HDR", 4, 2}, {"vector", 5, 1}}},
      FileRecord{"/w/include/shared.h", {{"config.h", 3, 0}}},
      FileRecord{"/w/include/config.h", {}},
      FileRecord{"/w/src/a_very_long_name_of_a_generated_unit_0042.c", {{"missing.h", 7, 0}}},
  };
  ContextRecord c;
  c.context_key = hash_of(1);
  c.source_file = "/w/src/a.c";
  c.iquote = {"/w/src"};
  c.user = {"/w/include"};
  c.system = {"/usr/include", "/usr/lib/gcc/x86_64-linux-gnu/12/include"};
  c.defines = {"NDEBUG", "LEVEL=2"};
  c.flags = {"-O2", "-g"};
  c.force_includes = {"/w/include/config.h"};
  c.resolved_includes = {"/w/include/config.h", "/w/include/shared.h", "/usr/include/stdio.h"};
  c.unresolved_includes = {"missing.h"};
  c.last_file_hashes = {{"/w/src/a.c", hash_of(2)}, {"/w/include/config.h", hash_of(3)}};
  c.state = 1;
  c.artifact_key = hash_of(4);
  c.include_dirs = {1, 1, 2};
  // Copied once c is complete, so the C++ context inherits its directories, defines, flags and
  // hashes; a later edit to c above changes both records.
  ContextRecord cpp = c;
  cpp.context_key = hash_of(5);
  cpp.source_file = "/w/src/b.cpp";
  cpp.has_computed_includes = true;
  cpp.unknown_flags = {"-fmodules-ts"};
  // Leaves the key absent, so the seed holds contexts with and without one.
  cpp.artifact_key.reset();
  cpp.state = 0;
  // Starts from defaults rather than from c, so its include lists stay as a new record has them.
  ContextRecord rs;
  rs.context_key = hash_of(6);
  rs.source_file = "/w/src/lib.rs";
  rs.kind = 1;
  // One variable has a value and the other has none, which covers both forms of the optional.
  rs.env_deps = std::vector<EnvDepRecord>{{"CARGO_PKG_NAME", "demo"}, {"OUT_DIR", std::nullopt}};
  s.contexts = {c, cpp, rs};
  // The counts are stored apart from the lists, so they are set only after both are filled: 5
  // files and 3 contexts.
  s.file_count = s.files.size();
  s.context_count = s.contexts.size();
  return s;
}

} // namespace

TargetInfo target_info() {
  TargetInfo info{"snapshot", GateSpec{Gate::Snapshot}, {}};
  info.seeds.push_back(bytes_of(encode(tree()).value()));
  info.seeds.push_back(bytes_of(encode(Snapshot{}).value()));
  Snapshot files_only = tree();
  files_only.contexts.clear();
  // Clearing the list does not touch the separate count, which would otherwise still say 3.
  files_only.context_count = 0;
  info.seeds.push_back(bytes_of(encode(files_only).value()));
  return info;
}

} // namespace kestrum_fuzz
