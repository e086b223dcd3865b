/*
 * Strips the jobserver words from the make variables of an environment, in place, by splitting
 * each value at blanks and joining the words that are kept.
 */
#include "kestrum-daemon/toolchain/jobserver_env.hpp"

namespace kestrum_daemon::toolchain {

namespace {

bool is_jobserver_option(std::string_view word) {
  return word.starts_with("--jobserver-fds=") || word.starts_with("--jobserver-auth=");
}

} // namespace

std::string without_jobserver_options(std::string_view flags) {
  std::string out;
  bool first = true;
  for (;;) {
    const auto blank = flags.find(' ');
    const std::string_view word = flags.substr(0, blank);
    if (!is_jobserver_option(word)) {
      // `first` turns false at the first kept word, even an empty one: " -j4" splits into "" and
      // "-j4", and joining them gives the leading blank back.
      if (!first) out.push_back(' ');
      out.append(word);
      first = false;
    }
    if (blank == std::string_view::npos) break;
    flags.remove_prefix(blank + 1);
  }
  return out;
}

void drop_jobserver_options(std::optional<std::vector<std::pair<std::string, std::string>>>& env) {
  if (!env) return;
  for (auto& [name, value] : *env)
    if (name == "MAKEFLAGS" || name == "MFLAGS" || name == "CARGO_MAKEFLAGS")
      value = without_jobserver_options(value);
}

} // namespace kestrum_daemon::toolchain
