// Glue between the router and cpp-httplib: one thread per client connection (capped), timeouts,
// the request body limit, the standard error pages, the exception boundary and the access log.
#pragma once

#include <cstddef>
#include <string>

#include "http/router.h"

namespace zrs::http {

struct ServerOptions {
  std::string host = "0.0.0.0";  // an empty host listens on 127.0.0.1
  long long port = 5000;         // outside 0..65535 the service cannot listen
  std::size_t max_connections = 512;
  std::size_t max_body_bytes = 1 << 20;  // larger bodies are answered 413
};

// Listens and serves `router` until the process ends. Returns only when it cannot listen:
// the system's reason has then been written to standard error and the result is exit status 1.
int serve(const Router& router, const ServerOptions& options);

// The transport's plain error page for `status` (text/html), used for every answer of 400 and
// above that carries no body of its own: 404, 405, 413, 415, the generic 500 and so on.
std::string error_page(int status);

}  // namespace zrs::http
