// What an archiver does with its members' times and owners when the line says neither "D" nor
// "U": GNU ar is built either way (Debian's zeroes them), llvm-ar zeroes them. Both say which in
// their help ("[D] - use zero for timestamps and uids/gids (default)"), so each archiver file is
// asked once and the answer kept by the file's identity (an upgraded tool is asked again).
// Thread-safety: `ArchiverDefaults` may be shared by any number of threads; `zeroes_by_default`
// runs the tool and blocks (call it from the blocking pool). `help_says_zeroed` is pure.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrum_compiler {

// Whether an archiver's help names "D" as its default.
bool help_says_zeroed(std::string_view help);

class ArchiverDefaults {
public:
  // Whether the archiver at `path` (resolved, absolute) zeroes member times and owners by
  // default. A tool that cannot be asked, or does not say, counts as one that does not.
  bool zeroes_by_default(const std::string& path);

private:
  std::mutex mutex_;
  std::map<std::string, bool> answers_; // by file identity
};

} // namespace kestrum_compiler
