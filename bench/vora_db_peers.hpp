// The engines the database benchmark compares: one interface over vora's `Database`, LMDB and
// SQLite (WAL mode, with a chosen `synchronous` setting), each on one file (LMDB: one folder)
// under a given path. Single-threaded; one engine object per open database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vora_db_bench {

using Entry = std::pair<std::string, std::string>;

class Engine {
public:
  virtual ~Engine() = default;
  // Each insert in its own durable transaction.
  virtual void insert_one(const Entry& e) = 0;
  // All entries in one durable transaction.
  virtual void insert_batch(const std::vector<Entry>& entries) = 0;
  // Looks every key up in one read transaction; returns the bytes of the values found.
  virtual std::size_t read_keys(const std::vector<std::string>& keys) = 0;
  // Reads every entry in key order; returns the bytes of keys and values.
  virtual std::size_t scan() = 0;
};

struct Peer {
  std::string name;
  // Opens (creating when missing) the database at `path`.
  std::unique_ptr<Engine> (*open)(const std::filesystem::path& path);
  // The files to remove to start afresh.
  std::vector<std::filesystem::path> (*files)(const std::filesystem::path& path);
};

// vora, LMDB, SQLite with synchronous=FULL, SQLite with synchronous=NORMAL.
std::vector<Peer> peers();

} // namespace vora_db_bench
