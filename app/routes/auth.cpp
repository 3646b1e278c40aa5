// The route group `auth`: login, which issues access tokens, and the password change.
// Both work on CONF_PATH/users.db, with a connection of their own per request, and write no trace
// lines. A body that is JSON but not an object, and a user database that cannot be used (missing,
// not SQLite, no table `users`, locked beyond the busy timeout), end the request with the
// transport's generic 500 page.
#include <exception>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "globals.h"
#include "http/router.h"
#include "routes/routes.h"
#include "userdb.h"
#include "utils/envelope.h"
#include "utils/token.h"

namespace zrs {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLoginEmpty = "用户名和密码不能为空";
constexpr std::string_view kLoginOk = "登录成功";
constexpr std::string_view kLoginWrong = "用户名或密码错误";
constexpr std::string_view kChangeMissing = "缺少必要参数";
constexpr std::string_view kChangeWrongOld = "旧密码错误";
constexpr std::string_view kChangeOk = "密码修改成功";

// The generic internal-error answer: status 500 and no body, which the transport fills with its
// standard error page.
void reply_internal_error(httplib::Response& res) {
  res.status = 500;
  res.body.clear();
  res.headers.erase("Content-Type");
}

// Absent, null, "", false, a number equal to 0, [] and {} count as missing.
bool is_missing(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return true;
  const Json& value = *it;
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// The member as text, or nothing when it is of another JSON type.
std::optional<std::string> text_member(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A body that parses as JSON but is no object gets the generic 500; nothing when answered.
std::optional<Json> read_body_or_reply(const httplib::Request& req, httplib::Response& res) {
  std::optional<Json> body = read_json_body_or_reply(req, res);
  if (!body) return std::nullopt;
  if (!body->is_object()) {
    reply_internal_error(res);
    return std::nullopt;
  }
  return body;
}

// POST /api/login   {"username": "...", "password": "<digest>"}
void login(const httplib::Request& req, httplib::Response& res, const http::Params&) {
  const std::optional<Json> body = read_body_or_reply(req, res);
  if (!body) return;
  if (is_missing(*body, "username") || is_missing(*body, "password")) {
    reply_refusal(res, 400, kLoginEmpty);
    return;
  }
  // Only text can equal a stored name or digest: a number, true, an array or an object matches
  // no row.
  const std::optional<std::string> username = text_member(*body, "username");
  const std::optional<std::string> password = text_member(*body, "password");
  bool found = false;
  std::string token;
  try {
    found = username && password && userdb::find_account(CONF_PATH, *username, *password);
    if (found) token = generate_token(*username);
  } catch (const std::exception&) {
    reply_internal_error(res);
    return;
  }
  if (!found) {
    reply_json(res, 500, Json{{"code", 500}, {"message", kLoginWrong}});
    return;
  }
  reply_json(res, 200, Json{{"code", 200}, {"message", kLoginOk}, {"token", token}});
}

// POST /api/change_password   {"oldPassword": "<digest>", "newPassword": "<digest>",
//                              "usercode": "<new password>"}
void change_password(const httplib::Request& req, httplib::Response& res,
                     const std::string& username, const http::Params&) {
  const std::optional<Json> body = read_body_or_reply(req, res);
  if (!body) return;
  if (is_missing(*body, "oldPassword") || is_missing(*body, "newPassword")) {
    reply_refusal(res, 400, kChangeMissing);
    return;
  }
  // The new digest and `usercode` are stored as text; anything else cannot be, and changes nothing.
  const std::optional<std::string> new_password = text_member(*body, "newPassword");
  const std::optional<std::string> usercode = text_member(*body, "usercode");
  if (!new_password || !usercode) {
    reply_refusal(res, 400, kChangeMissing);
    return;
  }
  const std::optional<std::string> old_password = text_member(*body, "oldPassword");
  userdb::ChangeOutcome outcome = userdb::ChangeOutcome::no_match;
  try {
    if (old_password) {
      outcome =
          userdb::change_password(CONF_PATH, username, *old_password, *new_password, *usercode);
    }
  } catch (const std::exception&) {
    reply_internal_error(res);
    return;
  }
  if (outcome == userdb::ChangeOutcome::no_match) {
    reply_refusal(res, 401, kChangeWrongOld);
    return;
  }
  reply_json(res, 200, Json{{"code", 200}, {"message", kChangeOk}});
}

}  // namespace

void register_auth_routes(http::Router& router) {
  router.post("/api/login", login);
  router.post("/api/change_password", token_required(change_password));
}

}  // namespace zrs
