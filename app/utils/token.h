// Access tokens (HS256 JSON Web Tokens with the claims `username` and `exp`) and the token check.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "http/router.h"

namespace zrs {

// A handler behind the token check: it gets the token's user name ahead of the path parameters.
using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                        const std::string& username, const http::Params& params)>;

// The signing key for the life of the process; set once at start-up before serving.
void set_token_key(std::string key);

// A token for `username` expiring one hour after `now` (whole seconds).
std::string generate_token(std::string_view username,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The claims of a valid token (HS256 only, signature good, `now` before `exp`, any `iat` or `nbf`
// not after `now`), else nothing.
std::optional<nlohmann::json> verify_token(
    std::string_view token, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The non-empty `username` of a valid token, else nothing.
std::optional<std::string> get_user_from_token(std::string_view token);

// `handler` behind the token check: 401 "Token is missing" / "Token is invalid or expired".
http::Handler token_required(RouteHandler handler);

}  // namespace zrs
