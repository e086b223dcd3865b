// Helpers for the artifact tests of this folder (test binaries only): a temporary artifacts
// directory removed afterwards, captured log lines, and small file makers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kestrum-artifact/store.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/payload_seals.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/log.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::artifacts::testing {

class ArtifactDir {
public:
  ArtifactDir() : dir_("kestrum-artifacts"), root_(dir_.path()) {}
  ArtifactDir(const ArtifactDir&) = delete;
  ArtifactDir& operator=(const ArtifactDir&) = delete;
  const std::filesystem::path& fs() const { return root_; }
  kestrum_core::NormalizedPath path() const { return kestrum_core::NormalizedPath(root_); }
  std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }
  // A sparse file of `size` bytes.
  void sparse(const std::string& name, std::uintmax_t size) const {
    std::ofstream(root_ / name, std::ios::binary).close();
    std::filesystem::resize_file(root_ / name, size);
  }

private:
  kestrum_testing::TempDir dir_;
  std::filesystem::path root_;
};

// A record as a persist job stores it: one output per name, holding `contents[i]`, with the
// hashes that let its payload files be read back.
inline kestrum_artifact::ArtifactIndex stored_record(std::vector<std::string> names,
                                                     const std::vector<std::string>& contents) {
  std::vector<std::uint64_t> sizes;
  std::vector<platform::SharedBytes> bytes;
  for (const std::string& c : contents) {
    sizes.push_back(c.size());
    bytes.push_back(platform::SharedBytes::copy_of(c));
  }
  auto index =
      kestrum_artifact::ArtifactIndex::create(std::move(names), std::move(sizes), {}, {}, 0);
  index.seal_payloads(bytes);
  return index;
}

// A payload file as a persist job leaves it: sealed with the identity it has now and the hash of
// `data`, so that a restore may link it while it is unchanged.
class SealedPayload {
public:
  SealedPayload(const std::string& path, const platform::SharedBytes& data)
      : hash_(kestrum_hash::hash_bytes(data.span())) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) seals_.seal(0, st);
  }
  artifacts::PayloadProof proof() { return {&seals_, 0, &hash_}; }
  artifacts::PayloadSeals& seals() { return seals_; }

private:
  artifacts::PayloadSeals seals_{1};
  kestrum_hash::ContentHash hash_;
};

// Captures every log line while alive.
class LogCapture {
public:
  LogCapture() {
    platform::log::set_colour(platform::log::Colour::Off);
    platform::log::set_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::set_writer({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> containing(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A handler key made of one repeated hex digit.
inline std::string hex_key(char c) {
  return std::string(64, c);
}

// The keys of every record `store` loads, in its order.
inline std::vector<std::string> stored_keys(const kestrum_artifact::ArtifactStore& store) {
  auto all = store.load_all();
  if (!all) throw std::runtime_error(all.error().message());
  std::vector<std::string> out;
  for (const auto& [key, record] : *all) out.push_back(key);
  return out;
}

inline unsigned permission_bits(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 0777;
}

} // namespace kestrum_daemon::artifacts::testing
