#include "kestrum-fscache/dir_names.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "kestrum-core/path_util.hpp"

namespace kestrum_fscache {

bool DirNames::holds(std::string_view name) const {
  return std::binary_search(names.begin(), names.end(), name);
}

bool DirectoryNames::put(std::string dir, DirNames names, std::uint64_t epoch) {
  // Checked again after the insert: a `forget` running meanwhile may have missed the new entry.
  if (epoch_.load(std::memory_order_seq_cst) != epoch) return false;
  dirs_.insert(dir, std::move(names));
  if (epoch_.load(std::memory_order_seq_cst) == epoch) return true;
  dirs_.remove(dir);
  return false;
}

void DirectoryNames::forget(std::span<const kestrum_core::NormalizedPath> changed) {
  if (changed.empty()) return;
  // Counted first: a listing taken before this call can no longer be kept by `put`.
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  if (dirs_.empty()) return;
  for (const auto& p : changed) {
    dirs_.remove(p.path());
    if (auto parent = kestrum_core::path_util::parent(p.path())) dirs_.remove(std::string(*parent));
  }
}

void DirectoryNames::forget_all() {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  dirs_.clear();
}

DirNames DirectoryNames::list(const std::string& dir, std::string_view suffix) {
  DirNames out;
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return out;
  out.exists = true;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.names.emplace_back(name);
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

} // namespace kestrum_fscache
