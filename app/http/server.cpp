// Serving HTTP with cpp-httplib.
//
// httplib parses requests and writes answers; everything else is ours. One catch-all handler per
// method hands each request to the Router. The listening socket is opened here (close-on-exec,
// a full backlog, the system's reason on failure) and given to httplib. An accepted connection
// waits without a thread in the WaitingRoom until its first bytes arrive (a client that connects
// and sends nothing costs a descriptor, not a thread, and is dropped after the keep-alive time);
// then it gets a thread of its own from ConnectionThreads, up to a cap beyond which it is closed
// unserved. A request whose header block is larger than the limit is answered 431. Answers of 400
// and above without a body get the plain error page; an exception that escapes a handler becomes
// the generic 500 and serving goes on. Every answer is logged on standard error.
#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The descriptor of the connection accepted last on this thread, for the task queue below.
thread_local int t_last_accepted = -1;

// The connection a connection thread serves (-1 when unknown), for refusals that end it.
thread_local int t_connection = -1;
// Set by a refusal: the connection ends once its answer is written.
thread_local bool t_close_after_answer = false;

}  // namespace

// httplib 0.11 accepts connections with a plain accept(), which leaves them inheritable by every
// program the service starts, and hands them to the task queue without saying which descriptor
// it is. This definition takes the place of the C library's accept() for the whole program: it
// accepts with SOCK_CLOEXEC (atomically, so a tool started by another thread at that moment never
// inherits the connection) and remembers the descriptor for ConnectionThreads::enqueue, which
// httplib calls next on the same thread.
extern "C" int accept(int fd, sockaddr* __restrict addr, socklen_t* __restrict len) {
  const int sock = ::accept4(fd, addr, len, SOCK_CLOEXEC);
  if (sock >= 0) t_last_accepted = sock;
  return sock;
}

namespace zrs::http {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

// Writes a whole line to standard error with as few writes as possible, so that lines of
// concurrent requests do not interleave.
void write_stderr(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Request text as it may appear in the log: control characters and quotes escaped, so that a
// crafted path cannot forge log lines.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Accepted connections that have not sent anything yet, watched by one epoll thread. A connection
// leaves when it becomes readable (bytes, or the peer's hang-up), handed to `start`, or when it has
// waited `idle_limit`, closed unserved.
class WaitingRoom {
 public:
  using Start = std::function<void(int sock, std::function<void()> job)>;

  WaitingRoom(std::chrono::milliseconds idle_limit, Start start)
      : idle_limit_(idle_limit), start_(std::move(start)) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~WaitingRoom() {
    stop();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Takes the connection in; false when the room does not work (the caller starts it at once).
  bool admit(int sock, std::function<void()>& job) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() || stopping_) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = sock;
    guests_[sock] = Guest{std::move(job), Clock::now() + idle_limit_};
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock, &event) != 0) {
      job = std::move(guests_[sock].job);
      guests_.erase(sock);
      return false;
    }
    if (guests_.size() == 1) {  // the thread may wait without a time limit: let it sweep again
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    return true;
  }

  // Ends the thread and closes every connection still waiting.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& [sock, guest] : guests_) ::close(sock);
    guests_.clear();
  }

 private:
  struct Guest {
    std::function<void()> job;
    Clock::time_point deadline;
  };

  void run() {
    constexpr int kSweepMs = 250;
    epoll_event events[64];
    auto next_sweep = Clock::now();
    for (;;) {
      bool idle = false;
      {
        std::lock_guard lock(mutex_);
        idle = guests_.empty();
      }
      const int n = ::epoll_wait(epoll_fd_, events, 64, idle ? -1 : kSweepMs);
      std::vector<std::pair<int, std::function<void()>>> ready;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
          const auto found = guests_.find(events[i].data.fd);
          if (found == guests_.end()) continue;  // the wake-up, or gone already
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->first, nullptr);
          ready.emplace_back(found->first, std::move(found->second.job));
          guests_.erase(found);
        }
        const auto now = Clock::now();
        if (now >= next_sweep) {
          next_sweep = now + std::chrono::milliseconds(kSweepMs);
          for (auto it = guests_.begin(); it != guests_.end();) {
            if (it->second.deadline > now) {
              ++it;
              continue;
            }
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
            ::close(it->first);
            it = guests_.erase(it);
          }
        }
      }
      if (n > 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      for (auto& [sock, job] : ready) start_(sock, std::move(job));
    }
  }

  std::chrono::milliseconds idle_limit_;
  Start start_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::unordered_map<int, Guest> guests_;
  bool stopping_ = false;
  std::thread thread_;
};

// One thread per connection that has something to say, at most `cap` alive at once.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t cap, std::chrono::milliseconds idle_limit)
      : cap_(cap),
        state_(std::make_shared<State>()),
        room_(idle_limit,
              [this](int sock, std::function<void()> job) { start(sock, std::move(job)); }) {}

  void enqueue(std::function<void()> fn) override {
    const int sock = std::exchange(t_last_accepted, -1);
    if (sock >= 0 && room_.admit(sock, fn)) return;
    start(sock, std::move(fn));
  }

  // Called when serving stops: drops the connections still waiting, then waits for the ones in
  // progress, which use the server.
  void shutdown() override {
    room_.stop();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->live == 0; });
  }

 private:
  // Runs `fn`, which serves connection `sock` (-1 when unknown), on a thread of its own.
  void start(int sock, std::function<void()> fn) {
    {
      std::lock_guard lock(state_->mutex);
      // Over the cap the connection is closed unserved. Should the descriptor be unknown (an
      // httplib that accepts otherwise) the connection is served all the same rather than leaked.
      if (state_->live >= cap_ && sock >= 0) {
        ::close(sock);
        return;
      }
      ++state_->live;
    }
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([state = state_, job, sock] {
        t_connection = sock;
        (*job)();
        std::lock_guard lock(state->mutex);
        --state->live;
        state->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is dropped, the listener goes on.
      {
        std::lock_guard lock(state_->mutex);
        --state_->live;
      }
      if (sock >= 0) {
        ::close(sock);
      } else {
        (*job)();
      }
    }
  }

  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t live = 0;
  };
  std::size_t cap_;
  std::shared_ptr<State> state_;
  WaitingRoom room_;  // last: its thread calls start(), which uses the members above
};

// httplib's server, given a listening socket opened by us.
class Transport final : public httplib::Server {
 public:
  void adopt_listener(int fd) { svr_sock_ = fd; }
};

// Opens the listening socket, or returns -1 with the reason in `error`.
int open_listener(const std::string& host, long long port, std::string& error) {
  if (port < 0 || port > 65535) {
    error = "port " + std::to_string(port) + " is outside 0-65535";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  error = "no address to listen on";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Inherited by the accepted connections: an answer's header and body, written separately,
    // must not wait for the client's delayed acknowledgement.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// A handler for SIGPIPE that does nothing: unlike SIG_IGN it is not inherited by the programs the
// service starts.
void ignore_signal(int) {}

void make_sigpipe_harmless() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

// When the request started being routed, for the access log.
thread_local std::optional<std::chrono::steady_clock::time_point> t_request_start;

void dispatch(const Router& router, const httplib::Request& req, httplib::Response& res) {
  Match match = router.match(req.method, req.path);
  switch (match.kind) {
    case Match::Kind::found:
      match.route->handler(req, res, match.params);
      return;
    case Match::Kind::redirect: {
      std::string location = std::move(match.location);
      if (const auto q = req.target.find('?'); q != std::string::npos) {
        location += req.target.substr(q);
      }
      res.status = 308;
      res.set_header("Location", location);
      return;
    }
    case Match::Kind::method_not_allowed: {
      std::string allow;
      for (const auto& method : match.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += method;
      }
      res.status = 405;
      res.set_header("Allow", allow);
      return;
    }
    case Match::Kind::not_found:
      res.status = 404;
      return;
  }
}

bool expects_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Answers `status` and ends the connection once the answer is written: what the client sends
// after the refused head (a body, more headers) is never read.
httplib::Server::HandlerResponse refuse_and_close(httplib::Response& res, int status) {
  res.status = status;
  t_close_after_answer = true;
  return httplib::Server::HandlerResponse::Handled;
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
  std::string elapsed = "-";
  if (t_request_start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *t_request_start);
    elapsed = std::to_string(ms.count()) + "ms";
    t_request_start.reset();
  }
  const std::size_t bytes = res.body.empty() ? res.content_length_ : res.body.size();
  write_stderr(printable(req.remote_addr) + " \"" + printable(req.method) + " " +
               printable(req.path) + "\" " + std::to_string(res.status) + " " +
               std::to_string(bytes) + " " + elapsed);
  // httplib logs an answer once it is written. Shutting the connection down now sends the client
  // its end, and httplib's next read finds the end too and closes it.
  if (std::exchange(t_close_after_answer, false) && t_connection >= 0) {
    ::shutdown(t_connection, SHUT_RDWR);
  }
}

void on_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  write_stderr("Exception on " + printable(req.method) + " " + printable(req.path) + ": " +
               printable(what));
  // Whatever the handler had put into the answer goes.
  res.headers.clear();
  res.content_length_ = 0;
  res.content_provider_ = nullptr;
  res.is_chunked_content_provider_ = false;
  res.status = 500;
  res.set_content(error_page(500), kHtml);
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 400 ? "Error" : "Unknown";
  }
}

std::string error_page(int status) {
  std::string_view detail;
  switch (status) {
    case 400:
      detail = "The request could not be understood.";
      break;
    case 401:
      detail = "The request lacks valid credentials.";
      break;
    case 403:
      detail = "The request is not allowed.";
      break;
    case 404:
      detail = "Nothing is available at this address.";
      break;
    case 405:
      detail = "This address does not answer the request's method.";
      break;
    case 411:
      detail = "The request body must state its length (Content-Length).";
      break;
    case 413:
      detail = "The request body is larger than this service accepts.";
      break;
    case 414:
      detail = "The request address is longer than this service accepts.";
      break;
    case 415:
      detail = "The request body is not of a type this address accepts.";
      break;
    case 431:
      detail = "The request header is larger than this service accepts.";
      break;
    case 500:
      detail = "The service failed while answering the request.";
      break;
    default:
      detail = "The request could not be answered.";
      break;
  }
  const std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
  return "<!doctype html>\n<html lang=\"en\">\n<title>" + title + "</title>\n<h1>" +
         std::string(reason_phrase(status)) + "</h1>\n<p>" + std::string(detail) + "</p>\n";
}

int serve(const Router& router, const ServerOptions& options) {
  const std::string host = options.host.empty() ? "127.0.0.1" : options.host;
  std::string error;
  const int fd = open_listener(host, options.port, error);
  if (fd < 0) {
    write_stderr("Cannot listen on " + host + ":" + std::to_string(options.port) + ": " + error);
    return 1;
  }
  Transport server;
  make_sigpipe_harmless();  // after httplib's constructor, which sets SIG_IGN
  server.adopt_listener(fd);
  const std::size_t cap = options.max_connections;
  const std::chrono::milliseconds idle_limit = std::chrono::seconds(options.keep_alive_seconds);
  server.new_task_queue = [cap, idle_limit] { return new ConnectionThreads(cap, idle_limit); };
  server.set_read_timeout(options.read_timeout_seconds);
  server.set_write_timeout(options.write_timeout_seconds);
  server.set_keep_alive_timeout(options.keep_alive_seconds);
  server.set_keep_alive_max_count(options.keep_alive_requests);
  server.set_payload_max_length(options.max_body_bytes);

  const std::size_t max_header_bytes = options.max_header_bytes;
  server.set_pre_routing_handler(httplib::Server::HandlerWithResponse(
      [&router, max_header_bytes](const httplib::Request& req, httplib::Response& res) {
        t_request_start = std::chrono::steady_clock::now();
        std::size_t header_bytes = req.method.size() + req.target.size() + req.version.size() + 4;
        for (const auto& [name, value] : req.headers)
          header_bytes += name.size() + value.size() + 4;
        if (header_bytes > max_header_bytes) return refuse_and_close(res, 431);
        // httplib 0.11 applies the body limit to Content-Length bodies only and would read a
        // chunked body of any size: a body must state its length.
        if (req.has_header("Transfer-Encoding")) return refuse_and_close(res, 411);
        // A request without Content-Length or Transfer-Encoding has no body, but httplib would
        // wait for one until the read timeout: answer it here, before httplib reads.
        if (expects_body(req.method) && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
          dispatch(router, req, res);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  const auto handler = [&router](const httplib::Request& req, httplib::Response& res) {
    dispatch(router, req, res);
  };
  // [\s\S] rather than ".": a decoded path may hold line breaks.
  const std::string any = R"([\s\S]*)";
  server.Get(any, handler);  // also HEAD
  server.Post(any, handler);
  server.Put(any, handler);
  server.Delete(any, handler);
  server.Patch(any, handler);
  server.Options(any, handler);

  // Only an answer without a body gets the page: JSON refusals keep theirs.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_content(error_page(res.status), kHtml);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(on_exception);
  server.set_logger(log_request);

  if (options.on_listening) {
    options.on_listening(bound_port(fd), [&server] {
      // stop() is ignored until the accept loop runs.
      while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server.stop();
    });
  }
  if (!server.listen_after_bind()) {
    write_stderr("Stopped listening on " + host + ":" + std::to_string(options.port) + ": " +
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace zrs::http
