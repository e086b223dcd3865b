// The frames kestrum-launch exchanges with the daemon: the compile or link request a command line
// becomes, and the reply read as far as the launcher needs it. The bytes are the daemon's wire
// protocol (docs/formats.md, "Wire protocol"); this small second writer of it keeps the launcher
// free of the daemon's libraries, so that it starts as a small program does, and its tests hold it
// to the daemon's own codec. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_launch::wire {

inline constexpr std::uint32_t kProtocolVersion = 6;
// The largest length field either side accepts (the payload is at most 4 bytes less).
inline constexpr std::uint32_t kMaxFrameSize = 16 * 1024 * 1024;
// The length field and the version before every payload.
inline constexpr std::size_t kHeaderSize = 8;

// A command line as the build ran it: the tool as written, the arguments after it, the working
// directory, the environment as NAME=value entries (one without "=" is not a variable and is not
// sent) and the launcher's process id.
struct ToolLine {
  std::string tool;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  std::uint32_t pid = 0;
  // The words of the response files the arguments name (not sent: the daemon reads the files).
  std::vector<std::string> response_words;
};

// A compile (a "-c" or "/c" argument or response-file word of a tool that is no archiver, or a
// rustc tool) goes as `CompileEphemeral`; anything else (a link, an archive, a driver line that
// compiles and links) as `LinkEphemeral`.
enum class RequestKind { Compile, Link };
RequestKind request_kind(const ToolLine& line);

bool is_utf8(std::string_view text);

// The whole frame of the request for `line`; none when no request can carry it: a text that is
// not UTF-8 (the wire holds UTF-8 only), or a frame above `kMaxFrameSize`.
std::optional<std::string> request_frame(const ToolLine& line);

struct Reply {
  enum class Kind { ToolResult, ShuttingDown, Error, Pong, Other };
  Kind kind = Kind::Other;
  // ToolResult: what the tool did, and the warning a link reply may carry.
  std::int32_t exit_code = 0;
  std::string out;
  std::string err;
  std::optional<std::string> warning;
  // Error: its message. Pong, Other: what came instead ("reply variant 0").
  std::string message;
};

// The whole frame of a Ping request: what the launcher asks a daemon that is slow to reply, on a
// second connection, to learn whether it still serves.
std::string ping_frame();

// The length a frame header announces, or none when it is outside 4..kMaxFrameSize.
std::optional<std::uint32_t> frame_length(std::string_view header);

// The reply held by a frame's bytes after its header (`version` as the header gave it); none when
// they do not form one.
std::optional<Reply> decode_reply(std::uint32_t version, std::string_view payload);

} // namespace kestrum_launch::wire
