// Where a Clang driver looks for its configuration file (Clang 14's rules): the name `--config`
// gives (a path, holding a "/", is no search: the file is the line's input); without it, a name
// made of the program's own name when that has a target prefix ("x86_64-linux-gnu-clang" looks for
// "x86_64-linux-gnu-clang.cfg", then "x86_64-linux-gnu.cfg"), the architecture put right first
// when the line changes it ("-m32" on an "x86_64-" name looks for "i386-linux-gnu-clang.cfg" and
// "i386.cfg" before). A name is looked for in the directories `--config-user-dir=` and
// `--config-system-dir=` give, then in the driver's own directory. The first regular file among
// the places is read; every place before it decides too. Pure functions over text, callable from
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler {

// The places in search order, as absolute paths. `program` is the file name the driver was
// started by; `driver_dir` the driver's own directory (the directory of the executable the name
// leads to, or of the name itself under `-no-canonical-prefixes`); `cwd` the working directory.
// None for a line that looks for no configuration file, or names it by a path.
std::vector<std::string> clang_config_places(std::string_view program, std::string_view driver_dir,
                                             std::span<const std::string> args,
                                             std::string_view cwd);

// The target prefix of the program name a Clang driver was started by ("x86_64-linux-gnu" of
// "x86_64-linux-gnu-clang++"), which it takes for its target when the line names none; empty
// when there is none.
std::string clang_target_prefix(std::string_view program);

// The first word of a configuration file's text that is not a plain flag, if any. A plain flag
// changes only how the driver compiles what the line names, and the key holds it with the file's
// bytes: an optimization level, a warning option, a macro definition or removal, a language
// standard, an include directory joined to its option, a machine option other than `-mllvm`,
// `-pthread`, `-pipe`, and an `-f` option that names no file, directory, program or added output
// (profiles, plugins, linkers, sanitizer lists, modules, records, traces, dumps and the like are
// not plain). Anything else (an input or output, a search directory, `-B`, `-M` options,
// `-save-temps`, `-g` whose objects hold the working directory, a nested configuration file,
// quoting) is not: a line reading such a file is not kept.
std::optional<std::string> clang_config_unplain_word(std::string_view text);

// The first edit of a CCC_OVERRIDE_OPTIONS value that is not the addition of a plain flag
// (`+FLAG` or `^FLAG`, after an optional leading `#`), if any: a line under such a value is not
// kept.
std::optional<std::string> clang_override_unplain_edit(std::string_view value);

} // namespace kestrum_compiler
