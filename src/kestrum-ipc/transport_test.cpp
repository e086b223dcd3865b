/*
 * Drives the listener, the asio connection and the blocking client over real Unix-domain sockets
 * in a temporary directory. The asio halves are coroutines started on the fixture's `io_`, which
 * makes progress only while some thread runs it: `wait` does so on its caller's thread, and tests
 * whose other end blocks move that work to a second thread. Raw sockets play peers that send
 * broken frames or leave a dead socket file behind, and forked children play processes of another
 * user. The tests with such children need root and are skipped without it.
 */
#include "kestrum-ipc/transport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kestrum-ipc/blocking.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "kestrum-protocol/wire.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_ipc {
namespace {

namespace fs = std::filesystem;
using kestrum_protocol::Request;
using kestrum_protocol::Response;
using namespace std::chrono_literals;

// Used both as user id and as group id; the expected error texts spell it out as "uid 65534".
constexpr uid_t kNobody = 65534;

bool cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

std::vector<std::uint8_t> frame(const Request& r) {
  return kestrum_protocol::encode_frame(r).value();
}

// A private temporary directory holding the socket, and one io_context to run both ends on.
class Transport : public ::testing::Test {
protected:
  // Starts `coro` on the io_context; its result lands in the returned slot.
  template <typename T> std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> coro) {
    // Shared between the caller and the completion handler, so it stays alive whichever of the two
    // lets go first.
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(coro), [slot](std::exception_ptr e, T value) {
      // Comes out of the `run_for` that resumed the coroutine, so a throwing coroutine fails the
      // test at once instead of looking like a timeout.
      if (e) std::rethrow_exception(e);
      *slot = std::move(value);
    });
    return slot;
  }

  // Runs the io_context until `slot` is filled (at most a few seconds) and returns the result.
  template <typename T> T wait(const std::shared_ptr<std::optional<T>>& slot) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!*slot && std::chrono::steady_clock::now() < deadline) {
      // `run_for` leaves the context stopped when it runs out of work, and a stopped context
      // returns at once; the restart lets the next slice run. The short slices let the loop look
      // at the slot even while another coroutine keeps the context busy.
      io_.restart();
      io_.run_for(50ms);
    }
    EXPECT_TRUE(slot->has_value()) << "coroutine did not finish";
    // After a timeout the default value lets the test go on and report its own mismatch. It also
    // means that T must be default-constructible and copyable.
    return slot->value_or(T{});
  }

  // Coroutines spawned earlier move forward too while this one is awaited, since they share `io_`.
  template <typename T> T run(asio::awaitable<T> coro) { return wait(spawn(std::move(coro))); }

  // Binds at whatever `path_` holds now, so a test that wants another place changes `path_` first.
  IpcListener bind() {
    auto l = IpcListener::bind(path_, io_.get_executor());
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return std::move(*l);
  }

  // A raw client socket connected to the listener, as another program would make one.
  unix_socket::Fd raw_client() {
    // A blocking connect is fine on the thread that also runs `io_`: the kernel completes it from
    // the listen backlog, before any `accept` has run.
    auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking).value();
    auto addr = unix_socket::address_of(path_).value();
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // The order matters: `dir_` and `path_` are initialised from the members above them, and `io_`,
  // declared last, is destroyed first, taking coroutines still suspended on it along before the
  // directory object goes.
  kestrum_testing::TempDir tmp_{"kestrum-ipc"};
  fs::path dir_ = tmp_.path();
  std::string path_ = (dir_ / "sock").native();
  asio::io_context io_;
};

TEST_F(Transport, RequestReplyAndCleanClose) {
  IpcListener listener = bind();
  // Kept in a named variable because the coroutine reaches its captures through the closure, which
  // must live until the coroutine ends.
  auto server = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await listener.accept();
    if (!conn) co_return conn.error().message();
    EXPECT_TRUE(cloexec(conn->native_handle()));
    std::string seen;
    for (;;) {
      auto got = co_await conn->recv<Request>();
      if (!got) co_return got.error().message();
      if (!got->has_value()) co_return seen + "end";
      seen += kestrum_protocol::diagnostic(**got) + ",";
      const Response pong{Response::Pong{}};
      (void)co_await conn->send(pong);
    }
  };
  auto client = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await connect(path_);
    if (!conn) co_return conn.error().message();
    EXPECT_TRUE(cloexec(conn->native_handle()));
    std::string seen;
    // Two rounds on one connection show that the server goes back to `recv` after a reply.
    for (int i = 0; i < 2; ++i) {
      const Request ping{Request::Ping{}};
      (void)co_await conn->send(ping);
      auto got = co_await conn->recv<Response>();
      if (!got || !got->has_value()) co_return "no reply";
      seen += kestrum_protocol::diagnostic(**got) + ",";
    }
    co_return seen;
  };
  // The client's connection closes when its coroutine returns; the server then sees a clean end.
  auto served = spawn(server());
  // Running the client also drives the server, which was spawned before it; the wait that follows
  // only lets the server notice the close.
  EXPECT_EQ(run(client()), "Pong,Pong,");
  EXPECT_EQ(wait(served), "Ping,Ping,end");
}

TEST_F(Transport, TwoFramesInOneReadAndAHalfFrame) {
  IpcListener listener = bind();
  // Two whole frames, then half of a third, in one write; then the client closes.
  unix_socket::Fd client = raw_client();
  auto bytes = frame(Request{Request::Ping{}});
  const auto lookup = frame(Request{Request::Lookup{"abc"}});
  bytes.insert(bytes.end(), lookup.begin(), lookup.end());
  // Ten bytes end inside the third frame, so the stream stops in the middle of a message. That
  // must come out as the error "connection closed" and not as the clean "end" of a close between
  // messages.
  bytes.insert(bytes.end(), lookup.begin(), lookup.begin() + 10);
  ASSERT_EQ(::write(client.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closing before the server has accepted loses nothing: the connection waits in the backlog and
  // the written bytes stay readable.
  client.reset();

  auto server = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await listener.accept();
    for (int i = 0; i < 3; ++i) {
      auto got = co_await conn->recv<Request>();
      if (!got)
        out.push_back(got.error().message());
      else if (!got->has_value())
        out.push_back("end");
      else
        out.push_back(kestrum_protocol::diagnostic(**got));
    }
    co_return out;
  };
  EXPECT_EQ(run(server()), (std::vector<std::string>{"Ping", R"(Lookup { cache_key: "abc" })",
                                                     "connection closed"}));
}

TEST_F(Transport, BadFrameIsAProtocolError) {
  IpcListener listener = bind();
  unix_socket::Fd client = raw_client();
  // The first four bytes, little-endian, are 8, the number of bytes that follow them; the next
  // four are 5, which the error reports as the received version.
  const std::uint8_t old[] = {8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::write(client.get(), old, sizeof old), 12);
  auto server = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await listener.accept();
    auto got = co_await conn->recv<Request>();
    co_return got ? "decoded" : got.error().message();
  };
  EXPECT_EQ(run(server()), "protocol error: protocol version mismatch: expected v6, received v5. "
                           "Run `kestrum stop` first.");
}

TEST_F(Transport, BlockingClientExchangesWithTheListener) {
  IpcListener listener = bind();
  // The blocking client below holds up the test's own thread, so the listener's side needs a
  // thread of its own to run `io_`.
  std::thread runtime([&] {
    auto server = [&]() -> asio::awaitable<bool> {
      auto conn = co_await listener.accept();
      auto got = co_await conn->recv<Request>();
      if (!got || !got->has_value() || !(*got)->is<Request::Status>()) co_return false;
      kestrum_protocol::DaemonStatus st;
      st.version = "1.2.14";
      const Response reply{Response::Status{st}};
      // The connection is a local of this coroutine and closes when it returns; that close is the
      // clean end the client's second `recv` expects.
      co_return (co_await conn->send(reply)).has_value();
    };
    EXPECT_TRUE(wait(spawn(server())));
  });
  auto conn = BlockingConnection::connect(path_);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(cloexec(conn->native_handle()));
  ASSERT_TRUE(conn->send(Request{Request::Status{}}).has_value());
  auto reply = conn->recv<Response>();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ((*reply)->get_if<Response::Status>()->status.version, "1.2.14");
  auto end = conn->recv<Response>();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  runtime.join();
}

TEST_F(Transport, ListenerSocketAndDirectoryModes) {
  // With the fixture's directory gone, the bind has to create the missing parent as well as
  // "nested", and only "nested" is checked for mode 0700.
  fs::remove(dir_);
  path_ = (dir_ / "nested" / "sock").native();
  IpcListener listener = bind();
  EXPECT_TRUE(cloexec(listener.native_handle()));
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "nested").c_str(), &st), 0);
  // The wider mask also shows that no set-id or sticky bit is present.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Transport, UnsafeSocketDirectoriesAreRefused) {
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  // The link leads to a directory that is itself acceptable, so the link alone is the reason for
  // the refusal.
  fs::create_directory_symlink(real, dir_ / "link");
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0770);
  std::ofstream(dir_ / "file") << "x";

  auto refusal = [&](const fs::path& d) {
    auto l = IpcListener::bind((d / "sock").native(), io_.get_executor());
    // A successful bind ends here too: the listener is a local and goes when the lambda returns.
    return l ? std::string("bound") : l.error().message();
  };
  EXPECT_EQ(refusal(dir_ / "link"),
            "endpoint error: socket directory " + (dir_ / "link").native() + " is a symbolic link");
  EXPECT_EQ(refusal(open), "endpoint error: socket directory " + open.native() +
                               " is writable by group or others (mode 770)");
  EXPECT_EQ(refusal(dir_ / "file"),
            "endpoint error: socket directory " + (dir_ / "file").native() + " is not a directory");
  // The control case: the same call succeeds on a plain 0700 directory, so the refusals above come
  // from what was wrong with each directory.
  EXPECT_EQ(refusal(real), "bound");
  // Only root can give a directory away to another user, so this case is left out for others.
  if (::geteuid() == 0) {
    const fs::path foreign = dir_ / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(refusal(foreign), "endpoint error: socket directory " + foreign.native() +
                                    " belongs to uid 65534, not to this user (uid 0)");
  }
}

TEST_F(Transport, SecondBindLeavesARunningListenerAlone) {
  IpcListener first = bind();
  auto second = IpcListener::bind(path_, io_.get_executor());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "I/O error: Address already in use (os error 98)");
  // The first listener still has its socket file and accepts.
  unix_socket::Fd c = raw_client();
  // The closure is a temporary, which is enough because `run` awaits the coroutine within the same
  // full expression.
  auto accepted = run([&]() -> asio::awaitable<bool> {
    auto conn = co_await first.accept();
    co_return conn.has_value();
  }());
  EXPECT_TRUE(accepted);
}

TEST_F(Transport, StaleSocketIsReplacedButOtherFilesAreNot) {
  {
    // A socket file nobody listens on any more, as a crashed daemon leaves it.
    auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking).value();
    auto addr = unix_socket::address_of(path_).value();
    // Bound but never listened on; closing the descriptor at the end of the block leaves the file
    // in place, since the kernel does not remove it.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::is_socket(path_));
  { IpcListener l = bind(); }

  // A regular file at the socket's path, as a mistyped setting would give: the bind must fail and
  // leave its content alone.
  const std::string file = (dir_ / "typo").native();
  std::ofstream(file) << "precious";
  auto l = IpcListener::bind(file, io_.get_executor());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "I/O error: Address already in use (os error 98)");
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

// A second daemon starting at the same moment passes the probe too (no socket answers yet); the
// endpoint lock is what keeps it from unlinking the first one's socket.
TEST_F(Transport, EndpointLockStopsASecondListenerBeforeItTouchesTheSocket) {
  {
    auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking).value();
    auto addr = unix_socket::address_of(path_).value();
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const std::string lock_path = path_ + ".lock";
  {
    // Another starter holds the lock and has not listened yet: the stale-looking socket stays.
    IpcListener first = bind();
    struct stat st;
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Swaps the live socket for a dead one while `first` still holds the lock. A probe of the path
    // now finds nobody answering, so the refusal below can only come from the lock.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    {
      auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking).value();
      auto addr = unix_socket::address_of(path_).value();
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto second = IpcListener::bind(path_, io_.get_executor());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "I/O error: Address already in use (os error 98)");
    // Still there, so the second bind gave up before removing what looked like a stale socket.
    EXPECT_TRUE(fs::is_socket(path_));
  }
  // Released with the listener, and never removed.
  EXPECT_TRUE(fs::is_regular_file(lock_path));
  { IpcListener again = bind(); }

  // A link planted at the lock's name is not followed.
  fs::remove(lock_path);
  // The target does not exist: opening the lock through the link with creation allowed would make
  // "elsewhere", so its absence afterwards shows that the link was not followed.
  fs::create_symlink(dir_ / "elsewhere", lock_path);
  auto linked = IpcListener::bind(path_, io_.get_executor());
  ASSERT_FALSE(linked.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// Runs `body` in a child process as the unprivileged user; its exit status is the result.
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    // The group goes first, because a process that has given up root can no longer change it.
    // Status 90 marks a failure here, apart from the codes that `body` returns.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 99 stands for a child that did not exit by itself, such as one killed by the alarm.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(Transport, ConnectionsOfOtherUsersAreClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  IpcListener listener = bind();
  // Open the way past the file modes so that the credential check is what refuses.
  ::chmod(dir_.c_str(), 0711);
  ::chmod(path_.c_str(), 0666);
  // The refusal is logged while `io_` runs on the runtime thread; the test's thread reads the
  // vector only after joining it.
  std::mutex mu;
  std::vector<std::string> warnings;
  platform::log::set_colour(platform::log::Colour::Off);
  platform::log::set_writer([&](std::string_view l) {
    std::lock_guard lock(mu);
    // Drops the first 28 characters, so that the kept text begins with " WARN"; a line shorter
    // than that would make `substr` throw.
    warnings.emplace_back(l.substr(28));
  });

  // Named, so that the coroutine's captures outlive it.
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await listener.accept(); // the foreign client is skipped
    if (!conn) co_return conn.error().message();
    auto got = co_await conn->recv<Request>();
    co_return got && got->has_value() ? kestrum_protocol::diagnostic(**got) : "nothing";
  };
  // The future carries the result from the runtime thread to this one; `wait` would run `io_` here
  // instead.
  auto server = asio::co_spawn(io_, serve(), asio::use_future);
  std::thread runtime([&] { io_.run_for(10s); });

  const int foreign = as_nobody([&] {
    auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking).value();
    auto addr = unix_socket::address_of(path_).value();
    // Status 2 means that the file modes stopped the client, in which case the credential check
    // was never reached.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    const auto f = frame(Request{Request::Shutdown{}});
    (void)::send(fd.get(), f.data(), f.size(), MSG_NOSIGNAL);
    char b;
    // Closed without a reply (a reset, since the request was never read).
    const ssize_t n = ::recv(fd.get(), &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
  });
  EXPECT_EQ(foreign, 0);

  auto own = BlockingConnection::connect(path_);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->send(Request{Request::Ping{}}).has_value());
  // "Ping" and not "Shutdown": the one `accept` call passed over the foreign connection and
  // returned the next one.
  EXPECT_EQ(server.get(), "Ping");
  runtime.join();
  platform::log::set_writer({});
  platform::log::set_colour(platform::log::Colour::On);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(" WARN")) << warnings[0];
  EXPECT_NE(warnings[0].find("kestrum_ipc::transport: refused connection from another user "
                             "uid=65534 endpoint=" +
                             path_),
            std::string::npos)
      << warnings[0];
}

TEST_F(Transport, ClientsRefuseAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // The child gives up root before it binds, so it needs a directory in which that user may create
  // the socket file.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::alarm(20); // never outlive a test that failed half-way
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking).value();
    auto addr = unix_socket::address_of(path_).value();
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0)
      ::_exit(91);
    (void)::write(ready[1], "r", 1);
    // One round for each client below, the blocking one and then the asio one.
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(fd.get(), nullptr, nullptr);
      char b;
      // Holds the connection open until the client drops it, so the refusal is the client's own
      // decision.
      while (::read(c, &b, 1) > 0) {
      }
      ::close(c);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char b;
  // The byte arrives once the child listens, so the connects below cannot come too early. If the
  // child dies first, its end of the pipe closes and the read returns 0, which fails the test
  // instead of hanging it.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  const std::string expected =
      "endpoint error: the process at " + path_ + " runs as uid 65534, not as this user (uid 0)";
  auto blocking = BlockingConnection::connect(path_);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().message(), expected);
  auto async = run([&]() -> asio::awaitable<std::string> {
    auto c = co_await connect(path_);
    co_return c ? "connected" : c.error().message();
  }());
  EXPECT_EQ(async, expected);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 0 is reached only after both connections were taken and ended by their clients.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The two text forms differ: `message()` gives a sentence for people, `diagnostic()` the variant's
// name with its content, nested as in "Protocol(MessageTooLarge(9))".
TEST(IpcErrorText, DisplayAndDiagnosticForms) {
  EXPECT_EQ(IpcError::connection_closed().message(), "connection closed");
  EXPECT_EQ(IpcError::connection_closed().diagnostic(), "ConnectionClosed");
  EXPECT_EQ(IpcError::endpoint("x").message(), "endpoint error: x");
  EXPECT_EQ(IpcError::from_io(platform::IoError::write_zero()).message(), "I/O error: write zero");
  EXPECT_EQ(
      IpcError::from_protocol(kestrum_protocol::ProtocolError::message_too_large(9)).diagnostic(),
      "Protocol(MessageTooLarge(9))");
}

} // namespace
} // namespace kestrum_ipc
