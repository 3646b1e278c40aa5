// The guard's settings seen from outside, over the fake tool: GET "/api/server" with its two runs
// row by row, the three changes with their validation, refusal and exception paths, and no
// registration code on standard output.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answers.h"
#include "harness.h"
#include "utils/envelope.h"

namespace zrs::test {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// Built like a refusal but with a basic member beside code and message, in place of data.
std::string basic_answer(int code, const json& message, const json& basic) {
  return flat_json(code, json{{"code", code}, {"message", message}, {"basic", basic}});
}

// A GET makes these two runs, show first; ShowOutcomes checks both happen in this order in every
// case, even when show fails.
const Words kShow = {"server", "show", "-j"};
const Words kVersion = {"sys", "version", "-j"};

// A successful show output; its AuthCode value must never reach standard output, which
// ShowOutcomes checks at its end.
const json kRecord = {{"ServerName", "guard-1"},
                      {"ControlListenPort", 6000},
                      {"RegisterListenPort", 6001},
                      {"RegisterState", 1},
                      {"ServerRegisterService", "uniq-pass"},
                      {"AuthCode", "AC-93XK-77"},
                      {"IntervalTm", 30},
                      {"LeftTm", 12},
                      {"StartTm", "2024-05-01 08:00:00"},
                      {"TotalClients", 4},
                      {"todayPermitTimes", 10},
                      {"todayDenyTimes", 2},
                      {"yesterdayPermitTimes", 30},
                      {"yesterdayDenyTimes", 5}};

// The record is taken by value, so kRecord stays unchanged; the answer puts the version run's cmd
// and zr into it as CmdVersion and ZrVersion.
json with_versions(json record, const json& cmd, const json& zr) {
  record["CmdVersion"] = cmd;
  record["ZrVersion"] = zr;
  return record;
}

class ServerSettingsTest : public ::testing::Test {
 protected:
  // Marks the guard running, starts the service with no extra environment and stops the test if
  // the gate never opens.
  void SetUp() override {
    sandbox_.set_guard_running(true);
    service_ = std::make_unique<Service>(sandbox_);
    ASSERT_TRUE(service_->wait_gate_open());
  }
  // Sends an authorized request, with an empty body by default, and returns "<status> <body>".
  std::string call(std::string_view method, const std::string& path, std::string_view body = "") {
    return service_->call_authed(method, path, body).flat();
  }

  Sandbox sandbox_;
  std::unique_ptr<Service> service_;
};

// One run's outcome; the defaults make a braced {text} a run that succeeds with that output and
// nothing on error output, and the constructor is not explicit so braced lists in the cases build
// it.
struct Reply {
  Reply(std::string out_ = "", int exit_status_ = 0, std::string err_ = "")
      : out(std::move(out_)), exit_status(exit_status_), err(std::move(err_)) {}
  std::string out;
  int exit_status;
  std::string err;
};

TEST_F(ServerSettingsTest, ShowOutcomes) {
  const std::string version = R"({"cmd":"1.4.2","zr":"3.0.1"})";
  struct Case {
    std::string name;
    Reply show;
    Reply version;
    std::string expected;
  };
  // When the version run fails or its output is bad, basic is the show record as it came and the
  // message is the version's; when show fails, basic holds only the two versions; when both fail,
  // the version's failure is the message and basic is empty. A non-object show output comes back
  // unchanged as basic, a missing zr becomes an empty text, and a code member in the show output
  // is not read.
  const std::vector<Case> cases = {
      {"both succeed",
       {kRecord.dump()},
       {version},
       basic_answer(200, "查询成功！", with_versions(kRecord, "1.4.2", "3.0.1"))},
      {"version fails",
       {kRecord.dump()},
       {"", 2, "no version"},
       basic_answer(500, "命令执行失败：no version", kRecord)},
      {"version not JSON",
       {kRecord.dump()},
       {"v1"},
       basic_answer(501, "命令返回的内容不是合法的 JSON：v1", kRecord)},
      {"show fails",
       {"", 1, "down"},
       {version},
       basic_answer(500, "命令执行失败：down", {{"CmdVersion", "1.4.2"}, {"ZrVersion", "3.0.1"}})},
      {"both fail, the last wins",
       {"", 1, "down"},
       {"", 2, "no version"},
       basic_answer(500, "命令执行失败：no version", json::object())},
      {"show not an object",
       {"[1,2]"},
       {version},
       basic_answer(500, "查询版本信息异常：服务器基本信息不是 JSON 对象", json::array({1, 2}))},
      {"version not an object",
       {kRecord.dump()},
       {"\"1.4\""},
       basic_answer(500, "查询版本信息异常：版本信息不是 JSON 对象", kRecord)},
      {"version lacks zr",
       {kRecord.dump()},
       {R"({"cmd":"1.4.2"})"},
       basic_answer(200, "查询成功！", with_versions(kRecord, "1.4.2", ""))},
      {"code 1 is not looked at",
       {R"({"code":1,"msg":"x"})"},
       {version},
       basic_answer(200, "查询成功！",
                    with_versions({{"code", 1}, {"msg", "x"}}, "1.4.2", "3.0.1"))},
  };
  for (const auto& c : cases) {
    // Cleared per case so tool_calls holds only this case's two runs.
    sandbox_.clear_tool_calls();
    sandbox_.tool_reply(kShow, c.show.out, c.show.exit_status, c.show.err);
    sandbox_.tool_reply(kVersion, c.version.out, c.version.exit_status, c.version.err);
    EXPECT_EQ(c.expected, call("GET", "/api/server")) << c.name;
    EXPECT_EQ((std::vector<Words>{kShow, kVersion}), sandbox_.tool_calls()) << c.name;
  }
  // Checked once, after every case, over all output written so far.
  EXPECT_EQ(std::string::npos, service_->out().find("AC-93XK-77")) << "registration code shown";
}

TEST_F(ServerSettingsTest, Changes) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    Words words;  // empty: the tool must not run
    Reply reply;
    std::string expected;
  };
  // Refusals for a mode or status outside the accepted texts; neither runs the tool.
  const std::string bad_mode = refusal(400, "无效的模式");
  const std::string bad_status = refusal(400, "无效的状态");
  // A missing name or minute becomes an empty word rather than a refusal, and fix takes no minute,
  // ignoring one given. Mode and status are case-sensitive and must be texts. A code of 1 answers
  // 500 with msg as message whatever its type, or null when absent; code 0 or no code at all is
  // success.
  const std::vector<Case> cases = {
      {"name",
       "/api/server",
       R"({"name":"守卫 1"})",
       {"server", "name", "-u", "守卫 1", "-j"},
       {R"({"code":0})"},
       answer(200, "编辑成功！", json::object())},
      {"name absent",
       "/api/server",
       "{}",
       {"server", "name", "-u", "", "-j"},
       {"{}"},
       answer(200, "编辑成功！", json::object())},
      {"name refused",
       "/api/server",
       R"({"name":"x"})",
       {"server", "name", "-u", "x", "-j"},
       {R"({"code":1,"msg":"名称过长"})"},
       answer(500, "名称过长", json::object())},
      {"name refused without msg",
       "/api/server",
       R"({"name":"x"})",
       {"server", "name", "-u", "x", "-j"},
       {R"({"code":1})"},
       answer(500, nullptr, json::object())},
      {"name runner failure",
       "/api/server",
       R"({"name":"x"})",
       {"server", "name", "-u", "x", "-j"},
       {"", 1, "busy"},
       answer(500, "命令执行失败：busy", json::object())},
      {"name not JSON",
       "/api/server",
       R"({"name":"x"})",
       {"server", "name", "-u", "x", "-j"},
       {"done"},
       answer(501, "命令返回的内容不是合法的 JSON：done", json::object())},
      {"fix ignores minute",
       "/api/server/authcode",
       R"({"mode":"fix","minute":"abc"})",
       {"server", "authcode", "-f", "-j"},
       {"{}"},
       answer(200, "设置成功！", json::object())},
      {"interval",
       "/api/server/authcode",
       R"({"mode":"interval","minute":30})",
       {"server", "authcode", "-i", "30", "-j"},
       {"{}"},
       answer(200, "设置成功！", json::object())},
      {"interval, minute absent",
       "/api/server/authcode",
       R"({"mode":"interval"})",
       {"server", "authcode", "-i", "", "-j"},
       {"{}"},
       answer(200, "设置成功！", json::object())},
      {"interval refused",
       "/api/server/authcode",
       R"({"mode":"interval","minute":"-5"})",
       {"server", "authcode", "-i", "-5", "-j"},
       {R"({"code":1,"msg":"周期无效"})"},
       answer(500, "周期无效", json::object())},
      {"mode Fix", "/api/server/authcode", R"({"mode":"Fix"})", {}, {}, bad_mode},
      {"mode absent", "/api/server/authcode", R"({"minute":5})", {}, {}, bad_mode},
      {"mode a number", "/api/server/authcode", R"({"mode":1})", {}, {}, bad_mode},
      {"register normal",
       "/api/server/register",
       R"({"status":"normal"})",
       {"server", "register", "-s", "normal", "-j"},
       {"{}"},
       answer(200, "设置成功！", json::object())},
      {"register unique-code",
       "/api/server/register",
       R"({"status":"unique-code"})",
       {"server", "register", "-s", "unique-code", "-j"},
       {R"({"code":0})"},
       answer(200, "设置成功！", json::object())},
      {"register disable refused",
       "/api/server/register",
       R"({"status":"disable"})",
       {"server", "register", "-s", "disable", "-j"},
       {R"({"code":1,"msg":["a"]})"},
       answer(500, json::array({"a"}), json::object())},
      {"register uniq-pass",
       "/api/server/register",
       R"({"status":"uniq-pass"})",
       {},
       {},
       bad_status},
      {"register absent", "/api/server/register", "{}", {}, {}, bad_status},
  };
  for (const auto& c : cases) {
    sandbox_.clear_tool_calls();
    // Only a case that expects a run gets a reply; a refused case registers none.
    if (!c.words.empty())
      sandbox_.tool_reply(c.words, c.reply.out, c.reply.exit_status, c.reply.err);
    EXPECT_EQ(c.expected, call("PUT", c.path, c.body)) << c.name;
    // Empty words stand for no run at all.
    const std::vector<Words> runs =
        c.words.empty() ? std::vector<Words>{} : std::vector<Words>{c.words};
    EXPECT_EQ(runs, sandbox_.tool_calls()) << c.name;
  }
}

TEST_F(ServerSettingsTest, ChangeExceptions) {
  struct Case {
    std::string path, body, out, prefix;
  };
  const std::vector<Case> cases = {
      {"/api/server", R"({"name":"x"})", "[]", "编辑异常："},
      {"/api/server/authcode", R"({"mode":"fix"})", "null", "设置异常："},
      {"/api/server/register", R"({"status":"normal"})", "42", "设置异常："},
  };
  for (const auto& c : cases) {
    // The default reply answers any run, so each route gets this output whatever its words.
    sandbox_.tool_default_reply(c.out);
    const Response response = service_->call_authed("PUT", c.path, c.body);
    EXPECT_EQ(500, response.status) << c.path;
    const json body = json::parse(response.body);
    // rfind(prefix, 0) can match only at position 0, so it returns 0 exactly when the message
    // begins with the prefix.
    EXPECT_EQ(0u, body["message"].get<std::string>().rfind(c.prefix, 0))
        << c.path << " " << response.body;
    // On the exception path data is an empty object, even though the request had a body.
    EXPECT_EQ(json::object(), body["data"]) << c.path;
  }
}

TEST_F(ServerSettingsTest, BodyRefusals) {
  for (const char* path : {"/api/server", "/api/server/authcode", "/api/server/register"}) {
    // The lower-level call() is given the bearer token explicitly.
    const httplib::Headers auth = {{"Authorization", "Bearer " + service_->token()}};
    // A text/plain content type is refused with 415 even though the body is valid JSON.
    EXPECT_EQ(415, service_->call("PUT", path, R"({"mode":"fix"})", auth, "text/plain").status)
        << path;
    // A body that does not parse gives 400, checked by status only.
    EXPECT_EQ(400, service_->call("PUT", path, "{", auth).status) << path;
    // Valid JSON that is not an object gets the kBodyNotObject refusal.
    EXPECT_EQ(refusal(400, kBodyNotObject), call("PUT", path, "[\"fix\"]")) << path;
  }
  // None of the nine requests reaches the tool.
  EXPECT_TRUE(sandbox_.tool_calls().empty());
}

// The service is built without waiting for the gate; every route, read or change, answers the same
// 403 and none runs the tool.
TEST(ServerSettingsGateTest, GuardDown) {
  Sandbox sandbox;
  sandbox.set_guard_running(false);
  Service service(sandbox);
  const std::string down = refusal(403, "澜岫服务未启动，请先启动服务后再操作接口");
  EXPECT_EQ(down, service.call_authed("GET", "/api/server").flat());
  EXPECT_EQ(down, service.call_authed("PUT", "/api/server", R"({"name":"x"})").flat());
  EXPECT_EQ(down, service.call_authed("PUT", "/api/server/authcode", R"({"mode":"fix"})").flat());
  EXPECT_EQ(down,
            service.call_authed("PUT", "/api/server/register", R"({"status":"normal"})").flat());
  EXPECT_TRUE(sandbox.tool_calls().empty());
}

// A session that lists devices, shows the server and registers a center: each run's output holds
// a registration code, and none reaches standard output.
TEST(RegistrationCodeTest, NeverOnStandardOutput) {
  Sandbox sandbox;
  sandbox.set_guard_running(true);
  Service service(sandbox);
  ASSERT_TRUE(service.wait_gate_open());
  // The fourth code sits inside a nested object of the server output, so it must stay off the
  // output at any depth, not only at the top level.
  const std::vector<std::string> codes = {"DEV-CODE-5521", "SRV-CODE-8803", "CENTER-CODE-1177",
                                          "NESTED-CODE-4242"};
  sandbox.tool_reply(
      {"dev", "show", "-j"},
      json{{"totalNums", 1}, {"data_list", {{{"DeviceID", 1}, {"AuthCode", codes[0]}}}}}.dump());
  sandbox.tool_reply(
      {"server", "show", "-j"},
      json{{"ServerName", "g"}, {"AuthCode", codes[1]}, {"nested", {{"AuthCode", codes[3]}}}}
          .dump());
  sandbox.tool_reply({"sys", "version", "-j"}, R"({"cmd":"1","zr":"2"})");
  // The center's code is one of the run's words and also comes back in its answer's data.
  sandbox.tool_reply({"center", "reg", "-d", "c", "-a", codes[2], "-r", "r", "-j"},
                     json{{"code", 0}, {"data", {{"AuthCode", codes[2]}}}}.dump());

  EXPECT_EQ(200, service.call_authed("GET", "/api/dev").status);
  EXPECT_EQ(200, service.call_authed("GET", "/api/server").status);
  // The body's name, authcode and rdns become the words after -d, -a and -r registered above.
  const std::string body = json{{"name", "c"}, {"authcode", codes[2]}, {"rdns", "r"}}.dump();
  EXPECT_EQ(200, service.call_authed("POST", "/api/center", body).status);
  // ASSERT, so a run that did not happen, whose code would then be absent from the output anyway,
  // stops the test instead of letting it pass.
  ASSERT_EQ(4u, sandbox.tool_calls().size()) << "every run happened";
  // Stops the test unless standard output shows that text, which the checks below need before
  // reading out().
  ASSERT_TRUE(service.wait_for_out("返回数据："));

  const std::string out = service.out();
  for (const auto& code : codes) {
    EXPECT_EQ(std::string::npos, out.find(code)) << code << " on standard output";
    // Each code is checked on standard error as well as standard output.
    EXPECT_EQ(std::string::npos, service.err().find(code)) << code << " on standard error";
  }
}

}  // namespace
}  // namespace zrs::test
