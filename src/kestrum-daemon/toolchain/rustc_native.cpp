/*
 * Finds the static native libraries that rustc copies into an rlib, so that they count as inputs,
 * and checks an rlib against them. bundled_libraries merges the "-l" options with the `link`
 * attributes scanned from the sources; find_native_libraries looks the resulting file names up in
 * the search directories and gathers files, watched places and member names. unexplained_members
 * needs those member names sorted, as a completed search leaves them, to pick out the members of
 * an rlib that nothing accounts for. A reason not to store is handed back as text rather than
 * thrown.
 */
#include "kestrum-daemon/toolchain/rustc_native.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "kestrum-compiler/ar_members.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/rust_tokens.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;
using Certainty = NativeLibrary::Certainty;

namespace {

namespace path_util = kestrum_core::path_util;

// Whether a modifier list ("+bundle,-verbatim") turns `name` on, given its default.
bool modifier_on(std::string_view list, std::string_view name, bool by_default) {
  // The last mention wins: "+bundle,-bundle" ends off. An entry "bundle" without a sign is
  // compared as "undle" and so has no effect.
  bool on = by_default;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view m = list.substr(0, comma);
    if (m.size() > 1 && m.substr(1) == name) on = m.front() == '+';
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return on;
}

std::string file_name_of(std::string_view name, bool verbatim) {
  return verbatim ? std::string(name) : fmt::format("lib{}.a", name);
}

// Libraries are one when their file names are equal. Certainty moves from Perhaps to Bundled and
// not back, so the order of the calls does not affect it.
void add_library(std::vector<NativeLibrary>& out, NativeLibrary lib) {
  auto it = std::find_if(out.begin(), out.end(),
                         [&](const NativeLibrary& l) { return l.file_name == lib.file_name; });
  if (it == out.end())
    out.push_back(std::move(lib));
  else if (lib.certainty == Certainty::Bundled)
    it->certainty = Certainty::Bundled;
}

// "-l [KIND[:MODIFIERS]=]NAME[:RENAME]": the static library it bundles; a rename names the
// library rustc looks for instead of the one an attribute names.
std::optional<NativeLibrary> from_option(std::string_view value) {
  // For "static:+verbatim=foo:bar.a" the kind is static, the modifiers are "+verbatim" and the
  // rename leaves bar.a, which is taken as it stands; without the modifier it would become
  // libbar.a.a.
  const auto eq = value.find('=');
  if (eq == std::string_view::npos) return std::nullopt; // no kind: a dynamic library
  const std::string_view kind_part = value.substr(0, eq);
  const auto colon = kind_part.find(':');
  const std::string_view kind = kind_part.substr(0, colon);
  const std::string_view modifiers =
      colon == std::string_view::npos ? std::string_view() : kind_part.substr(colon + 1);
  if (kind != "static" || !modifier_on(modifiers, "bundle", true)) return std::nullopt;
  std::string_view name = value.substr(eq + 1);
  if (const auto rename = name.find(':'); rename != std::string_view::npos)
    name = name.substr(rename + 1);
  if (name.empty()) return std::nullopt;
  return NativeLibrary{file_name_of(name, modifier_on(modifiers, "verbatim", false)),
                       Certainty::Bundled};
}

// The index just past the bracket or parenthesis that closes the one at `open`.
std::size_t closing(const std::vector<RustToken>& t, std::size_t open, char left, char right) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i].is_punct(left)) ++depth;
    if (t[i].is_punct(right) && --depth == 0) return i + 1;
  }
  // An unclosed bracket runs to the end of the tokens, which keeps the callers' loops within the
  // vector.
  return t.size();
}

// The arguments of one `link(...)` from `open` (its parenthesis) to `end`.
void read_link_arguments(const std::vector<RustToken>& t, std::size_t open, std::size_t end,
                         LinkAttributes& out) {
  std::optional<std::string_view> name, kind, modifiers;
  for (std::size_t i = open + 1; i + 1 < end; ++i) {
    if (t[i].is_punct('(')) {
      // One less than the index past the group, since the loop adds it back. A `name = ...` inside
      // the group is thereby not read as a key of the link.
      i = closing(t, i, '(', ')') - 1; // `cfg(...)` and the like
      continue;
    }
    if (t[i].kind != RustToken::Kind::Ident || !t[i + 1].is_punct('=')) continue;
    const std::string_view key = t[i].text;
    if (key != "name" && key != "kind" && key != "modifiers") continue;
    if (i + 2 >= end || t[i + 2].kind != RustToken::Kind::Str || t[i + 2].escaped) {
      out.macro_made = true; // `$name`, a macro call: not a value the text shows
      return;
    }
    (key == "name" ? name : key == "kind" ? kind : modifiers) = t[i + 2].text;
    i += 2;
  }
  // An attribute without a kind stops here too, as an empty optional differs from "static".
  if (!name || kind != "static" || !modifier_on(modifiers.value_or(""), "bundle", true)) return;
  // Perhaps, because a cfg can leave the attribute out and the text does not show whether it does.
  add_library(out.libraries,
              {file_name_of(*name, modifier_on(modifiers.value_or(""), "verbatim", false)),
               Certainty::Perhaps});
}

// Follows links, and any failure of stat counts as absent. `regular` is written only when the
// result is true.
bool exists(const NormalizedPath& p, bool& regular) {
  struct stat st {};
  if (::stat(p.path().c_str(), &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  return true;
}

std::string base_name(std::string_view path) {
  auto name = path_util::file_name(path);
  return std::string(name ? *name : path);
}

void add_once(std::vector<NormalizedPath>& list, NormalizedPath p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

// The library file rustc took: an input, with the names its members take in the rlib and, for a
// thin one, the member files it stands for.
void take_library(const NormalizedPath& file, NativeInputs& out) {
  add_once(out.files, file);
  out.member_names.push_back(base_name(file.path()));
  std::string error;
  const auto bytes = read_output(file, error);
  if (!bytes) {
    out.unstorable = fmt::format("cannot read the native library {}: {}", file.path(), error);
    return;
  }
  const auto archive = kestrum_compiler::ar_members::read_archive(*bytes);
  if (!archive) return; // rustc fails on it, and nothing is stored
  const auto dir = path_util::parent(file.path());
  for (const auto& m : archive->members) {
    out.member_names.push_back(base_name(m.name));
    // A thin archive holds paths instead of data: member obj/a.o of /w/out/libz.a adds the file
    // /w/out/obj/a.o, while the member name noted is a.o.
    if (archive->form == kestrum_compiler::ar_members::Form::Thin && dir)
      add_once(out.files, m.name.starts_with('/') ? NormalizedPath(m.name)
                                                  : NormalizedPath(*dir).join(m.name));
  }
}

} // namespace

void add_link_attributes(std::string_view text, LinkAttributes& out) {
  const std::vector<RustToken> t = rust_tokens(text);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t[i].is_punct('#')) continue;
    std::size_t open = i + 1;
    if (t[open].is_punct('!')) ++open;
    if (open >= t.size() || !t[open].is_punct('[')) continue;
    const std::size_t end = closing(t, open, '[', ']');
    // `#[link(...)]`, also inside `#[cfg_attr(..., link(...))]`.
    for (std::size_t j = open + 1; j + 1 < end; ++j)
      if (t[j].is_ident("link") && t[j + 1].is_punct('('))
        read_link_arguments(t, j + 1, closing(t, j + 1, '(', ')'), out);
    i = end - 1;
  }
}

std::vector<NativeLibrary> bundled_libraries(const kestrum_depgraph::rustc_args::RustcArgs& args,
                                             const LinkAttributes& attributes) {
  std::vector<NativeLibrary> out;
  for (const std::string& value : args.native_libs)
    if (auto lib = from_option(value)) add_library(out, std::move(*lib));
  // Options went in first, so a library that an option and an attribute both name keeps its place
  // among the options and stays Bundled.
  for (const NativeLibrary& lib : attributes.libraries) add_library(out, lib);
  return out;
}

NativeInputs find_native_libraries(std::span<const NativeLibrary> libraries,
                                   std::span<const NormalizedPath> dirs) {
  NativeInputs out;
  for (const NativeLibrary& lib : libraries) {
    bool found = false;
    // The first directory that has the file wins. With libz.a in the second of two directories,
    // the path in the first goes to `places`, since a file appearing there later would be taken
    // instead.
    for (const NormalizedPath& dir : dirs) {
      const NormalizedPath place = dir.join(lib.file_name);
      bool regular = false;
      if (!exists(place, regular)) {
        add_once(out.places, place);
        continue;
      }
      if (!regular) {
        out.unstorable = fmt::format("{} is not a file", place.path());
        return out;
      }
      take_library(place, out);
      found = true;
      break;
    }
    // A library that is Perhaps bundled may be missing without a complaint, and an earlier reason
    // is not overwritten here.
    if (!found && lib.certainty == Certainty::Bundled && !out.unstorable)
      out.unstorable = fmt::format(
          "rustc bundled {}, which none of its native search directories holds", lib.file_name);
  }
  std::sort(out.member_names.begin(), out.member_names.end());
  out.member_names.erase(std::unique(out.member_names.begin(), out.member_names.end()),
                         out.member_names.end());
  return out;
}

std::optional<std::string> unfollowed_native_dir(std::string_view written, std::string_view cwd) {
  std::string path = written.starts_with('/') ? std::string() : std::string(cwd);
  std::vector<std::string> prefixes; // each prefix of the path, as the system walks it
  bool named = false;                // a component other than ".." came before
  for (std::string_view rest = written; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // After a link, ".." leads to the parent of the link's target, not back to where the path came
    // from, so x/../lib is refused. Leading ones pass: "../n" under /w/a gives the prefix /w/a/..
    // and then /w/a/../n.
    if (part == ".." && named)
      return fmt::format("native search directory {} goes back through a directory with \"..\"",
                         written);
    named = named || part != "..";
    path += "/" + std::string(part);
    prefixes.push_back(path);
  }
  for (const std::string& p : prefixes) {
    struct stat st {};
    // stat follows links and lstat does not, so the second succeeding after the first failed shows
    // a link that cannot be followed. Prefixes are tried shortest first, and nothing can exist
    // below the first missing one.
    if (::stat(p.c_str(), &st) == 0) continue;
    if (::lstat(p.c_str(), &st) == 0)
      return fmt::format("native search directory {} is reached through a link to nothing: {}",
                         written, p);
    break; // missing: its place is watched
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>>
unexplained_members(std::string_view rlib, std::span<const std::string> member_names) {
  // None means the bytes are no regular archive; an empty list means that every member is
  // accounted for.
  const auto archive = kestrum_compiler::ar_members::read_archive(rlib);
  if (!archive || archive->form != kestrum_compiler::ar_members::Form::Regular) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& m : archive->members) {
    // These are rustc's own: the metadata and the objects of its codegen units.
    if (m.name == "lib.rmeta" || m.name.ends_with(".rcgu.o")) continue;
    if (std::binary_search(member_names.begin(), member_names.end(), m.name)) continue;
    out.push_back(m.name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<NormalizedPath>
target_library_dir(const kestrum_depgraph::rustc_args::RustcArgs& args,
                   const std::optional<std::string>& toolchain_sysroot,
                   const std::optional<std::string>& host) {
  std::optional<NormalizedPath> sysroot = args.sysroot;
  if (!sysroot && toolchain_sysroot) sysroot = NormalizedPath(*toolchain_sysroot);
  std::optional<std::string> target = args.target ? args.target : host;
  if (!sysroot || !target || target->empty()) return std::nullopt;
  // A target given as a specification file is named by its stem: specs/board.json gives
  // lib/rustlib/board/lib.
  if (target->ends_with(".json")) {
    auto stem = path_util::file_stem(*target);
    if (!stem) return std::nullopt;
    target = std::string(*stem);
  }
  return sysroot->join(fmt::format("lib/rustlib/{}/lib", *target));
}

} // namespace kestrum_daemon::toolchain
