// zrs-manage: reads the command line, builds the route table and serves HTTP until the process
// ends.
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>

#include "cli.h"
#include "globals.h"
#include "http/router.h"
#include "http/server.h"
#include "routes/routes.h"
#include "task.h"
#include "utils/runner.h"
#include "utils/token.h"
#include "utils/trace.h"

namespace {

// The token signing key from ZRS_MANAGE_TOKEN_KEY, or a random one for this process only.
void configure_token_key() {
  // An empty value counts as unset, so a random key is drawn instead of signing with an empty one.
  const char* key = std::getenv("ZRS_MANAGE_TOKEN_KEY");
  if (key != nullptr && key[0] != '\0') {
    zrs::set_token_key(key);
    return;
  }
  // The 32 raw random bytes may include zero bytes, which is why the key string is built with an
  // explicit length below.
  unsigned char random[32];
  // RAND_bytes reports success with 1; any other result ends the process with status 1 before
  // anything is served.
  if (RAND_bytes(random, sizeof random) != 1) {
    std::cerr << "Cannot draw a random token signing key; set ZRS_MANAGE_TOKEN_KEY." << std::endl;
    std::exit(1);
  }
  zrs::set_token_key(std::string(reinterpret_cast<const char*>(random), sizeof random));
  std::cerr << "ZRS_MANAGE_TOKEN_KEY is not set: access tokens are signed with a random key and "
               "will not outlive a restart."
            << std::endl;
}

// The time limit of one tool run from ZRS_MANAGE_RUN_TIMEOUT (seconds), when it is given.
void configure_run_limits() {
  const char* text = std::getenv("ZRS_MANAGE_RUN_TIMEOUT");
  if (text == nullptr || text[0] == '\0') return;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // The whole text must be a number. Trailing text ("10s"), inf, nan, zero, negatives and anything
  // above one year (31,536,000 s) are rejected, and the current limit is kept.
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 365.0 * 24 * 3600) {
    std::cerr << "ZRS_MANAGE_RUN_TIMEOUT is not a positive number of seconds; keeping "
              << std::chrono::duration_cast<std::chrono::seconds>(zrs::run_limits().timeout).count()
              << " s." << std::endl;
    return;
  }
  zrs::RunLimits limits = zrs::run_limits();
  // Rounding up to whole milliseconds keeps a tiny positive limit from becoming zero: 0.0004 s
  // becomes 1 ms, and 2.5 s becomes 2500 ms.
  limits.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  zrs::set_run_limits(limits);
}

}  // namespace

int main(int argc, char** argv) {
  // The group setups run before any route is registered. The center setup, for one, fixes the tool
  // path its handlers read.
  zrs::setup_server_group();
  zrs::setup_device_group();
  zrs::setup_rule_group();
  zrs::setup_log_group();
  zrs::setup_center_group();

  const auto parsed = zrs::parse_command_line(argc, argv, std::cout, std::cerr);
  // A status means parsing already finished the run; it becomes the exit status without serving.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const zrs::Options& options = std::get<zrs::Options>(parsed);

  // CONF_PATH is set before any route runs, because the auth handlers open CONF_PATH/users.db on
  // every request.
  zrs::CONF_PATH = options.conf;
  configure_token_key();
  configure_run_limits();

  zrs::http::Router router;
  zrs::register_static_route(router);
  zrs::register_auth_routes(router);
  zrs::register_server_routes(router);
  zrs::register_device_routes(router);
  zrs::register_rule_routes(router);
  zrs::register_log_routes(router);
  zrs::register_center_routes(router);
  zrs::start_background_task();
  zrs::register_web_routes(router);

  zrs::trace("Service is running at http://" + options.host + ":" + std::to_string(options.port));

  // Only host and port come from the command line; the connection, body, header and timeout limits
  // keep their ServerOptions defaults.
  zrs::http::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  return zrs::http::serve(router, server_options);
}
