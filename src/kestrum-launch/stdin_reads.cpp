/*
 * Joins three checks, one of which is enough; arguments and response-file words are judged in
 * separate calls, so neither list is read as continuing the other.
 */
#include "kestrum-launch/stdin_reads.hpp"

#include "kestrum-compiler/stdin_line.hpp"
#include "kestrum-launch/archive_guard.hpp"

namespace kestrum_launch {

bool reads_stdin(const std::string& tool, const std::vector<std::string>& args,
                 const std::vector<std::string>& response_words) {
  using kestrum_compiler::stdin_line::reads_standard_input;
  return reads_script_from_stdin(tool, args) || reads_standard_input(args) ||
         reads_standard_input(response_words);
}

} // namespace kestrum_launch
