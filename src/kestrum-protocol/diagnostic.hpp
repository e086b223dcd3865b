// The diagnostic text form of messages and records, for debug log fields and "unexpected
// response: {}": a field-less variant is its name ("Pong"); one unnamed payload is
// "Name(payload)"; named fields are "Name { a: 1, b: \"x\" }". Texts and paths are quoted with
// escapes, optional values are "Some(..)" or "None", lists and byte buffers "[1, 2]", pairs
// "(a, b)", a NormalizedPath "NormalizedPath { path: \"..\", case_key: Some(\"..\") }".
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kestrum-protocol/messages.hpp"

namespace kestrum_protocol {

std::string diagnostic(const Request& value);
std::string diagnostic(const Response& value);
std::string diagnostic(const ArtifactData& value);
std::string diagnostic(const SessionStats& value);
std::string diagnostic(const DaemonStatus& value);
std::string diagnostic(const NormalizedPath& value);

} // namespace kestrum_protocol

template <> struct fmt::formatter<kestrum_protocol::Request> : fmt::formatter<std::string> {
  auto format(const kestrum_protocol::Request& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(kestrum_protocol::diagnostic(m), ctx);
  }
};
template <> struct fmt::formatter<kestrum_protocol::Response> : fmt::formatter<std::string> {
  auto format(const kestrum_protocol::Response& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(kestrum_protocol::diagnostic(m), ctx);
  }
};
