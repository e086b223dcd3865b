/*
 * Reproduces the dependency file that a gcc or clang client asked for, so that its build tool
 * finds the text the compiler would have written. The command line is read into a request, which
 * is resolved with the working directory and output path into the depfile's location, targets and
 * style. The compiler's own depfile is read back for its dependencies, and these are rendered
 * again with the escaping and line wrapping of that style and written for the peer. For "-MMD" the
 * compiler is run with "-MD" and the system headers are dropped only when the client's file is
 * written. The functions keep no state between calls; what one learns is passed to the next as
 * values.
 */
#include "kestrum-daemon/toolchain/client_depfile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-depgraph/source_text.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::toolchain {
namespace {

// The value of a value-taking option at `args[i]`, written separately or joined; advances `i`
// past a separate value.
std::optional<std::string> value_of(std::span<const std::string> args, std::size_t& i,
                                    std::string_view option) {
  // On success `i` rests on the last argument used, so the caller's own increment moves past the
  // value. On no match `i` is unchanged and the caller can try the next option.
  const std::string& a = args[i];
  if (a == option) {
    // An option at the very end of the line has no value and counts as no match.
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  }
  // The joined form needs at least one character after the option: "-MTfoo" gives "foo".
  if (a.size() > option.size() && a.starts_with(option)) return a.substr(option.size());
  return std::nullopt;
}

using kestrum_depgraph::depfile::MakeSyntax;

// The client's depfile as its build tool reads it: the first rule, "\ ", "\<tab>", "\#" and
// "$$" unescaped.
constexpr MakeSyntax kClientDepfile{.rules = MakeSyntax::Rules::First,
                                    .separator = MakeSyntax::Separator::ColonBeforeBlank,
                                    .blanks = " \t",
                                    .escaped = " \t#",
                                    .dollars = MakeSyntax::Dollars::Doubled};

// The columns past which each compiler starts a new line.
constexpr std::size_t kGccWrapColumn = 72;
constexpr std::size_t kClangWrapColumn = 75;

// "$" doubled, "#" and the blanks in `blanks` behind a backslash, the backslashes before such a
// blank doubled: how make reads a file name back.
std::string make_escaped(std::string_view text, std::string_view blanks) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (blanks.find(c) != std::string_view::npos) {
      // Counts the run backwards in the input, not in `out`; the run itself has already been
      // copied, so adding one backslash for each doubles it.
      for (std::size_t j = i; j > 0 && text[j - 1] == '\\'; --j) out += '\\';
      out += '\\';
    } else if (c == '$') {
      out += '$';
    } else if (c == '#') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// gcc: each name after the first behind a space; one that would pass the wrap column goes onto
// a new line (the last one ended by " \\"), behind a space there too.
std::string render_gcc(std::span<const std::string> targets, std::span<const std::string> deps,
                       PhonyTargets phony, std::size_t source_at) {
  std::string out;
  std::size_t column = 0;
  // Names arrive escaped, so the backslashes count towards the column.
  const auto put = [&](std::string_view name) {
    if (column > 0) {
      // The separating space is not part of the test: at column 70 a name of 2 characters still
      // fits (72), one of 3 goes onto a new line.
      if (column + name.size() > kGccWrapColumn) {
        out += " \\\n";
        column = 0;
      }
      ++column;
      out += ' ';
    }
    column += name.size();
    out += name;
  };
  // The targets must already be in make syntax; unlike the dependencies, they are written as they
  // come.
  for (const std::string& t : targets) put(t);
  out += ':';
  ++column;
  for (const std::string& dep : deps) put(escape_dependency(dep, DepfileStyle::Gcc));
  out += '\n';
  // A rule without prerequisites for each dependency keeps make from failing when a header is
  // deleted. The source gets none, and is told by its index in `deps`.
  if (phony == PhonyTargets::Yes)
    for (std::size_t i = 0; i < deps.size(); ++i)
      if (i != source_at) out += escape_dependency(deps[i], DepfileStyle::Gcc) + ":\n";
  return out;
}

// clang: targets wrapped onto lines that start with two spaces, dependencies onto lines that
// start with one and a space before the name; a dependency's width counts unescaped, and room is
// kept for the " \\" that would end its line.
std::string render_clang(std::span<const std::string> targets, std::span<const std::string> deps,
                         PhonyTargets phony, std::size_t source_at) {
  std::string out;
  std::size_t column = 0;
  for (const std::string& t : targets) {
    // The first target is written without a separator and is not wrapped, however long it is.
    if (column == 0) {
      column += t.size();
    } else if (column + t.size() + 2 > kClangWrapColumn) {
      column = t.size() + 2;
      out += " \\\n  ";
    } else {
      column += t.size() + 1;
      out += ' ';
    }
    out += t;
  }
  out += ':';
  ++column;
  for (const std::string& dep : deps) {
    // Counts 1 for the space before the name and 2 for a closing " \\": at column 60 a dependency
    // of 12 characters fits (75), one of 13 starts a new line.
    if (column + dep.size() + 1 + 2 > kClangWrapColumn) {
      out += " \\\n ";
      // The wrap writes one space and the line below it writes the second, so the count restarts
      // at 2.
      column = 2;
    }
    out += ' ';
    out += escape_dependency(dep, DepfileStyle::Clang);
    column += dep.size() + 1;
  }
  out += '\n';
  // Unlike the gcc form, an empty line comes before each of these rules.
  if (phony == PhonyTargets::Yes)
    for (std::size_t i = 0; i < deps.size(); ++i)
      if (i != source_at) out += "\n" + escape_dependency(deps[i], DepfileStyle::Clang) + ":\n";
  return out;
}

// Whether `path` lies inside `dir` (by whole components).
bool inside(const std::string& path, const std::string& dir) {
  // "/usr/include2/x.h" starts with "/usr/include" but has "2" where a separator would be, so it
  // is outside. The size test comes before the index, so a path equal to the directory is not read
  // past its end. An empty directory contains nothing.
  if (dir.empty() || !path.starts_with(dir)) return false;
  return dir.back() == '/' || path.size() == dir.size() || path[dir.size()] == '/';
}

} // namespace

// Targets add up in command line order, while for the depfile and output operands the last one
// given wins.
DepfileRequest read_depfile_request(std::span<const std::string> args) {
  DepfileRequest r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-MD" || a == "-MMD") {
      r.writes_depfile = true;
      // Assigned each time instead of only set, so the later of "-MD" and "-MMD" decides.
      r.user_headers_only = a == "-MMD";
    } else if (a == "-MP") {
      r.phony_targets = true;
    } else if (auto t = value_of(args, i, "-MT")) {
      // Kept as the client wrote it, since "-MT" promises no quoting; "-MQ" text is quoted at
      // once. The flag lets `depfile_targets` tell the two apart when it orders them.
      r.targets.push_back({*t, false});
    } else if (auto q = value_of(args, i, "-MQ")) {
      r.targets.push_back({quote_make_target(*q), true});
    } else if (auto f = value_of(args, i, "-MF")) {
      r.depfile_operand = *f;
    } else if (auto o = value_of(args, i, "-o")) {
      r.output_operand = *o;
    }
  }
  return r;
}

// Works on its own copy of the arguments. The compiler then lists system headers too, so a change
// in one can be noticed, and `write_client_depfile` takes them out of the client's copy.
std::optional<std::vector<std::string>> with_full_dependencies(const DepfileRequest& request,
                                                               std::vector<std::string> args) {
  bool replaced = false;
  for (std::string& a : args) {
    if (a == "-MMD") {
      a = "-MD";
      replaced = true;
    }
  }
  // The request wants user headers only but no argument could be changed to give the full list, so
  // there is no line to offer.
  if (request.user_headers_only && !replaced) return std::nullopt;
  return args;
}

// Compares the whole name, letter case included. The first two variables make gcc write
// dependencies to a file they name.
bool is_output_variable(std::string_view name) {
  // clang's driver writes the options it runs with, the headers read, its diagnostics or process
  // statistics where one of the last four is set.
  static constexpr std::array<std::string_view, 6> kVariables = {
      "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES", "CC_PRINT_OPTIONS",
      "CC_PRINT_HEADERS",    "CC_LOG_DIAGNOSTICS",  "CC_PRINT_PROC_STAT"};
  return std::find(kVariables.begin(), kVariables.end(), name) != kVariables.end();
}

// Gives the first argument, or else the first variable name, that asks for output beyond what
// `read_depfile_request` sees; the text serves as the reason. None means nothing of the kind was
// found.
std::optional<std::string>
hidden_dependency_output(std::span<const std::string> args,
                         std::span<const std::pair<std::string, std::string>> env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-Wp,")) {
      // Index 3 is the comma of "-Wp,", and each round looks just behind a comma. In
      // "-Wp,-DX,-MD,f.d" the first look finds "-D" and the second, behind the comma at 7, finds
      // "-M". A trailing comma compares an empty rest and does not match.
      for (std::size_t at = 3; at != std::string::npos; at = a.find(',', at + 1))
        if (a.compare(at + 1, 2, "-M") == 0) return a;
    } else if (a == "-Xpreprocessor" && i + 1 < args.size() && args[i + 1].starts_with("-M")) {
      return a + " " + args[i + 1];
    }
  }
  // Being set is enough, whatever the value.
  for (const auto& [name, value] : env)
    if (is_output_variable(name)) return name;
  return std::nullopt;
}

std::string quote_make_target(std::string_view target) {
  return make_escaped(target, " \t");
}

// The texts returned are ready for make and go into the rendered rule unchanged.
std::vector<std::string> depfile_targets(const DepfileRequest& request,
                                         std::string_view default_output, TargetOrder order) {
  // Without "-MT" or "-MQ" the output's name is the target, quoted as "-MQ" would quote it.
  if (request.targets.empty()) return {quote_make_target(default_output)};
  std::vector<std::string> out;
  if (order == TargetOrder::AsGiven) {
    for (const auto& t : request.targets) out.push_back(t.text);
    return out;
  }
  for (const auto& t : request.targets)
    if (t.quoted) out.push_back(t.text);
  // With "-MQ q1 -MQ q2 -MT t1 -MT t2" the list starts as q1 q2. Placing t1 at index 0 moves q1 to
  // the end (t1 q2 q1), then t2 at index 1 moves q2 there (t1 t2 q1 q2).
  std::size_t unquoted = 0; // the -MT targets lead; the first -MQ one after them is swapped out
  for (const auto& t : request.targets) {
    if (t.quoted) continue;
    std::string text = t.text;
    // When there are no quoted targets, the count equals the size each time, so the targets are
    // just appended.
    if (unquoted != out.size()) std::swap(out[unquoted], text);
    ++unquoted;
    out.push_back(std::move(text));
  }
  return out;
}

std::optional<ClientDepfile> client_depfile(const DepfileRequest& request,
                                            kestrum_compiler::CompilerFamily family,
                                            const NormalizedPath& cwd, const NormalizedPath& output,
                                            std::string_view default_output,
                                            const NormalizedPath& source) {
  using kestrum_compiler::CompilerFamily;
  // Other compiler families have no style to render here, so they get none, as does a line that
  // asks for no depfile.
  if (!request.writes_depfile || (family != CompilerFamily::Gcc && family != CompilerFamily::Clang))
    return std::nullopt;
  ClientDepfile d;
  // A relative "-MF" operand is taken from the working directory. Without one, the output's
  // extension is replaced: "/w/a.o" gives "/w/a.d".
  d.path = request.depfile_operand
               ? cwd.join(*request.depfile_operand)
               : NormalizedPath(kestrum_core::path_util::with_extension(output.path(), "d"));
  // The target is the "-o" operand as the client spelled it, not the resolved `output` path,
  // because make matches targets by their text.
  d.targets =
      depfile_targets(request, request.output_operand.value_or(std::string(default_output)),
                      family == CompilerFamily::Gcc ? TargetOrder::Gcc : TargetOrder::AsGiven);
  d.phony = request.phony_targets;
  d.user_headers_only = request.user_headers_only;
  d.style = family == CompilerFamily::Gcc ? DepfileStyle::Gcc : DepfileStyle::Clang;
  d.source = source;
  return d;
}

std::optional<std::vector<std::string>> depfile_dependencies(std::string_view text) {
  return kestrum_depgraph::depfile::read_dependencies(text, kClientDepfile);
}

CompilerDepfile read_compiler_depfile(const NormalizedPath& path, const std::string& source,
                                      const std::string& cwd) {
  namespace depfile = kestrum_depgraph::depfile;
  CompilerDepfile d;
  auto bytes = kestrum_depgraph::source_text::read_whole_file(path.path());
  if (!bytes) {
    // The read error travels in `scan`, and no dependency texts are set.
    d.scan = std::unexpected(depfile::DepfileError::from_io(bytes.error()));
    return d;
  }
  // Taken before the encoding check, so the texts stay available when that check fails and `scan`
  // holds an error.
  d.dependency_texts = depfile_dependencies(*bytes);
  if (auto valid = platform::validate_utf8(*bytes); !valid) {
    // Sets this failure apart from an unreadable file, which also ends up as an error in `scan`.
    d.unrecordable_path = true;
    d.scan = std::unexpected(
        depfile::DepfileError::from_io(platform::IoError::other(valid.error().message())));
    return d;
  }
  d.scan = depfile::parse_depfile(*bytes, source, cwd);
  return d;
}

// Only the gcc style puts a backslash before a tab; clang's leaves it as it is.
std::string escape_dependency(std::string_view dep, DepfileStyle style) {
  return make_escaped(dep, style == DepfileStyle::Gcc ? " \t" : " ");
}

std::string render_depfile(std::span<const std::string> targets, std::span<const std::string> deps,
                           PhonyTargets phony, DepfileStyle style, std::size_t source_at) {
  return style == DepfileStyle::Gcc ? render_gcc(targets, deps, phony, source_at)
                                    : render_clang(targets, deps, phony, source_at);
}

// Joins each dependency to the working directory first, so a relative spelling matches the full
// source path. When none matches, the answer is 0 and the first dependency is treated as the
// source.
std::size_t source_position(std::span<const std::string> deps, const NormalizedPath& source,
                            const NormalizedPath& cwd) {
  for (std::size_t i = 0; i < deps.size(); ++i)
    if (cwd.join(deps[i]) == source) return i;
  return 0;
}

// Directories are compared against the joined path, but the dependency is kept in its original
// spelling, since that is what the client's file shows.
std::vector<std::string> without_system_headers(std::span<const std::string> deps,
                                                std::span<const NormalizedPath> system_dirs,
                                                const NormalizedPath& cwd, std::size_t source_at) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const std::string path = cwd.join(deps[i]).path();
    bool system = false;
    for (const NormalizedPath& dir : system_dirs) system = system || inside(path, dir.path());
    // The source stays even when it lies in a system directory, as it is no header.
    if (i == source_at || !system) kept.push_back(deps[i]);
  }
  return kept;
}

std::expected<void, platform::IoError> write_depfile(const NormalizedPath& path,
                                                     std::string_view text,
                                                     const kestrum_protocol::Peer& peer) {
  // A view of the caller's text, not a copy.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return artifacts::write_in_place_output(path, bytes, artifacts::plain_mode(std::nullopt, peer),
                                          peer);
}

std::expected<void, platform::IoError>
write_client_depfile(const ClientDepfile& d, std::span<const std::string> deps,
                     std::span<const NormalizedPath> system_dirs, const NormalizedPath& cwd,
                     const kestrum_protocol::Peer& peer) {
  const PhonyTargets phony = d.phony ? PhonyTargets::Yes : PhonyTargets::No;
  // This index holds for the full list only.
  const std::size_t source_at = source_position(deps, d.source, cwd);
  if (!d.user_headers_only)
    return write_depfile(d.path, render_depfile(d.targets, deps, phony, d.style, source_at), peer);
  const std::vector<std::string> kept = without_system_headers(deps, system_dirs, cwd, source_at);
  // Dropping headers shifts the indexes, so the source is looked up again: with "/usr/include/x.h"
  // before "a.c" it moves from 1 to 0. The old index would give the source a phony rule and could
  // deny one to a header.
  return write_depfile(
      d.path, render_depfile(d.targets, kept, phony, d.style, source_position(kept, d.source, cwd)),
      peer);
}

} // namespace kestrum_daemon::toolchain
