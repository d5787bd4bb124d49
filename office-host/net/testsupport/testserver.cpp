/*
 * Launches the test server as a child process and talks to it over a loopback TCP connection.
 * start opens a listener, passes its port to the child, accepts one connection back and waits for
 * the event that carries the server's ports. After that takeEvent draws JSON lines from the socket
 * through readLine; buffer_ keeps bytes of unfinished lines and events_ the parsed events not yet
 * taken. Small wrappers level the differences between Winsock and POSIX sockets.
 */
#include "net/testsupport/testserver.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketLength = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketLength = socklen_t;
#endif

#include <mutex>

#include "base/fs.h"
#include "base/system.h"

namespace qva::net::testing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
int pollSockets(WSAPOLLFD* fds, int n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
using PollFd = WSAPOLLFD;
Error socketError(std::string what) { return wrap(systemError(static_cast<std::uint32_t>(WSAGetLastError())), what); }
#else
using Socket = int;
const Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
int pollSockets(pollfd* fds, int n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
using PollFd = pollfd;
Error socketError(std::string what) { return wrap(lastSystemError(), what); }
#endif

// Clamped at zero because poll takes a negative timeout as "wait forever". A deadline already past
// still gets one immediate poll.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Also true when the peer has closed the connection; the recv that follows then reports it. False
// on a timeout or a poll error.
bool waitReadable(Socket s, std::chrono::steady_clock::time_point deadline) {
  PollFd fd{};
  fd.fd = s;
  fd.events = POLLIN;
  return pollSockets(&fd, 1, msLeft(deadline)) > 0;
}

// Starting a Go program and its first line take well under a second; Wine is slower.
constexpr auto kStartTimeout = std::chrono::seconds(30);

}  // namespace

#ifdef _WIN32
// trust_windows.cpp
Result<void> trustTestCa();
#endif

std::string testCaDir() { return QVA_NET_TEST_CA_DIR; }

Result<std::unique_ptr<TestServer>> TestServer::start() {
  std::string caFile = testCaDir() + "/ca.pem";
  if (!fs::exists(hostPath(caFile)))
    return fail("no test CA at " + caFile + ": run the tests through ctest, whose net_test_ca fixture makes it");
#ifdef _WIN32
  static std::once_flag trusted;
  static Result<void> trust;
  // Winsock must be started before the first socket call below. The outcome stays in `trust`, so a
  // failure here also fails each later start in this process.
  std::call_once(trusted, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    trust = trustTestCa();
  });
  if (!trust) return fail(trust.error());
#else
  if (getEnv("SSL_CERT_FILE") != caFile)
    return fail("SSL_CERT_FILE is not " + caFile + ": run the tests through ctest, which sets it");
#endif

  Socket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == kNoSocket) return fail(socketError("socket"));
  // The port stays 0, which lets bind choose a free one; getsockname then writes the chosen port
  // back into addr for the child's command line.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketLength len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before closeSocket, which could overwrite the last error.
    auto err = socketError("listen on 127.0.0.1");
    closeSocket(listener);
    return fail(err);
  }
  // The socket already listens, so the child may connect before accept is reached.
  auto process = ChildProcess::start(hostPath(QVA_NET_TESTSERVER),
                                     {"serve", testCaDir(), std::to_string(ntohs(addr.sin_port))});
  if (!process) {
    closeSocket(listener);
    return fail(process.error());
  }
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  Socket control = waitReadable(listener, deadline) ? ::accept(listener, nullptr, nullptr) : kNoSocket;
  closeSocket(listener);
  if (control == kNoSocket) return fail("the test server did not connect back");
  // From here the object owns the socket and the process, so the early return below cleans up both
  // through the destructor.
  std::unique_ptr<TestServer> server(new TestServer(static_cast<std::intptr_t>(control), std::move(*process)));
  // The timeout starts afresh here: with the wait for the connection, start can spend up to 60
  // seconds waiting.
  auto first = server->takeEvent([](const nlohmann::json& e) { return e.contains("ports"); }, kStartTimeout);
  if (!first) return fail("the test server did not report its ports");
  server->ports_ = (*first)["ports"];
  return server;
}

TestServer::~TestServer() {
  // Closing comes first because it is what tells the server to end; waiting first would just use
  // up the five seconds.
  closeSocket(static_cast<Socket>(control_));
  process_.wait(std::chrono::seconds(5));
}

int TestServer::port(std::string_view listener) const {
  auto it = ports_.find(listener);
  return it != ports_.end() && it->is_number_integer() ? it->get<int>() : 0;
}

std::string TestServer::url(std::string_view scheme, std::string_view listener, std::string_view path) const {
  return std::string(scheme) + "://localhost:" + std::to_string(port(listener)) + std::string(path);
}

// True means a line was consumed, not that an event was added: a line that is not valid JSON is
// dropped. False means the deadline passed or the connection ended or failed.
bool TestServer::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One recv may bring several lines or part of one. After {"a":1}, a newline and {"b", the
    // first call queues one event and leaves {"b" in buffer_ for the next.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      auto event = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (!event.is_discarded()) events_.push_back(std::move(event));
      return true;
    }
    auto s = static_cast<Socket>(control_);
    if (!waitReadable(s, deadline)) return false;
    char chunk[4096];
    auto n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> TestServer::takeEvent(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // `seen` lives across reads, so each event is offered to `match` once per call. Events that do
  // not match stay queued, in order, for later calls.
  for (std::size_t seen = 0;;) {
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) {
        auto event = std::move(events_[seen]);
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
        return event;
      }
    }
    if (!readLine(deadline)) return std::nullopt;
  }
}

}  // namespace qva::net::testing
