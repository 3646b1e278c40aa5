// Glue between the router and cpp-httplib: one thread per client connection (capped) once it has
// sent something, timeouts, the request header and body limits, the standard error pages, the
// exception boundary and the access log.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "http/router.h"

namespace zrs::http {

struct ServerOptions {
  std::string host = "0.0.0.0";  // an empty host listens on 127.0.0.1
  long long port = 5000;         // outside 0..65535 the service cannot listen; 0 picks a free port
  std::size_t max_connections = 512;        // served at once; more are closed when they send
  std::size_t max_body_bytes = 1 << 20;     // larger bodies are answered 413; chunked ones 411
  std::size_t max_header_bytes = 64 << 10;  // a larger request line + header block is answered 431
  int read_timeout_seconds = 10;            // a client that sends nothing for this long is dropped
  int write_timeout_seconds = 10;
  int keep_alive_seconds = 5;  // how long a kept-open or new connection waits for a request
  std::size_t keep_alive_requests = 1000;

  // Called once the socket listens, before the first connection is accepted, with the port bound
  // and a function that stops serving (serve then returns 0). For tests; the service leaves it
  // empty.
  std::function<void(int port, std::function<void()> stop)> on_listening;
};

// Listens and serves `router` until the process ends. Returns only when it cannot listen:
// the system's reason has then been written to standard error and the result is exit status 1.
// The listening socket and every accepted connection are close-on-exec. SIGPIPE is made harmless
// (writes to a closed connection fail instead); SIGINT keeps its default action, so Ctrl-C ends
// the process at once, without a message and without waiting for requests in progress.
int serve(const Router& router, const ServerOptions& options);

// The transport's plain error page for `status` (text/html), used for every answer of 400 and
// above that carries no body of its own: 404, 405, 413, 415, the generic 500 and so on.
std::string error_page(int status);

// The reason phrase of `status` ("Not Found"), or "Error" / "Unknown" for one it does not know.
std::string_view reason_phrase(int status);

}  // namespace zrs::http
