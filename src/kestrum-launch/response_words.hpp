// The words of the response files a command line names ("@file"), read as GCC reads them, so that
// the launcher sees a "-c" that sits inside one. Reads files from the working directory; callable
// from the launcher's one thread.
#pragma once

#include <string>
#include <vector>

namespace kestrum_launch {

// The words of every response file `args` name, nested ones included, in order: words split at
// white space, single and double quotes grouping, a backslash taking the next character as it
// is. An "@file" that cannot be read is a word of its own, as the tool takes it; nesting stops at
// a depth of 16 and the files are read up to 4 MiB in all.
std::vector<std::string> response_words(const std::vector<std::string>& args);

// The words of one response file's text.
std::vector<std::string> split_response_text(const std::string& text);

} // namespace kestrum_launch
