/*
 * Works out which files an assembler run reads besides its source, and whether a compile may hand
 * the assembler such text at all. `gnu_as_dependencies` takes the names from a dependency listing,
 * while `files_read_by` scans assembler text for `.incbin` and `.include` and follows the
 * includes. Around them stand tests on command lines and source text; those that open source files
 * answer true when one cannot be read, so doubt counts as yes. Answers about assemblers and about
 * `asm` in sources are kept in tables keyed by content hash, each behind a mutex.
 */
#include "kestrum-daemon/toolchain/assembler_reads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/compile_hash.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"

namespace kestrum_daemon::toolchain {
namespace {

// The dot has to count, or `.incbin` would not be read as one word. The cast keeps negative `char`
// values out of `isalnum`, where they are undefined.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$' ||
         c == '@';
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads assembler text one statement at a time.
class StatementReader {
public:
  explicit StatementReader(std::string_view text) : t_(text) {}

  // Each round takes one statement: its labels, its first word, and an operand only if that word
  // is a file directive. `1: .INCBIN "a.bin",4` yields a.bin with `include` false: the label is
  // passed over, the name lowered, and `skip_statement` drops the rest.
  std::vector<FileDirective> directives() {
    std::vector<FileDirective> out;
    while (i_ < t_.size()) {
      skip_blanks();
      std::string_view word = read_word();
      while (!word.empty() && at(':')) { // a label
        ++i_;
        skip_blanks();
        word = read_word();
      }
      const std::string name = lower(word);
      if (name == ".incbin" || name == ".include") {
        skip_blanks();
        if (auto operand = read_operand()) out.push_back({name == ".include", std::move(*operand)});
      }
      skip_statement();
    }
    return out;
  }

private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

  // Blanks and C comments inside a statement.
  void skip_blanks() {
    for (;;) {
      while (i_ < t_.size() && blank(t_[i_])) ++i_;
      if (t_.substr(i_, 2) == "/*") {
        const auto end = t_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? t_.size() : end + 2;
        continue;
      }
      return;
    }
  }

  std::string_view read_word() {
    const std::size_t from = i_;
    while (i_ < t_.size() && word_char(t_[i_])) ++i_;
    return t_.substr(from, i_ - from);
  }

  // Must be called at an opening quote. It stops before an unescaped newline, so a string left
  // open costs one line and the newline still ends the statement.
  std::string read_string() {
    std::string out;
    ++i_; // the opening quote
    while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\n') {
      char c = t_[i_++];
      if (c == '\\' && i_ < t_.size()) {
        const char e = t_[i_++];
        if (e >= '0' && e <= '7') {
          // At most three octal digits are taken: `\101` goes through 1 and 8 to 65, which is `A`.
          int v = e - '0';
          for (int k = 0; k < 2 && i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '7'; ++k)
            v = v * 8 + (t_[i_++] - '0');
          c = static_cast<char>(v);
        } else {
          switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          default:
            c = e;
            break;
          }
        }
      }
      out.push_back(c);
    }
    if (at('"')) ++i_;
    return out;
  }

  // A bare operand ends at a blank, newline, `;`, `,` or `#`. If nothing stands before that, the
  // result is nullopt and `directives` records nothing.
  std::optional<std::string> read_operand() {
    if (at('"')) return read_string();
    const std::size_t from = i_;
    while (i_ < t_.size() && !blank(t_[i_]) && t_[i_] != '\n' && t_[i_] != ';' && t_[i_] != ',' &&
           t_[i_] != '#')
      ++i_;
    if (i_ == from) return std::nullopt;
    return std::string(t_.substr(from, i_ - from));
  }

  // To the start of the next statement, past strings and comments.
  void skip_statement() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\n' || c == ';') {
        ++i_;
        return;
      }
      if (c == '"') {
        (void)read_string();
      } else if (c == '#') {
        const auto end = t_.find('\n', i_);
        // Stops at the newline, not past it, so that the next round ends the statement there.
        i_ = end == std::string_view::npos ? t_.size() : end;
      } else if (t_.substr(i_, 2) == "/*") {
        skip_blanks();
      } else {
        ++i_;
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::vector<FileDirective> file_directives(std::string_view text) {
  return StatementReader(text).directives();
}

// Widens each hit to the whole identifier around it, so `plasma` does not count. In `__asm__` the
// hit at 2 widens to the range 0 to 7 and matches. Comments and strings are searched like code.
bool names_asm_statement(std::string_view text) {
  const auto ident = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
  };
  for (std::size_t at = text.find("asm"); at != std::string_view::npos;
       at = text.find("asm", at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && ident(text[begin - 1])) --begin;
    std::size_t end = at + 3;
    while (end < text.size() && ident(text[end])) ++end;
    const std::string_view word = text.substr(begin, end - begin);
    if (word == "asm" || word == "__asm" || word == "__asm__") return true;
  }
  return false;
}

// A plain search: a name inside a comment or a longer word counts too, so true means only that the
// text may hold a directive.
bool names_file_directive(std::string_view text) {
  return text.find(".incbin") != std::string_view::npos ||
         text.find(".include") != std::string_view::npos;
}

// With `a.o: x.inc a.s`, cwd `/w` and a listed input, the names are x.inc and a.s; the last is
// dropped and `/w/x.inc` is returned if it exists. Text without a colon and space gives nullopt,
// which callers must tell apart from an empty list.
std::optional<std::vector<NormalizedPath>> gnu_as_dependencies(std::string_view text,
                                                               const NormalizedPath& source,
                                                               std::string_view cwd,
                                                               AssemblerInput input) {
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      name.push_back(' ');
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!name.empty()) names.push_back(std::exchange(name, {}));
    } else {
      name.push_back(c);
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  // GNU as lists the files it opened last first: its input comes at the end.
  if (input == AssemblerInput::Listed && !names.empty()) names.pop_back();
  std::vector<NormalizedPath> out;
  for (const std::string& n : names) {
    NormalizedPath p(n.starts_with('/') ? n : kestrum_core::path_util::join(cwd, n));
    if (p != source && exists(p.path()) && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Whether the line hands the assembler an option `wanted` accepts, through -Wa (split at commas)
// or -Xassembler.
template <class Wanted>
bool line_passes_assembler(std::span<const std::string> args, Wanted wanted) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-Xassembler" && i + 1 < args.size() && wanted(std::string_view(args[i + 1])))
      return true;
    if (!a.starts_with("-Wa,")) continue;
    // `-Wa,-I,x` is tested as `-I` and then `x`. At the last piece `comma` is npos, and `substr`
    // takes all that is left.
    for (std::string_view rest = a.substr(4);;) {
      const auto comma = rest.find(',');
      if (wanted(rest.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

} // namespace

// The compiler's own `-MD` does not count, since only pieces meant for the assembler reach this
// test.
bool line_asks_assembler_deps(std::span<const std::string> args) {
  return line_passes_assembler(args, [](std::string_view piece) {
    return piece == "--MD" || piece == "-MD" || piece.starts_with("--MD=");
  });
}

bool line_gives_assembler_include_dirs(std::span<const std::string> args) {
  return line_passes_assembler(args,
                               [](std::string_view piece) { return piece.starts_with("-I"); });
}

// Turns a compile line into one that stops at assembler text: `-O2 -c a.c -o a.o -MD` becomes `-O2
// a.c -S -fno-integrated-as -o` followed by `out`. Lines that ask for LLVM output, link-time
// optimisation or saved temporaries give nullopt.
std::optional<std::vector<std::string>> clang_assembly_line(std::span<const std::string> args,
                                                            const std::string& out) {
  // Options dropped with the value that follows them.
  constexpr std::array<std::string_view, 4> kWithValue = {"-o", "-MF", "-MT", "-MQ"};
  constexpr std::array<std::string_view, 7> kAlone = {"-c",   "-S",  "-E", "-MD",
                                                      "-MMD", "-MP", "-MG"};
  std::vector<std::string> line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-emit-llvm" || a.starts_with("-flto") || a.starts_with("-save-temps") ||
        a == "--save-temps")
      return std::nullopt;
    if (std::find(kWithValue.begin(), kWithValue.end(), a) != kWithValue.end()) {
      // Steps over the value as well; left behind, it would look like an input file.
      ++i;
      continue;
    }
    if (std::find(kAlone.begin(), kAlone.end(), a) != kAlone.end()) continue;
    if (a.size() > 2 && (a.starts_with("-o") || a.starts_with("-MF") || a.starts_with("-MT") ||
                         a.starts_with("-MQ")))
      continue;
    line.emplace_back(a);
  }
  for (const char* a : {"-S", "-fno-integrated-as", "-o"}) line.emplace_back(a);
  line.push_back(out);
  return line;
}

// Works through a stack of texts that starts with `text`: an `.include` file adds its own text, an
// `.incbin` file is only listed. A file that is not found or cannot be read sets `unknown` and
// ends the scan, so `files` is then incomplete.
AssemblerFiles files_read_by(std::string_view text, std::string_view cwd) {
  AssemblerFiles out;
  std::vector<std::string> texts{std::string(text)};
  std::vector<NormalizedPath> included; // text already read for its directives
  while (!texts.empty()) {
    const std::string current = std::move(texts.back());
    texts.pop_back();
    for (const FileDirective& d : file_directives(current)) {
      // Relative names are taken from `cwd`, even when the directive stands in an included file.
      const NormalizedPath file(
          d.operand.starts_with('/') ? d.operand : kestrum_core::path_util::join(cwd, d.operand));
      if (!is_regular(file.path())) {
        out.unknown = fmt::format("the assembler reads {}, not found from {}", d.operand, cwd);
        return out;
      }
      if (std::find(out.files.begin(), out.files.end(), file) == out.files.end())
        out.files.push_back(file);
      // Each included file is read once, so files that include each other cannot keep the loop
      // going.
      if (!d.include || std::find(included.begin(), included.end(), file) != included.end())
        continue;
      included.push_back(file);
      std::string error;
      auto bytes = read_output(file, error);
      if (!bytes) {
        out.unknown = fmt::format("cannot read {}: {}", file.path(), error);
        return out;
      }
      texts.push_back(std::move(*bytes));
    }
  }
  return out;
}

// Looks up by `hash`, not by path, so the same content under two paths shares one answer. The lock
// is not held while the process runs; two threads may then both ask, and the later insert just
// replaces the earlier one.
bool is_gnu_assembler(const std::string& path, const kestrum_hash::ContentHash& hash) {
  static std::mutex mutex;
  static std::unordered_map<kestrum_hash::ContentHash, bool> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(hash); it != known.end()) return it->second;
  }
  platform::ProcessSpec spec{path, {"--version"}, "/", std::nullopt, std::nullopt, {}, {}};
  auto ran = platform::run_process(spec);
  const bool gnu =
      ran && ran->exit_code == 0 && ran->stdout_bytes.find("GNU assembler") != std::string::npos;
  std::lock_guard lock(mutex);
  known.insert_or_assign(hash, gnu);
  return gnu;
}

// A null `hashed` only skips the lookup. An unreadable file answers true, and nothing is recorded
// for it.
bool AsmStatements::names(const std::string& path, const kestrum_hash::ContentHash* hashed) {
  if (hashed) {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(*hashed); it != known_.end()) return it->second;
  }
  std::string error;
  const std::optional<std::string> bytes = read_output(NormalizedPath(path), error);
  if (!bytes) return true;
  const bool found = names_asm_statement(*bytes);
  std::lock_guard lock(mutex_);
  if (known_.size() >= kCapacity) known_.clear();
  // The key is the hash of the bytes just searched, not `hashed`: the file may have changed since
  // that was taken, and the answer must belong to the content.
  known_.insert_or_assign(kestrum_hash::hash_bytes(*bytes), found);
  return found;
}

AsmStatements& asm_statements() {
  static AsmStatements table;
  return table;
}

bool assembly_source(const NormalizedPath& source, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    std::string_view language;
    if (a == "-x" && i + 1 < args.size())
      language = args[i + 1];
    else if (a.starts_with("-x") && a.size() > 2)
      language = a.substr(2);
    // The prefix also covers `assembler-with-cpp`. Such a `-x` decides wherever it stands on the
    // line.
    if (language.starts_with("assembler")) return true;
  }
  const std::string_view p = source.path();
  for (std::string_view suffix : {".s", ".S", ".sx", ".asm"})
    if (p.ends_with(suffix)) return true;
  return false;
}

// Stops at the first file that gives a yes and never opens those under `system_dirs`. With no file
// left to look at the answer is false, unless the `AsmStatement` rule finds that the source itself
// is assembly.
bool may_hand_assembler_text(kestrum_fscache::CacheSystem& cache, const NormalizedPath& source,
                             std::span<const NormalizedPath> files,
                             std::span<const NormalizedPath> system_dirs,
                             std::span<const std::string> args, std::uint64_t since,
                             DirectiveRule rule) {
  if (rule == DirectiveRule::AsmStatement && assembly_source(source, args)) return true;
  for (const NormalizedPath& f : files) {
    if (inside_any(f, system_dirs)) continue;
    if (rule == DirectiveRule::DirectiveName) {
      std::string error;
      const auto bytes = read_output(f, error);
      if (!bytes || names_file_directive(*bytes)) return true;
      continue;
    }
    // With a hash, `names` can answer from its table without reading the file; without one it has
    // to read.
    const auto hashed = hash_input(cache, f.path(), since);
    if (asm_statements().names(f.path(), hashed ? &hashed->hash : nullptr)) return true;
  }
  return false;
}

} // namespace kestrum_daemon::toolchain
