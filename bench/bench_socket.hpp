// Helpers shared by the benchmarks that talk to the daemon's socket: the daemon's server run in
// the benchmark's own process, and blocking Unix-socket client calls. The functions work on the
// caller's descriptor only; an `InProcessDaemon` is built once and used from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "kestrum-daemon/server/server.hpp"
#include "kestrum-daemon/server/tool_handler.hpp"
#include "kestrum-protocol/wire.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace bench_socket {

inline int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

inline bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put <= 0) std::abort();
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

// One whole frame, its little-endian length prefix included; aborts when the peer closes early.
inline std::vector<std::uint8_t> read_frame(int fd) {
  std::vector<std::uint8_t> frame(4);
  if (!read_exact(fd, frame.data(), 4)) std::abort();
  const std::size_t len =
      frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::size_t>(frame[3]) << 24;
  frame.resize(4 + len);
  if (len > 0 && !read_exact(fd, frame.data() + 4, len)) std::abort();
  return frame;
}

// One request and its reply over `fd`; aborts when the reply does not decode.
inline kestrum_protocol::Response exchange(int fd, const kestrum_protocol::Request& request) {
  const auto frame = kestrum_protocol::encode_frame(request).value();
  write_all(fd, frame.data(), frame.size());
  auto whole = read_frame(fd);
  auto decoded = kestrum_protocol::decode_frame<kestrum_protocol::Response>(whole);
  if (!decoded || !*decoded) std::abort();
  return std::move(**decoded);
}

// A session of this process working in `cwd`, started over `fd`; its id.
inline std::string start_session(int fd, const std::string& cwd) {
  kestrum_protocol::Request::SessionStart start;
  start.client_pid = static_cast<std::uint32_t>(::getpid());
  start.working_dir = cwd;
  const kestrum_protocol::Response r = exchange(fd, kestrum_protocol::Request{start});
  const auto* started = r.get_if<kestrum_protocol::Response::SessionStarted>();
  if (!started) std::abort();
  return started->session_id;
}

// The daemon's server in this process, on a runtime of its own, listening on `socket` with its
// cache under `cache`. Benchmarks keep it until the process exits.
struct InProcessDaemon {
  platform::Runtime runtime{std::max(2u, std::thread::hardware_concurrency())};
  std::optional<kestrum_daemon::server::DaemonServer> server;
  std::future<void> running;
  std::string endpoint;

  InProcessDaemon(const std::filesystem::path& socket, const std::filesystem::path& cache,
                  std::shared_ptr<kestrum_daemon::server::ToolRequestHandler> handler)
      : endpoint(socket.native()) {
    (void)platform::log::init("error");
    auto strand = asio::make_strand(runtime.executor());
    auto bound = kestrum_daemon::server::DaemonServer::bind(
        endpoint, strand, kestrum_core::NormalizedPath(cache), std::move(handler));
    if (!bound) std::abort();
    server.emplace(std::move(*bound));
    running = asio::co_spawn(strand, server->run({0}), asio::use_future);
  }
};

} // namespace bench_socket
