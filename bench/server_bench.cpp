// Request round trips through the daemon's server (accept loop, connection task, dispatch,
// reply) against a bare Unix-socket echo server that reads the same request frame and writes a
// reply of the same size, measured side by side in each iteration. `ratio` is the server's
// round trip over the echo's; one connection, and 64 clients at once each on its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrum-protocol/wire.hpp"
#include "testing/temp_dir.hpp"

#include "bench_socket.hpp"

namespace {

using bench_socket::connect_to;
using bench_socket::InProcessDaemon;
using bench_socket::read_exact;
using bench_socket::read_frame;
using bench_socket::write_all;
namespace fs = std::filesystem;
using kestrum_protocol::Request;
using kestrum_protocol::Response;

// One thread per connection: read a request frame, answer `reply_size` bytes.
class EchoServer {
public:
  EchoServer(std::string path, std::size_t request_size, std::size_t reply_size)
      : path_(std::move(path)), request_size_(request_size), reply_size_(reply_size) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 256);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<std::uint8_t> in(request_size_), out(reply_size_, 0);
          while (read_exact(c, in.data(), in.size())) write_all(c, out.data(), out.size());
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::size_t reply_size() const { return reply_size_; }

private:
  std::string path_;
  std::size_t request_size_, reply_size_;
  int fd_ = -1;
  std::thread acceptor_;
};

// The daemon's server in this process, for the whole run.
struct Daemon {
  kestrum_testing::TempDir tmp{"kestrum-bench"};
  fs::path dir = tmp.path();
  InProcessDaemon server{dir / "sock", dir / "c",
                         std::make_shared<kestrum_daemon::server::UnsupportedToolHandler>()};
  const std::string& endpoint() const { return server.endpoint; }
};

Daemon& daemon() {
  static Daemon* d = new Daemon; // never destroyed: the server runs until the process exits
  return *d;
}

std::vector<std::uint8_t> frame_of(const Request& r) {
  return kestrum_protocol::encode_frame(r).value();
}

// The reply's size, asked once.
std::size_t reply_size(const std::vector<std::uint8_t>& request) {
  const int fd = connect_to(daemon().endpoint());
  write_all(fd, request.data(), request.size());
  const std::size_t size = read_frame(fd).size();
  ::close(fd);
  return size;
}

// The echo server standing in for the daemon on one request kind: made once, on first use.
EchoServer& echo_for(const std::string& name, const std::vector<std::uint8_t>& request) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<EchoServer>> servers;
  std::lock_guard lock(mu);
  auto& slot = servers[name];
  if (!slot)
    slot = std::make_unique<EchoServer>((daemon().dir / name).native(), request.size(),
                                        reply_size(request));
  return *slot;
}

void round_trips(benchmark::State& state, const Request& request, const char* echo_name) {
  const auto req = frame_of(request);
  EchoServer& echo = echo_for(echo_name, req);
  const std::size_t size = echo.reply_size();
  const std::string echo_path = echo.path();
  const int d = connect_to(daemon().endpoint());
  const int e = connect_to(echo_path);
  std::vector<std::uint8_t> reply(size);
  std::chrono::nanoseconds daemon_ns{0}, echo_ns{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    write_all(d, req.data(), req.size());
    read_exact(d, reply.data(), reply.size());
    auto t1 = std::chrono::steady_clock::now();
    write_all(e, req.data(), req.size());
    read_exact(e, reply.data(), reply.size());
    auto t2 = std::chrono::steady_clock::now();
    daemon_ns += t1 - t0;
    echo_ns += t2 - t1;
  }
  ::close(d);
  ::close(e);
  const double n = static_cast<double>(state.iterations());
  state.counters["server_us"] = benchmark::Counter(
      static_cast<double>(daemon_ns.count()) / n / 1000, benchmark::Counter::kAvgThreads);
  state.counters["echo_us"] = benchmark::Counter(static_cast<double>(echo_ns.count()) / n / 1000,
                                                 benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(static_cast<double>(daemon_ns.count()) /
                                                   static_cast<double>(echo_ns.count()),
                                               benchmark::Counter::kAvgThreads);
}

void BM_PingRoundTrip(benchmark::State& state) {
  round_trips(state, Request{Request::Ping{}}, "ping-echo");
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->Threads(1)->Threads(64);

void BM_StatusRoundTrip(benchmark::State& state) {
  round_trips(state, Request{Request::Status{}}, "status-echo");
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime()->Threads(1)->Threads(64);

} // namespace
BENCHMARK_MAIN();
