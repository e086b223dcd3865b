// The launcher and the differential harness against a stand-in daemon that runs every tool it is
// sent, as asked: the tree must then build exactly as the plain build does. This holds the
// oracle and kestrum-launch to account on their own, so a difference in the differential builds
// is the daemon's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "build_harness.hpp"
#include "kestrum-protocol/wire.hpp"

namespace e2e {
namespace {

using namespace kestrum_test_client;

// Serves each connection on a thread of its own: a compile or link request runs its tool with
// the request's arguments, directory and environment, and the result is the reply.
class PassThroughDaemon {
public:
  explicit PassThroughDaemon(const std::string& endpoint) : fd_(listen_at(endpoint)) {
    if (fd_ < 0) throw std::runtime_error("cannot listen");
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++served_;
        std::lock_guard lock(mu_);
        connections_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~PassThroughDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    for (auto& t : connections_) t.join(); // each ends when its client closes
  }
  int served() const { return served_; }

private:
  static Response run(const std::string& tool, const std::vector<std::string>& args,
                      const std::string& cwd, const kestrum_protocol::Env& env, bool link) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars;
    for (const auto& [k, v] : env.value_or(std::vector<std::pair<std::string, std::string>>{}))
      vars.push_back(k + "=" + v);
    const RunResult r = run_bounded({argv, vars, cwd, 120s});
    auto out = platform::SharedBytes::copy_of(r.out);
    auto err = platform::SharedBytes::copy_of(r.err);
    if (link) return Response{Response::LinkResult{r.status, out, err, false, std::nullopt}};
    return Response{Response::CompileResult{r.status, out, err, false}};
  }
  static void serve(int c) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[4096];
    for (;;) {
      auto r = kestrum_protocol::decode_frame<Request>(bytes);
      if (!r) break;
      if (!*r) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        continue;
      }
      Response reply{Response::Error{"unexpected request"}};
      if (const auto* q = (*r)->get_if<Request::CompileEphemeral>())
        reply = run(q->compiler.path(), q->args, q->cwd.path(), q->env, false);
      else if (const auto* l = (*r)->get_if<Request::LinkEphemeral>())
        reply = run(l->tool.path(), l->args, l->cwd.path(), l->env, true);
      const auto out = frame(reply);
      if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(c);
  }

  int fd_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::atomic<int> served_{0};
};

TEST(PassThrough, TheTreeBuildsThroughTheLauncherAsThePlainBuild) {
  BuildHarness h;
  const Build plain = h.plain_build(h.tree().root);
  PassThroughDaemon daemon(h.home().endpoint());
  const Build launched = h.launcher_build(true);
  EXPECT_TRUE(same_outputs(plain, launched));
  EXPECT_EQ(launched.ninja.status, plain.ninja.status);
  // Every compile, the archive and the link went through it (the failing unit too).
  EXPECT_EQ(daemon.served(), static_cast<int>(h.tree().cacheable_compiles + 1 + h.tree().links));
}

} // namespace
} // namespace e2e
