// What an archiver does with its members' times and owners when the line says neither "D" nor
// "U": GNU ar is built either way (Debian's zeroes them), llvm-ar zeroes them. Both say which in
// their help ("[D] - use zero for timestamps and uids/gids (default)"), so each archiver file is
// asked once and the answer kept by the file's identity (an upgraded tool is asked again). The
// same help tells GNU ar, which ignores "u" when it zeroes the stamps, from the others.
// Thread-safety: `ArchiverDefaults` may be shared by any number of threads; `ask` and
// `zeroes_by_default` run the tool and block (call them from the blocking pool). `read_help` and
// `help_says_zeroed` are pure.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrum_compiler {

// Whether an archiver's help names "D" as its default.
bool help_says_zeroed(std::string_view help);

// What an archiver's help says of it.
struct ArchiverHelp {
  bool zeroes_by_default = false;
  // Whether it compares its members' dates for "u" only when it keeps real stamps: GNU ar
  // ignores "u" under "D" (its usage line offers "[emulation options]"); llvm-ar compares the
  // file's date with the archive's copy under either.
  bool dates_only_when_real = false;
  bool operator==(const ArchiverHelp&) const = default;
};

ArchiverHelp read_help(std::string_view help);

class ArchiverDefaults {
public:
  // What the archiver at `path` (resolved, absolute) says of itself. A tool that cannot be
  // asked, or does not say, counts as one that keeps real stamps and compares dates under both.
  ArchiverHelp ask(const std::string& path);
  bool zeroes_by_default(const std::string& path) { return ask(path).zeroes_by_default; }

private:
  std::mutex mutex_;
  std::map<std::string, ArchiverHelp> answers_; // by file identity
};

} // namespace kestrum_compiler
