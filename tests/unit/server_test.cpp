// serve() with routers of the test's own: the exception boundary, error pages, limits, keep-alive,
// the connection cap and close-on-exec descriptors.
#include "http/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

// The current environment, passed to posix_spawn in the close-on-exec test.
extern char** environ;

namespace zrs::http {
namespace {

// serve() on a free loopback port in a background thread, stopped at destruction.
class Serving {
 public:
  // Forces loopback and port 0 so the system picks a free port. on_listening fulfils the promise
  // with the real port and the stop function, and the constructor blocks on the future until then,
  // so ready can be captured by reference. The router is captured by reference and must outlive
  // this object.
  explicit Serving(const Router& router, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    std::promise<std::pair<int, std::function<void()>>> ready;
    auto bound = ready.get_future();
    options.on_listening = [&ready](int port, std::function<void()> stop) {
      ready.set_value({port, std::move(stop)});
    };
    // serve runs on this thread until the stop function is called.
    thread_ = std::thread([this, &router, options] { result_ = serve(router, options); });
    auto [port, stop] = bound.get();
    port_ = port;
    stop_ = std::move(stop);
  }
  // Calls stop_ before join so that serve can return and the join completes.
  ~Serving() {
    stop_();
    thread_.join();
  }
  int port() const { return port_; }
  // A new client for each call, with a 10 s read timeout so a stalled answer fails the test
  // instead of hanging it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

 private:
  std::thread thread_;
  int result_ = -1;
  int port_ = 0;
  std::function<void()> stop_;
};

// A raw close-on-exec client socket connected to `port`.
int connect_raw(int port) {
  // Close-on-exec, so programs spawned by a handler cannot inherit the test's own end of the
  // connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On failure the socket is closed and -1 is returned; callers check for this with ASSERT_GE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes (or 5 s pass).
std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // A quiet period of 5 s ends the read as well as a close does, so a server that keeps the
    // connection open still returns what it sent.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Both a std::exception and a thrown int are answered with the 500 error page. Headers and body
// the handler had already set are discarded, and no exception text leaks into the headers.
TEST(ServerTest, EscapedExceptionIsAnswered500AndServingGoesOn) {
  Router router;
  router.get("/boom", [](const httplib::Request&, httplib::Response&, const Params&) {
    throw std::runtime_error("kaboom");
  });
  router.get("/half", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.set_content("{\"partial\":true}", "application/json");
    res.set_header("X-Partial", "yes");
    throw 42;  // not even a std::exception
  });
  router.get("/ok", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.set_content("fine", "text/plain");
  });
  Serving serving(router);
  auto client = serving.client();
  // /boom comes again after /half, and /ok is fetched after each, to show every throw is caught
  // and the server keeps answering.
  for (const char* path : {"/boom", "/half", "/boom"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(500, res->status) << path;
    EXPECT_EQ(error_page(500), res->body) << path;
    EXPECT_EQ("text/html; charset=utf-8", res->get_header_value("Content-Type")) << path;
    EXPECT_FALSE(res->has_header("X-Partial")) << path;
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT")) << path;
    auto ok = client.Get("/ok");
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(200, ok->status) << path;
    EXPECT_EQ("fine", ok->body) << path;
  }
}

// The error page replaces only empty bodies: a 401 with its own JSON body is kept as it is.
// Unknown paths get 404, and a known path with the wrong method gets 405 with an Allow header.
TEST(ServerTest, ErrorPagesOnlyForAnswersWithoutBody) {
  Router router;
  router.get("/refuse", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.status = 401;
    res.set_content("{\"code\":401}\n", "application/json");
  });
  router.get("/gone", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.status = 404;
  });
  router.put("/only-put", [](const httplib::Request&, httplib::Response&, const Params&) {});
  router.get("/web/", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.set_content("web", "text/plain");
  });
  Serving serving(router);
  auto client = serving.client();
  client.set_follow_location(false);

  auto refused = client.Get("/refuse");
  ASSERT_TRUE(refused);
  EXPECT_EQ("401 {\"code\":401}\n", std::to_string(refused->status) + " " + refused->body);
  EXPECT_EQ("application/json", refused->get_header_value("Content-Type"));

  auto gone = client.Get("/gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(404, gone->status);
  EXPECT_EQ(error_page(404), gone->body);

  auto unknown = client.Get("/nothing/here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(404, unknown->status);
  EXPECT_EQ(error_page(404), unknown->body);

  auto wrong_method = client.Delete("/only-put");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(405, wrong_method->status);
  EXPECT_EQ(error_page(405), wrong_method->body);
  EXPECT_EQ("PUT", wrong_method->get_header_value("Allow"));

  // Raw, because httplib's client decodes header values.
  const int fd = connect_raw(serving.port());
  ASSERT_GE(fd, 0);
  // Sent raw so the query reaches the server exactly as written, still percent-encoded.
  const std::string request = "GET /web?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(fd, request.data(), request.size()));
  const std::string redirect = read_all(fd);
  ::close(fd);
  // A position of 0 means this status line opens the answer.
  EXPECT_EQ(0u, redirect.find("HTTP/1.1 308 Permanent Redirect\r\n")) << redirect;
  // The redirect adds the slash and keeps the query unchanged, including %20.
  EXPECT_NE(std::string::npos, redirect.find("\r\nLocation: /web/?a=1&b=%20\r\n")) << redirect;

  // HEAD on a GET route is answered 200 with no body.
  auto head = client.Head("/web/");
  ASSERT_TRUE(head);
  EXPECT_EQ(200, head->status);
  EXPECT_EQ("", head->body);

  // A long path is just another unknown path.
  auto long_path = client.Get("/" + std::string(8000, 'a'));
  ASSERT_TRUE(long_path);
  EXPECT_EQ(404, long_path->status);
}

// With max_body_bytes 1000, a body of exactly 1000 bytes is accepted. A body of 2 << 20 bytes
// (2097152) gets 413 without reaching the handler, which is why handled stays at 1.
TEST(ServerTest, BodyOverTheLimitIs413AndServingGoesOn) {
  Router router;
  std::atomic<int> handled{0};
  router.post("/echo",
              [&handled](const httplib::Request& req, httplib::Response& res, const Params&) {
                ++handled;
                res.set_content(std::to_string(req.body.size()), "text/plain");
              });
  ServerOptions options;
  options.max_body_bytes = 1000;
  Serving serving(router, options);
  auto client = serving.client();

  auto small = client.Post("/echo", std::string(1000, 'x'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ("200 1000", std::to_string(small->status) + " " + small->body);

  auto large = client.Post("/echo", std::string(2 << 20, 'x'), "text/plain");
  ASSERT_TRUE(large);
  EXPECT_EQ(413, large->status);
  EXPECT_EQ(error_page(413), large->body);
  EXPECT_EQ(1, handled.load());

  // The same client is served again after the rejected request.
  auto again = client.Post("/echo", "abc", "text/plain");
  ASSERT_TRUE(again);
  EXPECT_EQ("200 3", std::to_string(again->status) + " " + again->body);
}

// With neither Content-Length nor Transfer-Encoding, the body counts as empty and the answer comes
// at once. POST reaches the handler; PUT has no route here and gets 405. A server waiting for a
// body would hit read_all's 5 s timeout, past the 4 s bound.
TEST(ServerTest, RequestWithoutBodyFramingIsAnsweredAtOnce) {
  Router router;
  router.post("/echo", [](const httplib::Request& req, httplib::Response& res, const Params&) {
    res.set_content("[" + req.body + "]", "text/plain");
  });
  Serving serving(router);
  for (const char* method : {"POST", "PUT"}) {
    const int fd = connect_raw(serving.port());
    ASSERT_GE(fd, 0);
    const std::string request =
        std::string(method) + " /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(fd, request.data(), request.size()));
    const auto start = std::chrono::steady_clock::now();
    const std::string answers = read_all(fd);
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << method;
    const std::string first = std::string(method) == "POST" ? "HTTP/1.1 200 OK" : "HTTP/1.1 405";
    EXPECT_EQ(0u, answers.find(first)) << answers;
  }
}

TEST(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Router router;
  router.get("/port", [](const httplib::Request& req, httplib::Response& res, const Params&) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  Serving serving(router);
  auto client = serving.client();
  client.set_keep_alive(true);
  std::set<std::string> client_ports;
  for (int i = 0; i < 50; ++i) {
    auto res = client.Get("/port");
    ASSERT_TRUE(res) << i;
    client_ports.insert(res->body);
  }
  // A single remote port across all 50 answers means one TCP connection carried every request.
  EXPECT_EQ(1u, client_ports.size());
}

TEST(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Router router;
  router.get("/ok", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.set_content("ok", "text/plain");
  });
  ServerOptions options;
  // With a cap of two, the two idle connections below take every slot.
  options.max_connections = 2;
  Serving serving(router, options);

  // Two idle connections hold both threads.
  const int first = connect_raw(serving.port());
  const int second = connect_raw(serving.port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Make sure both have been accepted before the third arrives.
  for (int fd : {first, second}) {
    // There is no Connection: close, so each connection stays open and keeps its slot after the
    // answer.
    const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(fd, request.data(), request.size()));
    char buffer[512];
    // Reading an answer proves the server accepted this connection before the third one is made.
    ASSERT_GT(::read(fd, buffer, sizeof buffer), 0);
  }
  const int third = connect_raw(serving.port());
  ASSERT_GE(third, 0);
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::write(third, request.data(), request.size());
  EXPECT_EQ("", read_all(third));  // closed without an answer
  ::close(third);

  ::close(first);
  ::close(second);
  // Once they are gone, new connections are served again.
  bool served = false;
  // Retries for up to 200 × 10 ms = 2 s, allowing time for the server to notice the two closes and
  // free their slots.
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    auto res = serving.client().Get("/ok");
    served = res && res->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

TEST(ServerTest, ProgramsStartedByAHandlerInheritNoSocket) {
  Router router;
  router.get("/fds", [](const httplib::Request&, httplib::Response& res, const Params&) {
    // A plain posix_spawn, as careless as can be: whatever is not close-on-exec is inherited.
    int out[2];
    // Close-on-exec, so the child gets the write end only through the dup2 to its stdout.
    ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The shell lists what each of its descriptors points to and prints its ignored-signal mask.
    const char* argv[] = {
        "/bin/sh", "-c",
        "for f in /proc/$$/fd/*; do readlink \"$f\"; done; grep SigIgn /proc/$$/status", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0,
              ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string listing;
    char buffer[1024];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    res.set_content(listing, "text/plain");
  });
  Serving serving(router);
  // The client's own socket is close-on-exec, so every socket the child lists is the server's.
  const int fd = connect_raw(serving.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /fds HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(fd, request.data(), request.size()));
  const std::string answer = read_all(fd);
  ::close(fd);
  ASSERT_NE(std::string::npos, answer.find("200 OK")) << answer;
  // "pipe:" must appear, which shows the listing itself worked.
  EXPECT_NE(std::string::npos, answer.find("pipe:")) << answer;  // its stdout: the listing works
  EXPECT_EQ(std::string::npos, answer.find("socket:")) << answer;
  // Nor does it start with SIGPIPE ignored.
  const std::size_t ignored = answer.find("SigIgn:\t");
  ASSERT_NE(std::string::npos, ignored) << answer;
  // Reads the 16 hex digits after "SigIgn:\t", which is 8 characters long. Signal N is bit N-1;
  // SIGPIPE is 13 on Linux, so the bit is 0x1000.
  const unsigned long long mask = std::stoull(answer.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(0u, mask & (1ull << (SIGPIPE - 1))) << answer;
}

TEST(ServerTest, CannotListen) {
  Router router;
  // A port taken by a listener of our own.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose a free port, and getsockname then reads which one it
  // chose.
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(taken, 1));
  ASSERT_EQ(0, ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len));
  const int port = ntohs(addr.sin_port);

  struct Case {
    const char* host;
    // long long, so that 65536 and -1 can be passed without narrowing.
    long long port;
  };
  const Case cases[] = {
      {"127.0.0.1", port}, {"", port}, {"127.0.0.1", 65536}, {"127.0.0.1", -1}, {"192.0.2.1", 0},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.host = c.host;
    options.port = c.port;
    // If serve does manage to listen, it is stopped at once so the case cannot hang.
    options.on_listening = [](int, std::function<void()> stop) { stop(); };
    testing::internal::CaptureStderr();
    const int status = serve(router, options);
    const std::string err = testing::internal::GetCapturedStderr();
    // Every failure to listen returns 1 and writes "Cannot listen on " to stderr.
    EXPECT_EQ(1, status) << c.host << ":" << c.port;
    EXPECT_NE(std::string::npos, err.find("Cannot listen on ")) << c.host << ":" << c.port;
  }
  ::close(taken);
}

TEST(ServerTest, AccessLogLinePerRequest) {
  Router router;
  router.get("/ok", [](const httplib::Request&, httplib::Response& res, const Params&) {
    res.set_content("12345", "text/plain");
  });
  // Capture starts before the server exists and ends after the Serving scope closes, so the server
  // has stopped before the log is read.
  testing::internal::CaptureStderr();
  {
    Serving serving(router);
    auto client = serving.client();
    httplib::Headers headers = {{"Authorization", "Bearer secret-token"}};
    auto res = client.Get("/ok?password=hunter2", headers);
    ASSERT_TRUE(res);
    auto missing = client.Get("/no%0Aline");
    ASSERT_TRUE(missing);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The access log line shows the client address, the method and path in quotes, the status and
  // the body length, which is 5 for "12345".
  EXPECT_NE(std::string::npos, err.find("127.0.0.1 \"GET /ok\" 200 5 ")) << err;
  // The newline decoded from %0A in the path is written as \x0a, so one request still takes one
  // log line.
  EXPECT_NE(std::string::npos, err.find("127.0.0.1 \"GET /no\\x0aline\" 404 ")) << err;
  // The access log leaves out header values and query strings.
  EXPECT_EQ(std::string::npos, err.find("secret-token")) << err;
  EXPECT_EQ(std::string::npos, err.find("hunter2")) << err;
}

}  // namespace
}  // namespace zrs::http
