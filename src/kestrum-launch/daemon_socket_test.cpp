// Where the launcher looks for the daemon, held to the rule the daemon listens by, and how one
// exchange ends: a reply, nothing listening, or a connection that ends first.
#include "kestrum-launch/daemon_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "kestrum-ipc/endpoint.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_launch {
namespace {

// Sets (or with none unsets) a variable for the scope's life.
class ScopedVar {
public:
  // The old value is copied because the setenv below may invalidate the pointer. The name is kept
  // as a bare pointer, so it must outlive the object, as a literal does.
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  // None means the variable was unset, which is restored by unsetenv; an empty string was a set
  // variable and comes back as one.
  std::optional<std::string> old_;
};

TEST(LaunchEndpoint, TheDaemonsRuleInEveryEnvironment) {
  using V = std::optional<std::string>;
  // "\xff" is not UTF-8, so it leads to the /tmp path as an unset variable does, while "" counts
  // as set and gives "/kestrum/sock". USER varies to show that it has no influence.
  const std::pair<V, V> rows[] = {
      {"/run/user/1000", "u"}, {"/run/user/1000/", "u"}, {std::nullopt, "builder"},
      {std::nullopt, std::nullopt}, {"\xff", "u"}, {std::nullopt, "\xfe"}, {"", "u"},
  };
  for (const auto& [runtime, user] : rows) {
    ScopedVar r("XDG_RUNTIME_DIR", runtime);
    ScopedVar u("USER", user);
    EXPECT_EQ(default_endpoint(), kestrum_ipc::default_endpoint())
        << runtime.value_or("(unset)") << " " << user.value_or("(unset)");
  }
}

// A socket at `path` that answers each connection with `reply` (closing at once when empty),
// after reading what came.
class OneShotListener {
public:
  OneShotListener(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Listening starts before the constructor returns, so a client can connect at once and wait in
    // the backlog until the thread accepts it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[256];
      // The request is read even when no reply follows: on Linux, closing a Unix socket with
      // unread bytes gives the peer ECONNRESET, and its text would be added to the reason the test
      // compares.
      const ssize_t n = ::read(c, buf, sizeof buf);
      got_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  ~OneShotListener() {
    // The thread ends only after it has accepted a connection, so a test that never connects would
    // hang here.
    thread_.join();
    ::close(fd_);
  }
  const std::string& got() const { return got_; }

private:
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  std::string got_;
};

TEST(LaunchExchange, AReplyNothingListeningOrAnEndBeforeTheReply) {
  const kestrum_testing::TempDir dir("kestrum-launch-socket");
  const std::string sock = dir.file("sock");
  using Kind = ExchangeFailure::Kind;

  auto none = round_trip(sock, "ping");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::NotReached);
  // No socket file has been made yet, hence ENOENT; the overlong path after it is refused before
  // any connect.
  EXPECT_EQ(none.error().reason, std::strerror(ENOENT));
  auto too_long = round_trip("/" + std::string(200, 'x'), "ping");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, Kind::NotReached);

  // Length 8 covers the version (6) and four payload bytes, low byte first. The explicit 12 keeps
  // the NULs.
  const std::string pong("\x08\0\0\0\x06\0\0\0\0\0\0\0", 12);
  {
    OneShotListener l(sock, pong);
    auto got = round_trip(sock, "ping");
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(got->version, 6u);
    EXPECT_EQ(got->payload, std::string(4, '\0'));
  }
  // Closing a listener leaves its socket file, and the next bind to that path would fail.
  EXPECT_EQ(::unlink(sock.c_str()), 0);
  {
    OneShotListener l(sock, "");
    auto got = round_trip(sock, "ping");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Ended);
    EXPECT_EQ(got.error().reason, "the connection ended before a reply");
  }
  EXPECT_EQ(::unlink(sock.c_str()), 0);
  {
    // Ten bytes are the whole 8-byte header and two of the four payload bytes.
    OneShotListener l(sock, pong.substr(0, 10));
    auto got = round_trip(sock, "ping");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Ended);
    EXPECT_EQ(got.error().reason, "the connection ended inside the reply");
  }
  EXPECT_EQ(::unlink(sock.c_str()), 0);
  {
    // The length is checked before the payload buffer is sized, so 0xffffffff allocates nothing.
    OneShotListener l(sock, std::string("\xff\xff\xff\xff\x06\0\0\0", 8));
    auto got = round_trip(sock, "ping");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason, "the reply's length is out of bounds");
  }
}

} // namespace
} // namespace kestrum_launch
