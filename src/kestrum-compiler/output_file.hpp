// Whether the file a compile writes can be kept and handed back: the classification is textual
// and cannot tell that an output path names a device, a FIFO or a directory, so the compile path
// asks here once the path is joined to the request's working directory. Reads file metadata only;
// callable from any thread.
#pragma once

#include <optional>
#include <string>

#include "kestrum-compiler/not_cacheable.hpp"

namespace kestrum_compiler {

// "output is not a regular file: {}" when `path` exists (following symbolic links) and is not a
// regular file ("-o /dev/null"); none when it is one or does not exist yet. Other failures of the
// look-up are the compile's to report: none.
std::optional<NotCacheable> refuse_special_output(const std::string& path);

} // namespace kestrum_compiler
