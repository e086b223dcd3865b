#include "kestrum-compiler/link_common.hpp"

#include <fmt/format.h>

#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {

std::string response_file_reason(std::string_view arg) {
  return fmt::format("response file argument not cacheable: {}", arg);
}

std::optional<std::string> response_file_refusal(std::span<const std::string> args) {
  for (const std::string& a : args)
    if (is_response_file_arg(a)) return response_file_reason(a);
  return std::nullopt;
}

std::string msvc_option_name(std::string_view arg) {
  std::string name = ascii_upper(arg);
  if (!name.empty() && name.front() == '-') name.front() = '/';
  return name;
}

} // namespace kestrum_compiler
