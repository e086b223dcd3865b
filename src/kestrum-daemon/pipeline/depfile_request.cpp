/*
 * Turns the dependency options of a compiler command line into a DepfileRequest and answers later
 * questions from it. Targets are stored as they will be printed: -MQ text is quoted while parsing,
 * -MT text is kept raw, and the default output is quoted only when no target was given. A separate
 * search of arguments and environment finds dependency output requested by routes the parser does
 * not record.
 */
#include "kestrum-daemon/pipeline/depfile_request.hpp"

namespace kestrum_daemon::pipeline {
namespace {

// The value of a value-taking option at `args[i]`, written separately or joined; advances `i`
// past a separate value.
std::optional<std::string> value_of(std::span<const std::string> args, std::size_t& i,
                                    std::string_view option) {
  const std::string& a = args[i];
  if (a == option) {
    // An option that ends the command line has no value, so the caller's request stays as it was.
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  }
  if (a.size() > option.size() && a.starts_with(option)) return a.substr(option.size());
  return std::nullopt;
}

} // namespace

DepfileRequest read_depfile_request(std::span<const std::string> args) {
  DepfileRequest r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-MD" || a == "-MMD") {
      r.writes_depfile = true;
      // The later of -MD and -MMD decides, because each one overwrites this flag.
      r.user_headers_only = a == "-MMD";
    } else if (a == "-MP") {
      r.phony_targets = true;
    } else if (auto t = value_of(args, i, "-MT")) {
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

std::optional<std::vector<std::string>> with_full_dependencies(const DepfileRequest& request,
                                                               std::vector<std::string> args) {
  bool replaced = false;
  for (std::string& a : args) {
    if (a == "-MMD") {
      a = "-MD";
      replaced = true;
    }
  }
  // The request asked for user headers only, yet no argument is literally -MMD, so there is
  // nothing to rewrite and the caller gets none.
  if (request.user_headers_only && !replaced) return std::nullopt;
  return args;
}

std::optional<std::string>
hidden_dependency_output(std::span<const std::string> args,
                         std::span<const std::pair<std::string, std::string>> env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-Wp,")) {
      // Each comma starts a new piece: in "-Wp,-DX,-MD,a.d" the commas at 3 and 7 are tried, and
      // the second one matches.
      for (std::size_t at = 3; at != std::string::npos; at = a.find(',', at + 1))
        if (a.compare(at + 1, 2, "-M") == 0) return a;
    } else if (a == "-Xpreprocessor" && i + 1 < args.size() && args[i + 1].starts_with("-M")) {
      return a + " " + args[i + 1];
    }
  }
  for (const auto& [name, value] : env)
    if (name == "DEPENDENCIES_OUTPUT" || name == "SUNPRO_DEPENDENCIES") return name;
  return std::nullopt;
}

std::string quote_make_target(std::string_view target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ' ' || c == '\t') {
      // Backslashes before a blank are doubled, then the blank is escaped.
      for (std::size_t j = i; j > 0 && target[j - 1] == '\\'; --j) out += '\\';
      // One backslash before a blank thus becomes three: the original, its double, and the blank's
      // own escape.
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

std::vector<std::string> depfile_targets(const DepfileRequest& request,
                                         std::string_view default_output, TargetOrder order) {
  if (request.targets.empty()) return {quote_make_target(default_output)};
  std::vector<std::string> out;
  // AsGiven emits everything in the first pass and nothing in the second; any other order puts
  // unquoted targets first, so "-MQ x -MT y" gives y, x.
  for (bool quoted_pass : {false, true}) {
    for (const auto& t : request.targets)
      if (order == TargetOrder::AsGiven ? !quoted_pass : t.quoted == quoted_pass)
        out.push_back(t.text);
  }
  return out;
}

} // namespace kestrum_daemon::pipeline
