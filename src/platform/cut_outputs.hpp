// The files a child process was declared to write, as they were before it started, so that a run
// cut before its end (see ProcessSpec::outputs) can take back what it made: a half-written object
// at a build's path would be taken as up to date by the next build. Thread-safety: each value
// belongs to the one run it was made for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

class CutOutputs {
public:
  CutOutputs() = default;
  // Notes what each of `outputs` (a relative one joined to `cwd`, else to this process's working
  // directory) is now.
  CutOutputs(const std::vector<std::string>& outputs, const std::optional<std::string>& cwd);

  // Removes each file that was made or changed since: called once the run's process group has
  // ended, so that nothing writes to them any more.
  void remove_written() const;

private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool operator==(const Stamp&) const = default;
  };
  struct Output {
    std::string path;
    std::optional<Stamp> before; // none: nothing was there
  };
  static std::optional<Stamp> stamp_of(const std::string& path);

  std::vector<Output> outputs_;
};

} // namespace platform
