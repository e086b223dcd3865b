// Fuzz target: opening a database file. The input is the file, on an in-memory backend; when it
// opens (repaired or not), every table is read through as the daemon's index types, and a write
// transaction commits or fails with an error value. Nothing may panic or escape.
#include <memory>
#include <string>

#include "fuzz_target.hpp"
#include "testing/vora/memory_backend.hpp"
#include "vora/db.hpp"

namespace {

using vora::tree_store::page_store::file_backend::MemoryBackend;
using vora::tree_store::page_store::file_backend::MemoryFile;
constexpr vora::TableDefinition<vora::StrKey, vora::Bytes> kIndex{"artifacts"};

void read_every_table(const vora::Database& db) {
  auto tx = db.begin_read();
  if (!tx) return;
  auto tables = tx->list_tables();
  if (!tables) return;
  for (const auto& [name, definition] : *tables) {
    auto table = tx->open_table(vora::TableDefinition<vora::StrKey, vora::Bytes>{name});
    if (!table) continue; // another kind or other types: a value, not a fault
    auto range = table->range();
    if (!range) continue;
    for (;;) {
      auto entry = range->next();
      if (!entry || !*entry) break;
    }
  }
}

void write_once(const vora::Database& db) {
  auto tx = db.begin_write();
  if (!tx) return;
  {
    auto table = tx->open_table(kIndex);
    if (table) {
      const std::string value = "fuzz";
      (void)table->insert(
          "fuzz-key",
          vora::Bytes::View(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }
  }
  (void)tx->commit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes.assign(data, data + size);
  auto backend = MemoryBackend::create(file);
  kestrum_fuzz::fuzz_check(backend.has_value(), "a memory backend opens");
  auto settings = vora::Database::builder().set_cache_sizes(1 << 20, 1 << 20);
  auto db = settings.open(std::move(*backend), vora::Initialize::Refused);
  if (!db) return -1; // libFuzzer: keep it out of the corpus
  read_every_table(*db);
  write_once(*db);
  return 0;
}
