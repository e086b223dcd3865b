/*
 * Stamps each declared output path on construction, then stamps it again on removal and unlinks
 * the regular files whose stamp differs.
 */
#include "platform/cut_outputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

CutOutputs::CutOutputs(const std::vector<std::string>& outputs,
                       const std::optional<std::string>& cwd) {
  outputs_.reserve(outputs.size());
  for (const std::string& out : outputs) {
    if (out.empty()) continue;
    std::string path = out.front() == '/' || !cwd ? out : *cwd + "/" + out;
    std::optional<Stamp> before = stamp_of(path);
    outputs_.push_back(Output{std::move(path), before});
  }
}

// Follows a symbolic link: the file at its end is the one a tool writes through it.
std::optional<CutOutputs::Stamp> CutOutputs::stamp_of(const std::string& path) {
  struct stat st {};
  // A missing path, a failed stat and anything but a regular file all give no stamp, so a
  // directory or device is never unlinked.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev,          st.st_ino,          st.st_size,
               st.st_mtim.tv_sec,  st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec};
}

void CutOutputs::remove_written() const {
  for (const Output& out : outputs_) {
    const std::optional<Stamp> now = stamp_of(out.path);
    // An empty earlier stamp differs from any present one, so a newly made file goes too.
    if (now && now != out.before) ::unlink(out.path.c_str());
  }
}

} // namespace platform
