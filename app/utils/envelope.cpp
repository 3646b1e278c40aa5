/*
 * Builds every JSON answer through reply_json, which writes the body with write_json; reply adds
 * the {code, message, data} envelope and reply_refusal the shorter {code, message}.
 * map_tool_outcome checks a CommandResult in a fixed order: status first, then the optional
 * refusal check on its data, then success. It turns any exception on the way into tool_exception's
 * 500. read_json_object_or_reply runs read_json_body_or_reply and adds the object check, so a
 * caller either gets a parsed object or finds the answer already set.
 */
#include "utils/envelope.h"

#include <exception>
#include <string>

#include "utils/json_writer.h"
#include "utils/match.h"

namespace zrs {
namespace {

constexpr std::string_view kNotAnObject = "工具返回的不是 JSON 对象";

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// application/json, or any application/<name>+json; parameters such as charset may follow.
bool is_json_media_type(std::string_view content_type) {
  // Keeps what precedes any ';', trimmed of spaces and tabs and lower-cased, so "Application/JSON;
  // charset=utf-8" becomes "application/json".
  const std::string type = to_lower(trim(content_type.substr(0, content_type.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (type == "application/json") return true;
  // The length test asks for a name before "+json": "application/+json" has 17 characters and is
  // refused, while "application/ld+json" passes.
  return type.starts_with(kApplication) && type.ends_with("+json") &&
         type.size() > kApplication.size() + 5;
}

// Integer, unsigned and fractional 1 all count, so both 1 and 1.0 mark a refusal; "1" and true do
// not.
bool is_number_one(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;
}

}  // namespace

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(write_json(body), "application/json");
}

void reply(httplib::Response& res, int code, const nlohmann::json& message, nlohmann::json data) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = code;
  body["message"] = message;
  body["data"] = std::move(data);
  reply_json(res, code, body);
}

void reply_refusal(httplib::Response& res, int code, std::string_view message) {
  reply_json(res, code, nlohmann::json{{"code", code}, {"message", std::string(message)}});
}

ToolOutcome tool_exception(std::string_view exception_prefix, std::string_view description) {
  ToolOutcome outcome;
  outcome.code = 500;
  std::string message(exception_prefix);
  message += description;
  outcome.message = std::move(message);
  return outcome;
}

ToolOutcome map_tool_outcome(const CommandResult& result, std::string_view success_message,
                             std::string_view exception_prefix, bool refusal_check) {
  try {
    // A run that did not reach 200 is passed on unchanged, before its data is looked at.
    if (result.code != 200) {
      ToolOutcome outcome;
      outcome.code = result.code;
      outcome.message = result.message;
      return outcome;
    }
    if (refusal_check) {
      if (!result.data.is_object()) return tool_exception(exception_prefix, kNotAnObject);
      const auto code = result.data.find("code");
      if (code != result.data.end() && is_number_one(*code)) {
        ToolOutcome outcome;
        outcome.code = 500;
        const auto msg = result.data.find("msg");
        // msg is taken as whatever JSON value it holds, and a missing one becomes null.
        outcome.message = msg != result.data.end() ? *msg : nlohmann::json(nullptr);
        return outcome;
      }
    }
    ToolOutcome outcome;
    outcome.code = 200;
    outcome.message = std::string(success_message);
    return outcome;
  } catch (const std::exception& error) {
    return tool_exception(exception_prefix, error.what());
  }
}

std::optional<nlohmann::json> read_json_body_or_reply(const httplib::Request& req,
                                                      httplib::Response& res) {
  // Both refusals leave the body empty: the transport then answers with its plain error page.
  if (!is_json_media_type(req.get_header_value("Content-Type"))) {
    res.status = 415;
    res.body.clear();
    return std::nullopt;
  }
  std::optional<nlohmann::json> body = parse_json_strict(req.body);
  if (!body) {
    res.status = 400;
    res.body.clear();
    return std::nullopt;
  }
  return body;
}

std::optional<nlohmann::json> read_json_object_or_reply(const httplib::Request& req,
                                                        httplib::Response& res) {
  std::optional<nlohmann::json> body = read_json_body_or_reply(req, res);
  // A body that parsed but is not an object gets a written {code, message} answer, unlike the
  // empty-bodied 415 and 400 before it.
  if (body && !body->is_object()) {
    reply_refusal(res, 400, kBodyNotObject);
    return std::nullopt;
  }
  return body;
}

}  // namespace zrs
