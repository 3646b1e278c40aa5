// Hostile HTTP against the real service over raw sockets: malformed request lines and headers,
// oversized paths, headers and bodies, a body that never arrives, a thousand idle connections.
// Each is refused (a 4xx answer) or its connection is closed, and the service keeps serving.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace zrs::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected loopback socket, closed at destruction; -1 when the connection failed.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  bool ok() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the peer stopped taking them (closed or reset).
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes the connection or `limit` passes. `closed` tells which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool& closed) {
    std::string got;
    closed = false;
    const auto deadline = Clock::now() + limit;
    char buffer[16384];
    while (Clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of stream, or reset
        closed = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The status of the first answer in `reply`, or 0 when there is none.
int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.")) return 0;
  const std::size_t space = reply.find(' ');
  if (space == std::string::npos || space + 4 > reply.size()) return 0;
  return std::atoi(reply.c_str() + space + 1);
}

class HostileHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = std::make_unique<Service>(sandbox_); }

  // Sends `request`, then waits for an answer and the end of the connection ("Connection: close"
  // or not, a refused request ends it). The status, 0 when it closed without answering.
  int send_raw(std::string_view request, bool& closed,
               std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    Socket socket(service_->port());
    EXPECT_TRUE(socket.ok());
    socket.send_all(request);
    return status_of(socket.read_until_closed(limit, closed));
  }

  void expect_healthy(const std::string& after) {
    EXPECT_EQ(200, service_->call("GET", "/__health").status) << "after " << after;
  }

  Sandbox sandbox_;
  std::unique_ptr<Service> service_;
};

TEST_F(HostileHttpTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // the refusal expected; 0: refused with any 4xx or closed unanswered; -1: any
                 // answer (the transport accepts it), as long as the service goes on serving
  };
  const std::string h = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::vector<Case> cases = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
      {"request line without version", "GET /__health\r\n\r\n", 400},
      {"unknown HTTP version", "GET /__health HTTP/7.3\r\nHost: x\r\n\r\n", 400},
      {"unknown method", "BREW /__health" + h + "\r\n", 400},
      {"binary noise", std::string("\x00\x01\x02\xff\xfe\x80\r\n\r\n", 10), 400},
      // httplib 0.11 skips a header line without a colon; nothing else reads it.
      {"header line without colon", "GET /__health" + h + "Just a line\r\n\r\n", -1},
      {"header line over 8 KB",
       "GET /__health" + h + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 400},
      {"path of 8 KB", "GET /" + std::string(8192, 'a') + h + "\r\n", 414},
      {"negative content length",
       "POST /api/login" + h + "Content-Type: application/json\r\nContent-Length: -5\r\n\r\n{}", 0},
      {"content length not a number",
       "POST /api/login" + h + "Content-Type: application/json\r\nContent-Length: lots\r\n\r\n{}",
       0},
      {"content length beyond 64 bits",
       "POST /api/login" + h +
           "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n\r\n{}",
       0},
      {"bad chunk size",
       "POST /api/login" + h +
           "Content-Type: application/json\r\nTransfer-Encoding: "
           "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       0},
      {"100 KB of headers",
       [&] {
         std::string r = "GET /__health" + h;
         for (int i = 0; i < 100; ++i)
           r += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
         return r + "\r\n";
       }(),
       431},
  };
  for (const Case& c : cases) {
    bool closed = false;
    const int status = send_raw(c.request, closed);
    if (c.status > 0) {
      EXPECT_EQ(c.status, status) << c.name;
    } else if (c.status == 0) {
      EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << c.name << ": " << status;
    } else {
      EXPECT_GT(status, 0) << c.name << ": answered";
    }
    EXPECT_TRUE(closed) << c.name << ": the connection was left open";
    expect_healthy(c.name);
  }
}

TEST_F(HostileHttpTest, BodyLimit) {
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
      "application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::size_t limit = std::size_t{1} << 20;
  const std::string fits =
      R"({"username":"admin","password":")" + std::string(limit - 34, 'p') + R"("})";
  ASSERT_EQ(limit, fits.size());
  const std::vector<Case> cases = {
      {"1 MiB + 1 byte with its length",
       head + "Content-Length: " + std::to_string(limit + 1) + "\r\n\r\n" +
           std::string(limit + 1, ' '),
       413},
      // A chunked body has no stated length: refused before it is read, the connection ended
      // (the unread rest of the body may make the answer arrive as a reset instead).
      {"2 MiB chunked",
       [&] {
         std::string r = head + "Transfer-Encoding: chunked\r\n\r\n";
         const std::string chunk(64 * 1024, ' ');
         for (int i = 0; i < 32; ++i) r += "10000\r\n" + chunk + "\r\n";
         return r + "0\r\n\r\n";
       }(),
       411},
      // Exactly at the limit the body is read: no users.db here, so the login fails inside.
      {"1 MiB exactly", head + "Content-Length: " + std::to_string(limit) + "\r\n\r\n" + fits, 500},
  };
  for (const Case& c : cases) {
    bool closed = false;
    const int status = send_raw(c.request, closed);
    if (c.status != 411 || status != 0) {  // 0: reset before the answer was read
      EXPECT_EQ(c.status, status) << c.name;
    }
    EXPECT_TRUE(closed) << c.name;
    expect_healthy(c.name);
  }
}

// A body shorter than its declared length: the connection is closed once the client has sent
// nothing for the read timeout, and others are served meanwhile.
TEST_F(HostileHttpTest, BodyThatNeverArrives) {
  Socket socket(service_->port());
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(
      socket.send_all("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{\"username\""));
  expect_healthy("a stalled body, while it stalls");
  bool closed = false;
  const std::string reply = socket.read_until_closed(60s, closed);
  EXPECT_TRUE(closed) << "the stalled connection is dropped";
  const int status = status_of(reply);
  EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << status;
  expect_healthy("a stalled body");
}

std::size_t count_entries(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A thousand connections that send nothing: a request on a new connection is still answered, and
// once they are closed the service holds no more threads or descriptors than before.
TEST_F(HostileHttpTest, ThousandIdleConnections) {
  const std::string proc = "/proc/" + std::to_string(service_->pid());
  expect_healthy("start");
  const std::size_t threads_before = count_entries(proc + "/task");
  const std::size_t fds_before = count_entries(proc + "/fd");

  std::vector<Socket> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(service_->port());
    ASSERT_TRUE(idle.back().ok()) << "connection " << i;
  }
  const auto started = Clock::now();
  const Response answer = service_->call("GET", "/__health");
  EXPECT_EQ(200, answer.status) << "a request next to 1000 idle connections";
  EXPECT_LT(Clock::now() - started, 5s) << "answered in good time";
  EXPECT_EQ(200, service_->call_authed("GET", "/api/server/status").status);

  idle.clear();
  // The service notices the closed connections on its own schedule: poll until it is back.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && (count_entries(proc + "/task") > threads_before ||
                                     count_entries(proc + "/fd") > fds_before)) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(count_entries(proc + "/task"), threads_before) << "threads left behind";
  EXPECT_LE(count_entries(proc + "/fd"), fds_before) << "descriptors left behind";
  expect_healthy("the idle connections closed");
}

}  // namespace
}  // namespace zrs::test
