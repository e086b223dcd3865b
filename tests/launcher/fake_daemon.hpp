// A socket at a test home's endpoint that reads one request per connection and answers it with
// bytes given in advance (a whole reply frame, a piece of one, or nothing: the connection then
// closes without a reply), keeping every request it read. Built and destroyed on one test
// thread; it serves on a thread of its own.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/wire.hpp"

namespace launcher_test {

using namespace kestrum_test_client;

class FakeDaemon {
public:
  using Bytes = std::vector<std::uint8_t>;
  FakeDaemon(const TempHome& h, std::optional<Response> reply)
      : FakeDaemon(h, reply ? frame(*reply) : Bytes{}) {}
  FakeDaemon(const TempHome& h, Bytes reply) : reply_(std::move(reply)) {
    fd_ = listen_at(h.endpoint());
    if (fd_ < 0) throw std::runtime_error("fake daemon cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Bytes bytes;
      std::uint8_t buf[4096];
      for (;;) {
        auto r = kestrum_protocol::decode_frame<Request>(bytes);
        if (r && *r) {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(**r));
          break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (!r || n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
      }
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  Bytes reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

inline Response compile_result(int code, std::string out, std::string err) {
  return Response{Response::CompileResult{code, platform::SharedBytes::copy_of(out),
                                          platform::SharedBytes::copy_of(err), true}};
}

} // namespace launcher_test
