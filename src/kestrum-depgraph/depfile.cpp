#include "kestrum-depgraph/depfile.hpp"

#include <atomic>
#include <filesystem>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/source_text.hpp"
#include "kestrum-depgraph/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::depfile {

using namespace source_text;
using namespace unicode_text;

namespace {

std::atomic<std::uint64_t> generated_depfiles{0};

bool is_drive_colon(std::string_view t, std::size_t p) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p < 1 || !alpha(t[p - 1])) return false;
  if (p >= 2 && (alpha(t[p - 2]) || digit(t[p - 2]))) return false;
  return p + 1 < t.size() && (t[p + 1] == '\\' || t[p + 1] == '/');
}

struct Token {
  std::string text;
  // The token ends in a ":" that no backslash escapes: it names the target of a further rule
  // (as -MP writes for every header), not a dependency.
  bool rule_target = false;
};

std::vector<Token> tokenize(std::string_view t) {
  std::vector<Token> tokens;
  Token cur;
  bool in_token = false;
  auto finish = [&] {
    if (in_token && !cur.text.empty()) tokens.push_back(std::move(cur));
    cur = Token{};
    in_token = false;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      finish();
      continue;
    }
    in_token = true;
    if (c == '\\' && i + 1 < t.size() && (t[i + 1] == ' ' || t[i + 1] == '#')) {
      cur.text.push_back(t[++i]);
      cur.rule_target = false;
      continue;
    }
    // Make reads "$$" as one "$"; the compilers write every "$" of a path so.
    if (c == '$' && i + 1 < t.size() && t[i + 1] == '$') {
      cur.text.push_back(t[++i]);
      cur.rule_target = false;
      continue;
    }
    cur.rule_target = c == ':' && !(i > 0 && t[i - 1] == '\\');
    cur.text.push_back(c);
  }
  finish();
  return tokens;
}

std::string join_to(std::string_view cwd, std::string_view path) {
  if (cwd.empty()) return std::string(path);
  std::string joined(cwd);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(path);
  return joined;
}

} // namespace

std::string DepfileError::message() const {
  if (kind == Kind::Io) return "depfile I/O error: " + io.message();
  return "malformed depfile: " + text;
}

NormalizedPath resolve_dep_path(std::string_view path, std::string_view cwd) {
  DepPathResolver resolver(cwd);
  return resolver.resolve(path);
}

NormalizedPath DepPathResolver::resolve(std::string_view path) {
  // A path still relative (no working directory given) would resolve against the daemon's own
  // directory, which says nothing about the request: the walker leaves it lexical.
  if (!path.empty() && path.front() == '/') return walker_.record(path);
  return walker_.record(join_to(cwd_, path));
}

DepfilePlan prepare_depfile(DepfileSupport support,
                            const std::optional<NormalizedPath>& user_depfile,
                            DepsRequested requested, const NormalizedPath& output,
                            const NormalizedPath& depfile_dir) {
  using Kind = DepfileTarget::Kind;
  if (support == DepfileSupport::Unsupported) return {{}, {Kind::Off, {}}};
  if (user_depfile) return {{}, {Kind::User, *user_depfile}};
  if (requested == DepsRequested::Yes)
    return {{},
            {Kind::BesideOutput, NormalizedPath::from_string(
                                     kestrum_core::path_util::with_extension(output.path(), "d"))}};

  struct stat st {};
  if (::stat(depfile_dir.path().c_str(), &st) != 0) {
    std::error_code ignored;
    std::filesystem::create_directories(depfile_dir.fs_path(), ignored);
  }
  std::uint64_t n = generated_depfiles.fetch_add(1);
  auto file_stem = kestrum_core::path_util::file_stem(output.path());
  std::string_view stem =
      file_stem && platform::is_valid_utf8(*file_stem) ? *file_stem : std::string_view("depfile");
  std::string file = fmt::format("{}_{}_{}.d", stem, ::getpid(), n);
  NormalizedPath path = depfile_dir.join(file);
  return {{"-MD", "-MF", platform::utf8_lossy(path.path())}, {Kind::Generated, path}};
}

std::expected<ScanResult, DepfileError>
parse_depfile_path(const std::string& depfile, const std::string& source, const std::string& cwd) {
  auto bytes = read_whole_file(depfile);
  if (!bytes) return std::unexpected(DepfileError::from_io(bytes.error()));
  if (auto valid = platform::validate_utf8(*bytes); !valid)
    return std::unexpected(
        DepfileError::from_io(platform::IoError::other(valid.error().message())));
  return parse_depfile(*bytes, source, cwd);
}

std::expected<ScanResult, DepfileError>
parse_depfile(std::string_view text, const std::string& source, const std::string& cwd) {
  if (trim(text).empty()) return std::unexpected(DepfileError::malformed("empty depfile content"));
  const std::string spliced = splice_lines(text, " ");
  std::size_t sep = std::string::npos;
  for (std::size_t p = spliced.find(':'); p != std::string::npos; p = spliced.find(':', p + 1))
    if (!is_drive_colon(spliced, p)) {
      sep = p;
      break;
    }
  if (sep == std::string::npos)
    return std::unexpected(DepfileError::malformed("no colon separator found"));

  DepPathResolver resolver(cwd);
  const NormalizedPath resolved_source = resolver.resolve(source);
  ScanResult result;
  std::unordered_set<NormalizedPath> seen;
  for (auto& token : tokenize(std::string_view(spliced).substr(sep + 1))) {
    if (token.rule_target) continue;
    NormalizedPath p = resolver.resolve(token.text);
    if (p == resolved_source || !seen.insert(p).second) continue;
    result.resolved_includes.push_back(std::move(p));
  }
  result.links = resolver.take_links();
  return result;
}

} // namespace kestrum_depgraph::depfile
