// Expected answers in the flat form of Response::flat(): "<status> <body>", the body written
// compact with sorted members and non-ASCII as lower-case \u escapes — by nlohmann's own writer,
// so that the service's writer is checked against an independent one.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zrs::test {

inline std::string flat_json(int status, const nlohmann::json& body) {
  return std::to_string(status) + " " + body.dump(-1, ' ', true);
}

// A ResponseEnvelope: {code, message, data}.
inline std::string answer(int code, const nlohmann::json& message, const nlohmann::json& data) {
  return flat_json(code, nlohmann::json{{"code", code}, {"message", message}, {"data", data}});
}

// An early refusal: {code, message}.
inline std::string refusal(int code, std::string_view message) {
  return flat_json(code, nlohmann::json{{"code", code}, {"message", message}});
}

// The start of an answer of the exception step: 500, `data`, and the message up to the end of
// `prefix` (the description that follows is the mapping's own).
inline std::string exception_answer_start(std::string_view prefix, const nlohmann::json& data) {
  std::string message = nlohmann::json(std::string(prefix)).dump(-1, ' ', true);
  message.pop_back();
  return "500 {\"code\":500,\"data\":" + data.dump(-1, ' ', true) + ",\"message\":" + message;
}

}  // namespace zrs::test
