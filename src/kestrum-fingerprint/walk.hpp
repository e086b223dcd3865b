// A parallel directory walk on the data-parallel pool, listing the regular files of a tree.
// Every entry is included, hidden ones too; symbolic links are neither followed nor listed; there
// is no depth limit. Callable from any thread; `keep_dir` is called from pool threads at once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_fingerprint {

struct WalkedFile {
  std::string abs; // the root joined with the file's location, as bytes
  std::string rel; // the location below the root, components joined with "/", ill-formed
                   // UTF-8 replaced
};

// Decides, before the walk descends, whether a child directory is read at all: its name (bytes)
// and its relative path (text as in `WalkedFile::rel`).
using KeepDir = std::function<bool(std::string_view name, std::string_view rel)>;

// Lists every regular file below `root` (a directory path without a trailing "/"), in no
// particular order. Any unreadable directory or entry ends the walk with a message naming the
// path and the system error.
std::expected<std::vector<WalkedFile>, std::string> walk_tree(const std::string& root,
                                                              const KeepDir& keep_dir);

} // namespace kestrum_fingerprint
