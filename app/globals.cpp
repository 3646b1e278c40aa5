#include "globals.h"

#include <utility>

#include "utils/envelope.h"

namespace zrs {

std::string CONF_PATH;
std::atomic<bool> ZRS_RUNNING{false};

RouteHandler check_api_enabled(RouteHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const std::string& username, const http::Params& params) {
    // One read of the flag per request; the supervision thread refreshes it.
    if (!ZRS_RUNNING.load()) {
      reply_refusal(res, 403, kGuardDownMessage);
      return;
    }
    handler(req, res, username, params);
  };
}

}  // namespace zrs
