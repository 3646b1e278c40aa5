/*
 * Checks the helpers that turn tool results into HTTP answers: map_tool_outcome and
 * tool_exception, the reply functions that fill an httplib::Response with a JSON body, and the
 * readers that parse a request body or answer with an error. Results are flattened to one text
 * each, either code and message or status, content type and body, so every table row compares a
 * single string. With the refusal check on, map_tool_outcome reads the "code" and "msg" members of
 * the tool's JSON object to choose between success, a refusal and a not-an-object error.
 */
#include "utils/envelope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace zrs {
namespace {

using json = nlohmann::json;

// Builds a CommandResult from its parts so table rows can be written inline; message and data are
// moved in.
CommandResult tool_result(int code, std::string message, json data) {
  CommandResult result;
  result.code = code;
  result.message = std::move(message);
  result.data = std::move(data);
  return result;
}

std::string flat(const ToolOutcome& outcome) {
  std::string out = std::to_string(outcome.code) + "|";
  append_json(out, outcome.message);
  return out;
}

TEST(MapToolOutcomeTest, Steps) {
  struct Case {
    const char* name;
    CommandResult result;
    bool refusal_check;
    std::string expected;  // code|message as JSON
  };
  // Codes other than 200 pass on untouched. With the check on, data must be an object. A numeric
  // code equal to 1, integer or 1.0, is a refusal mapped to 500, passing msg on as is or null when
  // it is absent. Code 0, 2, the text "1", true or no code at all means success with the given
  // success text. A non-object gives 500 with the error prefix and a fixed text. With the check
  // off, a 200 result means success even for an array or a refusal-shaped object.
  const std::vector<Case> cases = {
      {"failed run passed on", tool_result(500, "命令执行失败：boom", nullptr), true,
       R"(500|"\u547d\u4ee4\u6267\u884c\u5931\u8d25\uff1aboom")"},
      {"not JSON passed on", tool_result(501, "命令返回的内容不是合法的 JSON：x", nullptr), true,
       R"(501|"\u547d\u4ee4\u8fd4\u56de\u7684\u5185\u5bb9\u4e0d\u662f\u5408\u6cd5\u7684 JSON\uff1ax")"},
      {"failure passed on without the check", tool_result(500, "m", nullptr), false, R"(500|"m")"},
      {"refusal with msg", tool_result(200, "命令执行成功", json{{"code", 1}, {"msg", "no"}}), true,
       R"(500|"no")"},
      {"refusal without msg", tool_result(200, "命令执行成功", json{{"code", 1}}), true,
       "500|null"},
      {"refusal with null msg",
       tool_result(200, "命令执行成功", json{{"code", 1}, {"msg", nullptr}}), true, "500|null"},
      {"refusal msg of another kind unchanged",
       tool_result(200, "命令执行成功", json{{"code", 1}, {"msg", {{"why", 2}}}}), true,
       R"(500|{"why":2})"},
      {"code 1.0 is the number 1",
       tool_result(200, "命令执行成功", json{{"code", 1.0}, {"msg", "f"}}), true, R"(500|"f")"},
      {"code 0 is success", tool_result(200, "命令执行成功", json{{"code", 0}, {"msg", "x"}}), true,
       R"(200|"OK!")"},
      {"no code is success", tool_result(200, "命令执行成功", json::object()), true,
       R"(200|"OK!")"},
      {"code text \"1\" is no refusal", tool_result(200, "命令执行成功", json{{"code", "1"}}), true,
       R"(200|"OK!")"},
      {"code true is no refusal", tool_result(200, "命令执行成功", json{{"code", true}}), true,
       R"(200|"OK!")"},
      {"code 2 is no refusal", tool_result(200, "命令执行成功", json{{"code", 2}}), true,
       R"(200|"OK!")"},
      {"array fails the check", tool_result(200, "命令执行成功", json::array({1})), true,
       R"(500|"E:\u5de5\u5177\u8fd4\u56de\u7684\u4e0d\u662f JSON \u5bf9\u8c61")"},
      {"string fails the check", tool_result(200, "命令执行成功", "text"), true,
       R"(500|"E:\u5de5\u5177\u8fd4\u56de\u7684\u4e0d\u662f JSON \u5bf9\u8c61")"},
      {"null fails the check", tool_result(200, "命令执行成功", nullptr), true,
       R"(500|"E:\u5de5\u5177\u8fd4\u56de\u7684\u4e0d\u662f JSON \u5bf9\u8c61")"},
      {"array without the check", tool_result(200, "命令执行成功", json::array()), false,
       R"(200|"OK!")"},
      {"refusal ignored without the check", tool_result(200, "命令执行成功", json{{"code", 1}}),
       false, R"(200|"OK!")"},
  };
  for (const auto& c : cases) {
    // The success text "OK!" and error prefix "E:" are passed per call, so each expected text
    // shows which one was used.
    EXPECT_EQ(c.expected, flat(map_tool_outcome(c.result, "OK!", "E:", c.refusal_check))) << c.name;
  }
  // tool_exception gives 500 with the prefix joined straight to the detail, without a separator.
  EXPECT_EQ(R"(500|"E:why")", flat(tool_exception("E:", "why"))) << "exception step on its own";
}

// Joins status, Content-Type and body with single spaces; with no header and no body the text ends
// in two spaces, as in "415  ".
std::string answer(const httplib::Response& res) {
  return std::to_string(res.status) + " " + res.get_header_value("Content-Type") + " " + res.body;
}

TEST(ReplyTest, BodiesAndStatus) {
  httplib::Response res;
  // reply wraps data in an envelope of code, data and message, with member names sorted and the
  // body ending in a newline.
  reply(res, 200, "删除成功！", json::object());
  EXPECT_EQ(
      "200 application/json "
      "{\"code\":200,\"data\":{},\"message\":\"\\u5220\\u9664\\u6210\\u529f\\uff01\"}\n",
      answer(res));
  httplib::Response refused;
  // reply_refusal leaves the data member out entirely.
  reply_refusal(refused, 400, "无效的动作");
  EXPECT_EQ(
      "400 application/json {\"code\":400,\"message\":\"\\u65e0\\u6548\\u7684\\u52a8\\u4f5c\"}\n",
      answer(refused));
  httplib::Response null_message;
  // A null message is written as JSON null, and data members come out sorted, a before b.
  reply(null_message, 500, nullptr, json{{"b", 1}, {"a", 2}});
  EXPECT_EQ("500 application/json {\"code\":500,\"data\":{\"a\":2,\"b\":1},\"message\":null}\n",
            answer(null_message));
  httplib::Response other;
  // reply_json sends the given document as the body without the envelope.
  reply_json(other, 201, json{{"token", "t"}});
  EXPECT_EQ("201 application/json {\"token\":\"t\"}\n", answer(other));
}

TEST(ReadJsonBodyTest, Table) {
  struct Case {
    const char* name;
    const char* content_type;  // nullptr: no header
    std::string body;
    std::string expected;  // the value as JSON, or the answer "status content-type body"
  };
  // Expected answer when the body parses but is not an object: 400 with a fixed message in the
  // envelope, unlike the bodiless 400 for text that does not parse.
  const std::string not_object =
      "400 application/json {\"code\":400,\"message\":\"" +
      std::string(R"(\u8bf7\u6c42\u4f53\u5fc5\u987b\u662f JSON \u5bf9\u8c61)") + "\"}\n";
  // The media type matches case-insensitively, parameters after ';' are ignored, and a +json
  // suffix counts only after a non-empty subtype; any other or missing type gets 415 with no body.
  // White space around the document is allowed and a duplicate member keeps its last value. A
  // byte-order mark, trailing text, an empty body or invalid UTF-8 gives 400.
  const std::vector<Case> cases = {
      {"object", "application/json", R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {"charset parameter", "application/json; charset=utf-8", "{}", "{}"},
      {"upper case", "Application/JSON", "{}", "{}"},
      {"+json suffix", "application/merge-patch+json", "{}", "{}"},
      {"white space around", "application/json", " \r\n{\"a\":1}\n", R"({"a":1})"},
      {"duplicate keeps last", "application/json", R"({"a":1,"a":2})", R"({"a":2})"},
      {"no content type", nullptr, "{}", "415  "},
      {"text/plain", "text/plain", "{}", "415  "},
      {"form", "application/x-www-form-urlencoded", "a=1", "415  "},
      {"json prefix only", "application/jsonx", "{}", "415  "},
      {"bare +json", "application/+json", "{}", "415  "},
      {"malformed", "application/json", "{\"a\":", "400  "},
      {"empty", "application/json", "", "400  "},
      {"trailing text", "application/json", "{} x", "400  "},
      {"byte-order mark", "application/json", "\xEF\xBB\xBF{}", "400  "},
      {"invalid UTF-8 in a string", "application/json", "{\"a\":\"\xFF\"}", "400  "},
      {"array is not an object", "application/json", "[1]", not_object},
      {"null is not an object", "application/json", "null", not_object},
      {"text is not an object", "application/json", "\"{}\"", not_object},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    if (c.content_type) req.set_header("Content-Type", c.content_type);
    req.body = c.body;
    httplib::Response res;
    // Starts at -1 so a successful read can be shown to leave the response untouched.
    res.status = -1;
    const auto value = read_json_object_or_reply(req, res);
    std::string got;
    if (value) {
      EXPECT_EQ(-1, res.status) << c.name << ": nothing answered";
      append_json(got, *value);
    } else {
      got = answer(res);
    }
    EXPECT_EQ(c.expected, got) << c.name;
  }
  // read_json_body_or_reply differs from the object reader in accepting a document of any kind.
  httplib::Request array_request;
  array_request.set_header("Content-Type", "application/json");
  array_request.body = "[1]";
  httplib::Response res;
  const auto any = read_json_body_or_reply(array_request, res);
  ASSERT_TRUE(any) << "read_json_body_or_reply takes any document";
  EXPECT_EQ(json::array({1}), *any);
}

}  // namespace
}  // namespace zrs
