// The route groups. Each setup_* runs at start-up before the command line is read (it fixes the
// group's tool path); each register_* adds the group's routes in their order.
#pragma once

#include "http/router.h"

namespace zrs {

void setup_server_group();  // also writes the trace line "os is: <name>"
void setup_device_group();
void setup_rule_group();
void setup_log_group();
void setup_center_group();

void register_static_route(http::Router& router);  // "/<path:filename>"
void register_auth_routes(http::Router& router);
void register_server_routes(http::Router& router);
void register_device_routes(http::Router& router);
void register_rule_routes(http::Router& router);
void register_log_routes(http::Router& router);
void register_center_routes(http::Router& router);
void register_web_routes(http::Router& router);  // "/", "/web/<path:path>", "/web/", "/__health"

}  // namespace zrs
