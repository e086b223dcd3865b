// The linker-level reading shared by the GNU ld and LLD scan and by the arguments a compiler
// driver hands to its linker ("-Wl," pieces, "-Xlinker" values, "-l", "-L"): outputs, input
// files, library directories and requests with their link mode. Single-threaded value type.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-compiler/parse_linker.hpp"

namespace kestrum_compiler::parse_linker {

enum class KeyArgs { Record, Omit };
// Whether "-o" may name the output here (the linker's own line) or makes the line uncacheable
// (a driver passing "-o" through "-Wl," writes somewhere its own "-o" does not say).
enum class OutputOption { Accepted, Refused };

class LinkerArgReader {
public:
  // "-L" directories go to `dirs` (the line's own, or those a driver passes on).
  LinkerArgReader(LinkerInvocation& inv, std::vector<std::string>& dirs, KeyArgs keys,
                  OutputOption output, LinkMode mode)
      : inv_(inv), dirs_(dirs), keys_(keys), output_option_(output), mode_(mode) {}

  // Whether the linker option `a` takes the next argument as its value.
  static bool takes_separate_value(std::string_view a);

  // Reads `a`; `next` is the argument after it, if any. Returns true when `next` was consumed.
  bool take(std::string_view a, const std::string* next);

  const std::optional<std::string>& output() const { return output_; }
  const std::optional<std::string>& refusal() const { return refusal_; }

private:
  void key(std::string_view a) {
    if (keys_ == KeyArgs::Record) inv_.key_args.emplace_back(a);
  }
  void input(std::string_view path) { inv_.inputs.emplace_back(path); }
  void library(std::string_view name) {
    inv_.libraries.push_back({std::string(name), mode_, inv_.inputs.size()});
  }
  void refuse(std::string reason) {
    if (!refusal_) refusal_ = std::move(reason);
  }
  bool take_valued(std::string_view a, const std::string* next);
  // "-Map", "--dependency-file", "--why-extract" in their spellings: the file is an output.
  bool take_listing(std::string_view a, const std::string* next);
  void symbols(std::string_view option, std::string_view path);

  LinkerInvocation& inv_;
  std::vector<std::string>& dirs_;
  KeyArgs keys_;
  OutputOption output_option_;
  LinkMode mode_;
  std::vector<LinkMode> saved_modes_; // "--push-state" keeps the mode for "--pop-state"
  bool order_sensitive_ = false;      // an option seen that changes how later files are read
  std::optional<std::string> output_;
  std::optional<std::string> refusal_;
};

// What the driver argument `args[i]` hands to its linker: the pieces of "-Wl,a,b" (a piece that
// names an option's value may stand in the next "-Wl,"), or the values of a run of "-Xlinker v"
// ("--for-linker" alike), which may split an option from its value; `last` is the index of the
// last argument it takes. None when `args[i]` hands nothing on.
struct HandedToLinker {
  std::vector<std::string> pieces;
  std::size_t last = 0;
};
std::optional<HandedToLinker> handed_to_linker(std::span<const std::string> args, std::size_t i,
                                               GnuDriver driver);

// The flags among linker arguments that choose shared or static libraries for the "-l" after
// them ("-Bstatic", "-Bdynamic", "--push-state", ...), in their order.
std::vector<std::string> link_mode_flags_among(std::span<const std::string> pieces);

// The "-L" directories among linker arguments, in their order.
std::vector<std::string> library_dirs_among(std::span<const std::string> pieces);

} // namespace kestrum_compiler::parse_linker
