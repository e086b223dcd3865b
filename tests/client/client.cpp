/*
 * Talks to the daemon for the tests on two levels. Typed requests go through one exchange function
 * that returns failures as text, and the throwing forms, the status query and the wait for the
 * watcher build on it. Tool calls are turned into a compile or a link request by their command
 * line, and both kinds of result are read back into one struct. Below that, a plain Unix socket
 * sends and receives bytes as they are, so that tests can send broken frames or play the daemon
 * themselves.
 */
#include "client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "kestrum-protocol/diagnostic.hpp"
#include "kestrum-protocol/wire.hpp"

namespace kestrum_test_client {

std::expected<Response, std::string> try_exchange(kestrum_ipc::BlockingConnection& conn,
                                                  const Request& request) {
  if (auto sent = conn.send(request); !sent) return std::unexpected(sent.error().message());
  auto reply = conn.recv<Response>();
  if (!reply) return std::unexpected(reply.error().message());
  // The receive itself succeeded but holds no message, so this case needs its own text.
  if (!*reply) return std::unexpected(std::string("connection closed without a reply"));
  return std::move(**reply);
}

std::expected<Response, std::string> try_exchange(const std::string& endpoint,
                                                  const Request& request) {
  auto conn = kestrum_ipc::BlockingConnection::connect(endpoint);
  if (!conn) return std::unexpected(conn.error().message());
  return try_exchange(*conn, request);
}

Response exchange(kestrum_ipc::BlockingConnection& conn, const Request& request) {
  auto reply = try_exchange(conn, request);
  if (!reply) throw std::runtime_error(reply.error());
  return std::move(*reply);
}

Response exchange(const std::string& endpoint, const Request& request) {
  auto reply = try_exchange(endpoint, request);
  if (!reply) throw std::runtime_error(reply.error());
  return std::move(*reply);
}

namespace {

kestrum_protocol::Env env_pairs(const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : env) {
    // Split at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c". An
    // entry "A=" is kept with an empty value.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue; // not a variable
    pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return pairs;
}

std::string text_of(const kestrum_protocol::SharedBytes& bytes) {
  return std::string(bytes.view());
}

} // namespace

bool is_compile_line(const std::string& tool, const std::vector<std::string>& args) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string name = tool.substr(tool.rfind('/') + 1);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  // rustc compiles without a "-c" argument, so its name decides before the arguments are looked
  // at.
  if (name == "rustc") return true;
  // The whole argument must match: "-c" counts, "-cfoo" does not.
  return std::ranges::any_of(args, [](const std::string& a) { return a == "-c" || a == "/c"; });
}

Request compile_ephemeral(const ToolCall& call) {
  // The fields are filled by position, and the working directory fills two of them here, unlike in
  // the link request.
  return Request{Request::CompileEphemeral{
      call.client_pid, call.cwd, call.tool, call.args, call.cwd, env_pairs(call.env), {}}};
}

Request link_ephemeral(const ToolCall& call) {
  return Request{Request::LinkEphemeral{
      call.client_pid, call.tool, call.args, call.cwd, env_pairs(call.env), {}}};
}

Request tool_request(const ToolCall& call) {
  return is_compile_line(call.tool, call.args) ? compile_ephemeral(call) : link_ephemeral(call);
}

std::optional<ToolReply> tool_reply(const Response& response) {
  if (const auto* c = response.get_if<Response::CompileResult>())
    return ToolReply{c->exit_code, text_of(c->stdout_bytes), text_of(c->stderr_bytes), c->cached};
  if (const auto* l = response.get_if<Response::LinkResult>())
    return ToolReply{l->exit_code, text_of(l->stdout_bytes), text_of(l->stderr_bytes), l->cached};
  return std::nullopt;
}

std::string error_text(const Response& response) {
  const auto* e = response.get_if<Response::Error>();
  return e ? e->message : "not an Error: " + kestrum_protocol::diagnostic(response);
}

kestrum_protocol::DaemonStatus status(const std::string& endpoint) {
  const Request request{Request::Status{}};
  const Response reply = exchange(endpoint, request);
  const auto* s = reply.get_if<Response::Status>();
  if (!s) throw std::runtime_error("not a Status reply: " + kestrum_protocol::diagnostic(reply));
  return s->status;
}

bool wait_watcher_settled(const std::string& endpoint, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Request request{Request::Status{}};
  // The question comes before the deadline check, so even a limit of zero asks once.
  do {
    // A daemon that does not answer will not settle either.
    const auto reply = try_exchange(endpoint, request);
    if (!reply || !reply->is<Response::Status>()) return false;
    if (reply->get_if<Response::Status>()->status.watcher_settled) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A failed connect does not throw: it leaves `fd_` at -1, which `connected` reports and the
// destructor skips.
RawClient::RawClient(const std::string& endpoint) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short of the end, so the path keeps its
  // terminating null.
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error, where SIGPIPE would by default end the whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return; // the daemon may close early on a bad frame
    done += static_cast<std::size_t>(n);
  }
}

// Closes the sending direction only: the peer sees the end of the input, while its answer can
// still be read.
void RawClient::shut_write() {
  ::shutdown(fd_, SHUT_WR);
}

namespace {

// Reads until `n` bytes, the peer's close or the deadline; whether the peer closed.
bool read_into(int fd, std::vector<std::uint8_t>& out, std::size_t n,
               std::chrono::milliseconds limit) {
  // One deadline for the whole read, so a peer that sends a byte now and then cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buf[65536];
    // Never takes more than is still wanted. With n = 4 and a 10-byte reply, the other 6 bytes
    // stay in the socket for the next read.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return true; // a reset counts as closed too
    out.insert(out.end(), buf, buf + got);
  }
  // Also the result when all `n` bytes came, so false does not by itself mean a timeout.
  return false;
}

} // namespace

// The result of `read_into` is dropped, so a short vector may mean a close or a passed limit.
std::vector<std::uint8_t> RawClient::read_n(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out;
  read_into(fd_, out, n, limit);
  return out;
}

std::optional<std::vector<std::uint8_t>> RawClient::read_to_end(std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out;
  // The count is too large to be reached, so here false means that the limit passed or poll
  // failed, and the bytes read until then are discarded.
  if (!read_into(fd_, out, std::size_t(-1) / 2, limit)) return std::nullopt;
  return out;
}

int listen_at(const std::string& endpoint) {
  const std::filesystem::path dir = std::filesystem::path(endpoint).parent_path();
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file and fails if the path already exists. Once listen succeeds,
  // clients can connect before the test calls accept, as the kernel queues them.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::uint8_t> frame(const Request& request) {
  // `value` throws if the request cannot be encoded, so a test never goes on with a missing frame.
  return kestrum_protocol::encode_frame(request).value();
}

std::vector<std::uint8_t> frame(const Response& response) {
  return kestrum_protocol::encode_frame(response).value();
}

} // namespace kestrum_test_client
