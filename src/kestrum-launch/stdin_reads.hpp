// Whether a command line reads this process's standard input, which the daemon's run of it never
// has: such a line runs here (a "-" source, `rustc -`, `ar -M`, also a "-" inside a response file).
// Pure function over text, callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace kestrum_launch {

// `response_words` are the words of the response files `args` name (see response_words.hpp).
bool reads_stdin(const std::string& tool, const std::vector<std::string>& args,
                 const std::vector<std::string>& response_words);

} // namespace kestrum_launch
