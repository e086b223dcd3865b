// The members of a Unix archive as the archive names them: the regular form ("!<arch>", with GNU
// and BSD member names) holds each member's bytes, the thin form ("!<thin>") only its header,
// the member being read from its own file. The symbol tables and the GNU name table are the
// archive's own and no members. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler::ar_members {

enum class Form { Regular, Thin };

struct Member {
  std::string name;      // as recorded: a thin archive's are paths relative to its directory
  std::string_view data; // the member's bytes within the archive; empty in a thin archive
};

struct Archive {
  Form form = Form::Regular;
  std::vector<Member> members; // in archive order
};

// Whether `head` (the first bytes of a file) opens an archive of either form.
bool is_archive(std::string_view head);

// The archive `bytes` (the whole file) holds; none when it is no archive or is malformed. The
// members' data views point into `bytes`.
std::optional<Archive> read_archive(std::string_view bytes);

} // namespace kestrum_compiler::ar_members
