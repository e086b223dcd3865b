// What a small Make project of the end-to-end tests built: every file of its folder but its C
// sources and its Makefile, by name, with its bytes, to hold against a plain build's.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "testing/files.hpp"

namespace e2e {

inline std::map<std::string, std::string> products_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().extension() != ".c" && e.path().filename() != "Makefile")
      out[e.path().filename().native()] = kestrum_testing::read_file(e.path());
  return out;
}

inline void remove_products(const std::filesystem::path& root) {
  for (const auto& [name, bytes] : products_of(root)) std::filesystem::remove(root / name);
}

} // namespace e2e
