// Where rustc writes the files a line asks for with "--emit" (its library once per crate type,
// metadata, dep-info, assembly, LLVM IR and bitcode, MIR, objects): a kind sent to a path of its
// own ("asm=x.s") goes there; with "-o" the one kind left without a path goes to the "-o" file,
// and when several are left each takes the "-o" file's stem in its directory ("--out-dir" is then
// ignored); otherwise each goes to "--out-dir" (else the working directory), the library and
// metadata named after the crate, the other kinds after the crate name the line gives (else the
// crate root's stem as written), each with the extra file-name part.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum_compiler::rustc_emit {

struct EmitRequest {
  std::string kind;                // "link", "dep-info", "asm", ...
  std::optional<std::string> path; // as written after "="
};

// Adds the kinds of one "--emit" value ("link,dep-info=x.d"), each kind once: a later path for
// a kind replaces an earlier one.
void add_emit_value(std::string_view value, std::vector<EmitRequest>& out);

struct RustcNaming {
  std::string crate_name; // "--crate-name", else the crate root's stem with "-" read as "_"
  std::string file_stem;  // "--crate-name", else the crate root's stem as written
  std::string extra;      // "-C extra-filename"
  std::optional<std::string> output;  // "-o"
  std::optional<std::string> out_dir; // "--out-dir"
  std::vector<std::string> crate_types;
  std::vector<EmitRequest> emits; // none: the library alone
};

struct EmittedFile {
  std::string kind;
  std::string path; // as rustc forms it: relative to the working directory unless absolute
};

// The files in `emits` order; a library once per crate type ("lib" and "rlib" give an rlib,
// "staticlib" an archive). A kind rustc does not know names no file.
std::vector<EmittedFile> emitted_files(const RustcNaming& naming);

// The file extension rustc gives an emit kind's file other than the library; none for a kind it
// does not know.
std::optional<std::string_view> emit_extension(std::string_view kind);

} // namespace kestrum_compiler::rustc_emit
