// Path pieces by the rules of the ordinary path type: the final component, its stem and
// extension, the parent, an extension swap and the join rule. Only "/" separates components; a
// "." component inside or at the end of a path is skipped, one at the very start is kept. Pure
// functions on byte strings (no file-system access), callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum_core::path_util {

// The final component when it is an ordinary name; none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path);

// The text after the last "." of the file name; none without a file name, without a ".", or when
// the name begins with its only "." (".bashrc"). "a." has the empty extension.
std::optional<std::string_view> extension(std::string_view path);

// The file name without its extension and the "." before it (".bashrc" stays whole).
std::optional<std::string_view> file_stem(std::string_view path);

// The path without its final component, trailing "/" and inner "." dropped; none for "" and "/".
// A single relative name has the empty parent.
std::optional<std::string_view> parent(std::string_view path);

// The path cut after its file stem, then "." and `ext` unless `ext` is empty. A path without a
// file name comes back unchanged.
std::string with_extension(std::string_view path, std::string_view ext);

// An absolute `component` replaces `base`; otherwise one "/" goes between them unless `base` is
// empty or already ends in "/". Nothing is normalised.
std::string join(std::string_view base, std::string_view component);

} // namespace kestrum_core::path_util
