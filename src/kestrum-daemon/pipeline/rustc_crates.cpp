#include "kestrum-daemon/pipeline/rustc_crates.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/pipeline/compiler_identity.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_core::NormalizedPath;

namespace {

// Loaded by name without the crate naming them: the preludes, the crates injected for tests,
// procedural macros, panics and coverage, and the runtime every crate links with.
constexpr std::array<std::string_view, 9> kImplicitCrates = {
    "std",          "core",        "alloc",
    "proc_macro",   "test",        "compiler_builtins",
    "panic_unwind", "panic_abort", "profiler_builtins"};

bool ident_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool ident_char(char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}

// The identifiers and punctuation of Rust source text; comments, strings and character literals
// are passed over (a lifetime is a quote and an identifier).
class Tokens {
public:
  explicit Tokens(std::string_view text) : t_(text) {}

  // The next token: an identifier (raw ones without their "r#"), or one punctuation character;
  // empty at the end.
  std::string_view next() {
    for (;;) {
      if (i_ >= t_.size()) return {};
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (t_.substr(i_, 2) == "//") {
        const auto nl = t_.find('\n', i_);
        i_ = nl == std::string_view::npos ? t_.size() : nl;
      } else if (t_.substr(i_, 2) == "/*") {
        skip_block_comment();
      } else if (c == '"') {
        skip_string(i_ + 1);
      } else if (c == '\'') {
        skip_quote();
      } else if (auto raw = raw_string_start()) {
        skip_raw_string(*raw);
      } else if ((c == 'b' || c == 'c') && i_ + 1 < t_.size() && t_[i_ + 1] == '"') {
        skip_string(i_ + 2);
      } else if (c == 'b' && i_ + 1 < t_.size() && t_[i_ + 1] == '\'') {
        ++i_;
        skip_quote();
      } else if (ident_start(c)) {
        if (t_.substr(i_, 2) == "r#" && i_ + 2 < t_.size() && ident_start(t_[i_ + 2])) i_ += 2;
        const std::size_t start = i_;
        while (i_ < t_.size() && ident_char(t_[i_])) ++i_;
        return t_.substr(start, i_ - start);
      } else {
        return t_.substr(i_++, 1);
      }
    }
  }

private:
  void skip_block_comment() {
    int depth = 0;
    while (i_ < t_.size()) {
      if (t_.substr(i_, 2) == "/*") {
        ++depth;
        i_ += 2;
      } else if (t_.substr(i_, 2) == "*/") {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }
  // From just after the opening quote to just after the closing one.
  void skip_string(std::size_t from) {
    i_ = from;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    i_ = std::min(i_ + 1, t_.size());
  }
  // A character literal ('a', '\n', '\u{1F600}') or the quote of a lifetime ('a).
  void skip_quote() {
    if (i_ + 1 < t_.size() && t_[i_ + 1] == '\\') {
      const auto close = t_.find('\'', i_ + 3);
      i_ = close == std::string_view::npos ? t_.size() : close + 1;
      return;
    }
    // One character (UTF-8: its lead byte and continuation bytes), then the closing quote.
    std::size_t j = i_ + 1;
    if (j < t_.size()) ++j;
    while (j < t_.size() && (static_cast<unsigned char>(t_[j]) & 0xC0) == 0x80) ++j;
    i_ = j < t_.size() && t_[j] == '\'' ? j + 1 : i_ + 1;
  }
  // At r"…", r#"…"#, br"…" or cr"…": the number of hashes.
  std::optional<std::size_t> raw_string_start() const {
    std::size_t j = i_;
    if (j < t_.size() && (t_[j] == 'b' || t_[j] == 'c')) ++j;
    if (j >= t_.size() || t_[j] != 'r') return std::nullopt;
    ++j;
    std::size_t hashes = 0;
    while (j < t_.size() && t_[j] == '#') ++hashes, ++j;
    if (j >= t_.size() || t_[j] != '"') return std::nullopt;
    return hashes;
  }
  void skip_raw_string(std::size_t hashes) {
    const auto open = t_.find('"', i_);
    std::string close = "\"" + std::string(hashes, '#');
    const auto end = t_.find(close, open + 1);
    i_ = end == std::string_view::npos ? t_.size() : end + close.size();
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

void add_name(std::vector<std::string>& names, std::string_view name) {
  auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) names.emplace(it, name);
}

bool is_crate_file(std::string_view name) {
  return name.starts_with("lib") &&
         (name.ends_with(".rlib") || name.ends_with(".rmeta") || name.ends_with(".so"));
}

} // namespace

void add_extern_crates(std::string_view text, ExternCrates& out) {
  Tokens tokens(text);
  std::string_view before2, before1;
  for (std::string_view t = tokens.next(); !t.empty(); t = tokens.next()) {
    if (before2 == "extern" && before1 == "crate") {
      if (t == "$")
        out.macro_made = true;
      else if (ident_start(t.front()) && t != "self")
        add_name(out.names, t);
    }
    before2 = before1;
    before1 = t;
  }
}

std::vector<std::string> searched_crates(const kestrum_depgraph::rustc_args::RustcArgs& args,
                                         std::span<const std::string> named) {
  std::vector<std::string> names;
  for (std::string_view n : kImplicitCrates) add_name(names, n);
  for (const std::string& n : args.bare_externs) add_name(names, n);
  for (const std::string& n : named) add_name(names, n);
  // rustc takes a crate given with its path from there and looks for it nowhere else.
  std::erase_if(names, [&](const std::string& n) {
    return std::any_of(args.externs.begin(), args.externs.end(), [&](const auto& e) {
      return kestrum_depgraph::rustc_args::extern_crate_name(e.name) == n;
    });
  });
  return names;
}

std::vector<NormalizedPath> crate_files(std::span<const NormalizedPath> dirs) {
  std::vector<NormalizedPath> out;
  for (const NormalizedPath& dir : dirs) {
    DIR* d = ::opendir(dir.path().c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR || !is_crate_file(e->d_name)) continue;
      out.push_back(dir.join(e->d_name));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<NormalizedPath> crate_candidates(std::span<const NormalizedPath> files,
                                             std::span<const NormalizedPath> dirs,
                                             std::span<const std::string> names) {
  std::vector<NormalizedPath> out;
  for (const NormalizedPath& f : files) {
    const auto parent = kestrum_core::path_util::parent(f.path());
    const auto name = kestrum_core::path_util::file_name(f.path());
    if (!parent || !name || !is_crate_file(*name)) continue;
    const NormalizedPath dir(*parent);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) continue;
    const std::string_view rest = name->substr(3);
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return rest.starts_with(n); }))
      out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

kestrum_fscache::FileIdentity directory_identity(const NormalizedPath& dir) {
  const auto floor = file_time_floor();
  kestrum_fscache::FileIdentity id = identify(dir);
  if (!id.stamp) return id;
  auto time_of = [](const kestrum_fscache::FileTime& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec)));
  };
  // An entry added within the same tick of the kernel's file clock leaves the stamp unchanged.
  if (time_of(id.stamp->mtime) >= floor || time_of(id.stamp->ctime) >= floor) id.usable = false;
  return id;
}

} // namespace kestrum_daemon::pipeline
