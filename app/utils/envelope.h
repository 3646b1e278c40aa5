// Writing answers: the ResponseEnvelope, early refusals, and the tool outcome mapping that every
// management route uses. Only these functions write an answer body.
#pragma once

#include <optional>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "utils/runner.h"

namespace zrs {

// The answer to a JSON body that parses but is not an object, on every route of the management API.
inline constexpr std::string_view kBodyNotObject = "请求体必须是 JSON 对象";

// Answers with HTTP status `status` and `body` written by write_json, as application/json.
void reply_json(httplib::Response& res, int status, const nlohmann::json& body);

// {code, message, data}, status = code.
void reply(httplib::Response& res, int code, const nlohmann::json& message, nlohmann::json data);

// {code, message} without data: the early refusals (a bad request value, 401, 403).
void reply_refusal(httplib::Response& res, int code, std::string_view message);

// The outcome of a tool run seen by a route: code and message (text, or null after a refusal
// whose `msg` was missing or null).
struct ToolOutcome {
  int code = 500;
  nlohmann::json message;
  bool ok() const { return code == 200; }
};

// The four-step mapping: failure pass-through; refusal check (when `refusal_check`: `data` must be
// an object, and `code` 1 in it gives 500 with its `msg`); success (200 with `success_message`);
// any failure on the way gives 500 with `exception_prefix` and a short description.
ToolOutcome map_tool_outcome(const CommandResult& result, std::string_view success_message,
                             std::string_view exception_prefix, bool refusal_check = true);

// The exception step on its own, for a route that reads members of the tool's answer after the
// mapping: 500 with `exception_prefix` directly followed by `description`.
ToolOutcome tool_exception(std::string_view exception_prefix, std::string_view description);

// Reads the request body as JSON, or answers and returns nothing: 415 when the content type is not
// JSON (application/json or application/<name>+json, parameters such as charset allowed), 400 when
// it does not parse as one document (parse_json_strict: a byte-order mark is refused too). Both
// leave the body empty, so that the transport answers with its plain error page.
std::optional<nlohmann::json> read_json_body_or_reply(const httplib::Request& req,
                                                      httplib::Response& res);

// As read_json_body_or_reply, and further answers 400 {code, message: kBodyNotObject} when the
// body is not an object. The management routes use this one.
std::optional<nlohmann::json> read_json_object_or_reply(const httplib::Request& req,
                                                        httplib::Response& res);

}  // namespace zrs
