// The registration-server routes seen from outside, over the fake tool: the list and its filters,
// register / edit / delete / connect with their argument words, data and trace lines, and the
// refusals that come before the tool runs.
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

// The data always carries total as the size of the list given; for example, centers({0, 2}) gives
// total 2.
std::string list_answer(int code, const json& message, const json& list) {
  return answer(code, message, {{"total", list.size()}, {"list", list}});
}

// The exact argument words the list route must pass to the fake tool; replies are registered for
// these words.
const Words kShow = {"center", "show", "-j"};

// Entries differ only in name, address, domain, state and localId (40 + id); the other fields are
// the same everywhere and only need to pass through unchanged.
json center(int id, std::string_view name, std::string_view addr, std::string_view domain,
            int state) {
  return {{"serverId", id},
          {"serverName", name},
          {"addr", addr},
          {"domain", domain},
          {"port", 9000},
          {"serverVersion", "2.1"},
          {"connState", state},
          {"localId", 40 + id},
          {"devName", "host"},
          {"devRegNum", 3},
          {"lastTime", "2024-05-01 10:00:00"},
          {"todayPermitTimes", 1},
          {"todayTimes", 2},
          {"yesterdayPermitTimes", 3},
          {"yesterdayTimes", 4}};
}

// The four entries give mixed-case names, an address that is a prefix of another, a domain shared
// by two entries, states 2, 1, 2 and 0, and a non-ASCII name.
const json kCenters = json::array({
    center(1, "Beijing Main", "10.1.1.1", "bj.example.com", 2),
    center(2, "shanghai-backup", "10.1.1.10", "sh.example.com", 1),
    center(3, "MAIN-2", "10.2.2.2", "bj.example.com", 2),
    center(4, "总部", "10.3.3.3", "hq.example.com", 0),
});

// Indexes are 0-based into kCenters, one below serverId: centers({0, 2}) picks serverIds 1 and 3.
json centers(std::initializer_list<int> indexes) {
  json list = json::array();
  for (int i : indexes) list.push_back(kCenters[i]);
  return list;
}

class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard must read as running before the service is built, and the gate must open, or every
    // route answers the 403 seen in CenterGateTest.
    sandbox_.set_guard_running(true);
    service_ = std::make_unique<Service>(sandbox_);
    ASSERT_TRUE(service_->wait_gate_open());
  }
  std::string call(std::string_view method, const std::string& path, std::string_view body = "") {
    return service_->call_authed(method, path, body).flat();
  }

  Sandbox sandbox_;
  std::unique_ptr<Service> service_;
};

TEST_F(CenterTest, ListFilters) {
  // One tool reply serves every query below, so all filtering is done by the service.
  sandbox_.tool_reply(kShow, json{{"code", 0}, {"data_list", kCenters}}.dump());
  constexpr std::string_view kOk = "查询成功！";
  struct Case {
    std::string query;
    json list;
  };
  // The name filter is a case-insensitive substring test ("MAIN" finds "Beijing Main" and
  // "MAIN-2"), and the percent-encoded query finds the non-ASCII name. Addr and Domain must match
  // exactly and case-sensitively. ConnState compares text, so "02" finds nothing. An empty value
  // filters nothing, filters combine with and, and with a repeated key the first value is used.
  const std::vector<Case> cases = {
      {"", centers({0, 1, 2, 3})},
      {"?CenterName=MAIN", centers({0, 2})},
      {"?CenterName=ain-", centers({2})},
      {"?CenterName=%E6%80%BB", centers({3})},
      {"?CenterName=", centers({0, 1, 2, 3})},
      {"?Addr=10.1.1.1", centers({0})},
      {"?Addr=10.1.1", centers({})},
      {"?Domain=bj.example.com", centers({0, 2})},
      {"?Domain=BJ.example.com", centers({})},
      {"?ConnState=2", centers({0, 2})},
      {"?ConnState=02", centers({})},
      {"?ConnState=0", centers({3})},
      {"?CenterName=main&ConnState=2&Domain=bj.example.com&Addr=10.2.2.2", centers({2})},
      {"?Addr=10.1.1.10&Addr=10.1.1.1", centers({1})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_answer(200, kOk, c.list), call("GET", "/api/center" + c.query))
        << "query " << c.query;
  }
}

TEST_F(CenterTest, ListOutcomes) {
  struct Case {
    std::string name;
    std::string out;
    int exit_status;
    std::string err;
    std::string expected;
  };
  const json no_list = json::array();
  // In the runner-failure case, stdout holds all four centers, yet the list is empty: the exit
  // status 2 decides, and stderr ends the message. Output that is not JSON is the one case
  // answered with 501.
  const std::vector<Case> cases = {
      {"runner failure, no filtering", kCenters.dump(), 2, "down",
       list_answer(500, "命令执行失败：down", no_list)},
      {"not JSON", "oops", 0, "", list_answer(501, "命令返回的内容不是合法的 JSON：oops", no_list)},
      {"no data_list", R"({"code":0})", 0, "", list_answer(200, "查询成功！", no_list)},
      {"code 1 is not looked at", R"({"code":1,"msg":"x","data_list":[{"serverName":"a"}]})", 0, "",
       list_answer(200, "查询成功！", json::array({{{"serverName", "a"}}}))},
      {"an array", "[1,2]", 0, "",
       list_answer(500, "查询注册服务器信息异常：命令返回的内容不是 JSON 对象", no_list)},
      {"data_list not an array", R"({"data_list":{}})", 0, "",
       list_answer(500, "查询注册服务器信息异常：data_list 不是数组", no_list)},
  };
  // Every case queries CenterName=a, which the single entry in the code 1 case matches, so the
  // filter still runs on a reply whose code is 1.
  for (const auto& c : cases) {
    sandbox_.tool_reply(kShow, c.out, c.exit_status, c.err);
    EXPECT_EQ(c.expected, call("GET", "/api/center?CenterName=a")) << c.name;
  }
}

// Entries of other shapes stay in an unfiltered list and are left out by a filter that reads them.
TEST_F(CenterTest, ListOddEntries) {
  // Entry 0 is not an object, entry 1 has a numeric serverName and connState as the text "2", and
  // entry 2 is a normal record.
  const json odd =
      json::array({1, {{"serverName", 5}, {"connState", "2"}}, center(9, "ok", "a", "d", 2)});
  sandbox_.tool_reply(kShow, json{{"data_list", odd}}.dump());
  EXPECT_EQ(list_answer(200, "查询成功！", odd), call("GET", "/api/center")) << "no filter";
  EXPECT_EQ(list_answer(200, "查询成功！", json::array({odd[2]})),
            call("GET", "/api/center?CenterName=o"))
      << "name filter";
  // The text "2" is not matched by ConnState=2, so the state filter needs the field to be a
  // number.
  EXPECT_EQ(list_answer(200, "查询成功！", json::array({odd[2]})),
            call("GET", "/api/center?ConnState=2"))
      << "state filter";
}

TEST_F(CenterTest, Register) {
  // The body's name, authcode and rdns become the -d, -a and -r words in that order, with rdns 1
  // turned into the word "1".
  const Words words = {"center", "reg", "-d", "north", "-a", "REGCODE-4711", "-r", "1", "-j"};
  sandbox_.tool_reply(words,
                      R"({"code":0,"msg":"ok","data":{"serverId":7,"AuthCode":"REGCODE-4711"}})");
  EXPECT_EQ(answer(200, "注册成功！", {{"serverId", 7}, {"AuthCode", "REGCODE-4711"}}),
            call("POST", "/api/center", R"({"name":"north","authcode":"REGCODE-4711","rdns":1})"));
  // One request, exactly one tool run.
  EXPECT_EQ(std::vector<Words>{words}, sandbox_.tool_calls());
  // The trace line shows the body with authcode masked and keys in alphabetical order, while the
  // code itself must not appear anywhere on stdout.
  EXPECT_NE(
      std::string::npos,
      service_->out().find(R"(reg center params： {"authcode":"******","name":"north","rdns":1})"))
      << service_->out();
  EXPECT_EQ(std::string::npos, service_->out().find("REGCODE-4711")) << "registration code shown";
}

TEST_F(CenterTest, RegisterOutcomes) {
  struct Case {
    std::string name;
    std::string body;
    Words words;
    std::string out;
    int exit_status;
    std::string expected;
  };
  // Absent and null members both become empty words, and a string rdns passes through unchanged. A
  // refusal's data is replaced by an empty object, and a missing msg gives a null message.
  const std::vector<Case> cases = {
      {"absent and null members are empty words",
       R"({"authcode":null})",
       {"center", "reg", "-d", "", "-a", "", "-r", "", "-j"},
       R"({"code":0})",
       0,
       answer(200, "注册成功！", json::object())},
      {"refused",
       R"({"name":"n","authcode":"c","rdns":"r"})",
       {"center", "reg", "-d", "n", "-a", "c", "-r", "r", "-j"},
       R"({"code":1,"msg":"注册码错误","data":{"x":1}})",
       0,
       answer(500, "注册码错误", json::object())},
      {"refused without msg",
       R"({"name":"n","authcode":"c","rdns":"r"})",
       {"center", "reg", "-d", "n", "-a", "c", "-r", "r", "-j"},
       R"({"code":1})",
       0,
       answer(500, nullptr, json::object())},
      {"runner failure",
       R"({"name":"n"})",
       {"center", "reg", "-d", "n", "-a", "", "-r", "", "-j"},
       "",
       1,
       answer(500, "命令执行失败：", json::object())},
  };
  for (const auto& c : cases) {
    // Clearing the log per case makes the tool_calls check cover only this case's run.
    sandbox_.clear_tool_calls();
    sandbox_.tool_reply(c.words, c.out, c.exit_status);
    EXPECT_EQ(c.expected, call("POST", "/api/center", c.body)) << c.name;
    EXPECT_EQ(std::vector<Words>{c.words}, sandbox_.tool_calls()) << c.name;
  }

  // A default reply, so the words for this body need no entry of their own; the output is a JSON
  // array, not an object.
  sandbox_.tool_default_reply("[]");
  const Response array = service_->call_authed("POST", "/api/center", R"({"name":"arr"})");
  EXPECT_EQ(500, array.status) << "an array";
  // rfind(prefix, 0) == 0 is a starts-with test: only the message prefix is fixed, not the text
  // after it.
  EXPECT_EQ(0u, json::parse(array.body)["message"].get<std::string>().rfind("注册异常：", 0))
      << array.body;
  EXPECT_EQ(json::object(), json::parse(array.body)["data"]) << "an array";
}

TEST_F(CenterTest, EditAndDelete) {
  // The path id becomes the -c word, and ip and port become -i and -p; data in a successful reply
  // is dropped.
  const Words edit = {"center", "update", "-c", "7", "-i", "10.9.9.9", "-p", "8080", "-j"};
  sandbox_.tool_reply(edit, R"({"code":0,"data":{"ignored":true}})");
  EXPECT_EQ(answer(200, "编辑成功！", json::object()),
            call("PUT", "/api/center/7", R"({"ip":"10.9.9.9","port":8080})"));
  // The trace line is waited for rather than read at once.
  EXPECT_TRUE(service_->wait_for_out("编辑注册服务器： 7\n"));

  // %20 in the path is decoded, and the whole id, semicolon and $(x) included, reaches the tool as
  // one argument word.
  const Words remove = {"center", "del", "-c", "a b;$(x)", "-j"};
  sandbox_.tool_reply(remove, R"({"code":1,"msg":"不存在"})");
  EXPECT_EQ(answer(500, "不存在", json::object()), call("DELETE", "/api/center/a%20b;$(x)"));
  EXPECT_TRUE(service_->wait_for_out("删除注册服务器： a b;$(x)\n"));

  sandbox_.tool_reply({"center", "del", "-c", "8", "-j"}, R"({"code":0})");
  EXPECT_EQ(answer(200, "删除成功！", json::object()), call("DELETE", "/api/center/8"));

  // An empty body gives empty -i and -p words, and a JSON string reply is refused with the edit
  // error prefix.
  sandbox_.tool_reply({"center", "update", "-c", "8", "-i", "", "-p", "", "-j"}, "\"text\"");
  const Response odd = service_->call_authed("PUT", "/api/center/8", "{}");
  EXPECT_EQ(500, odd.status) << "a text output";
  EXPECT_EQ(0u, json::parse(odd.body)["message"].get<std::string>().rfind("编辑异常：", 0))
      << odd.body;

  // The full log holds the four runs in request order.
  EXPECT_EQ((std::vector<Words>{edit,
                                remove,
                                {"center", "del", "-c", "8", "-j"},
                                {"center", "update", "-c", "8", "-i", "", "-p", "", "-j"}}),
            sandbox_.tool_calls());
}

TEST_F(CenterTest, Connect) {
  const Words words = {"center", "connect", "-c", "3", "-j"};
  // A refusal's msg becomes the message and also ends the trace line.
  sandbox_.tool_reply(words, R"({"code":1,"msg":"连接超时"})");
  EXPECT_EQ(answer(500, "连接超时", json::object()), call("POST", "/api/center/connect/3"));
  EXPECT_TRUE(service_->wait_for_out("连接返回：连接超时\n")) << service_->out();

  // Unlike edit and delete, connect returns the data of a successful reply.
  sandbox_.tool_reply(words, R"({"code":0,"data":{"connState":2}})");
  EXPECT_EQ(answer(200, "连接成功！", {{"connState", 2}}), call("POST", "/api/center/connect/3"));
  EXPECT_TRUE(service_->wait_for_out("连接返回：连接成功！\n"));

  sandbox_.tool_reply(words, R"({"code":0})");
  EXPECT_EQ(answer(200, "连接成功！", json::object()), call("POST", "/api/center/connect/3"))
      << "no data member";

  // Exit status 4 counts as a runner failure, and stderr ends both the message and the trace line.
  sandbox_.tool_reply(words, "", 4, "busy");
  EXPECT_EQ(answer(500, "命令执行失败：busy", json::object()),
            call("POST", "/api/center/connect/3"));
  EXPECT_TRUE(service_->wait_for_out("连接返回：命令执行失败：busy\n"));
}

TEST_F(CenterTest, BodyRefusals) {
  struct Case {
    std::string name;
    std::string method, path, body, content_type;
    int status;
  };
  // Content-type and malformed-JSON refusals are checked by status only.
  const std::vector<Case> cases = {
      {"register, not JSON", "POST", "/api/center", R"({"name":"n"})", "text/plain", 415},
      {"register, bad JSON", "POST", "/api/center", "{", "application/json", 400},
      {"edit, not JSON", "PUT", "/api/center/1", R"({"ip":"a"})", "text/plain", 415},
      {"edit, bad JSON", "PUT", "/api/center/1", "{\"ip\":", "application/json", 400},
  };
  for (const auto& c : cases) {
    const Response response =
        service_->call(c.method, c.path, c.body, {{"Authorization", "Bearer " + service_->token()}},
                       c.content_type);
    EXPECT_EQ(c.status, response.status) << c.name;
  }
  // Well-formed JSON that is not an object gets this 400 refusal, unlike the generic 500 that the
  // login and password routes give.
  const std::string not_object = refusal(400, kBodyNotObject);
  EXPECT_EQ(not_object, call("POST", "/api/center", "[1]")) << "register, an array";
  EXPECT_EQ(not_object, call("PUT", "/api/center/1", "\"x\"")) << "edit, a text";
  // None of the refused requests ran the tool or printed a trace line, so these refusals come
  // before both.
  EXPECT_TRUE(sandbox_.tool_calls().empty());
  EXPECT_EQ(std::string::npos, service_->out().find("reg center params")) << "no trace line";
  EXPECT_EQ(std::string::npos, service_->out().find("编辑注册服务器")) << "no trace line";
}

TEST(CenterGateTest, GuardDown) {
  Sandbox sandbox;
  // The gate is not awaited here; with the guard down, every route is refused with 403 and the
  // tool never runs.
  sandbox.set_guard_running(false);
  Service service(sandbox);
  const std::string down = refusal(403, "澜岫服务未启动，请先启动服务后再操作接口");
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/center", ""},
      {"POST", "/api/center", R"({"name":"n","authcode":"c","rdns":"r"})"},
      {"PUT", "/api/center/1", R"({"ip":"a","port":1})"},
      {"DELETE", "/api/center/1", ""},
      {"POST", "/api/center/connect/1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(down, service.call_authed(c.method, c.path, c.body).flat())
        << c.method << " " << c.path;
  }
  EXPECT_TRUE(sandbox.tool_calls().empty());
}

}  // namespace
}  // namespace zrs::test
