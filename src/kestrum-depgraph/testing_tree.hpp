// Test helper: a temporary directory tree that removes itself. Test code only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrum_depgraph::testing {

struct TempTree {
  std::filesystem::path root;

  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrum-dg-XXXXXX").string();
    root = std::filesystem::canonical(::mkdtemp(templ.data()));
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `content` to `rel` below the root, creating parents; returns the absolute path.
  std::string write(const std::string& rel, const std::string& content) const {
    auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string& rel) const { return (root / rel).string(); }
};

} // namespace kestrum_depgraph::testing
