// The access-rule routes seen from outside, over the fake tool: the listing and its filters
// (substring matches on array members), the argument words of create and edit, the global
// default action and its routing, delete, and the answers to the tool's refusals and failures.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answers.h"
#include "harness.h"

namespace zrs::test {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// A listing carries total, list and default_action in data; message is JSON, so it may be text or
// null.
std::string listing(int code, const json& message, const json& list, const json& action) {
  return answer(code, message,
                {{"total", list.size()}, {"list", list}, {"default_action", action}});
}

// The message of a 200 listing; errors carry their own message instead.
constexpr std::string_view kListed = "查询成功！";
// The only run a listing makes; OutcomesOfTheToolRun checks each case made exactly this one.
const Words kShow = {"rule", "show", "-j"};

// Holds a sandbox and a service built on it later, so a test can register replies before the
// service starts, as the filter test does, or after, as the others do.
struct Guarded {
  // Declared before service, so it is destroyed after it.
  Sandbox sandbox;
  std::unique_ptr<Service> service;

  // Marked running at construction so the gate can open once start() builds the service.
  Guarded() { sandbox.set_guard_running(true); }
  Service& start() {
    service = std::make_unique<Service>(sandbox);
    // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function and only fit
    // functions returning void.
    EXPECT_TRUE(service->wait_gate_open());
    return *service;
  }
};

// ---------------------------------------------------------------------------------------------
// Listing

const json kRules = json::parse(R"([
  {"RuleID":1,"Protocol":"tcp","Port":[80,443],"WhiteDev":[1,21],
   "WhiteIP":["10.0.0.1-10.0.0.255"],"BlackDev":[],"BlackIP":[]},
  {"RuleID":2,"Protocol":"udp","Port":[8080],"WhiteDev":["all"],"WhiteIP":[],
   "BlackDev":[10],"BlackIP":["192.168.0.1-192.168.0.9"]},
  {"RuleID":3,"Protocol":"icmp","WhiteDev":[],"WhiteIP":[],"BlackDev":["all"],"BlackIP":[]},
  {"RuleID":4,"Protocol":"tcp","Port":[],"WhiteDev":[3],"WhiteIP":[],"BlackDev":[],
   "BlackIP":["10.1.0.1-10.1.0.2"]}
])");

// ids are RuleID values and kRules holds RuleID n at index n - 1, so pick({1, 4}) yields the first
// and last rules; at() throws for an id past the end.
json pick(std::vector<int> ids) {
  json list = json::array();
  for (int id : ids) list.push_back(kRules.at(id - 1));
  return list;
}

// One filter query and the RuleIDs it must list, in kRules order.
struct FilterCase {
  std::string name;
  std::string query;
  std::vector<int> ids;
};

TEST(RuleListing, FiltersWithSubstringMatchesOnArrays) {
  // A filter matches when its text occurs in the rule's value or in one of its array members,
  // numbers read as their decimal text: port 80 occurs in 8080 and whiteDev 1 in 1 and 21, while
  // "all" holds no 1. A rule without Port, or with an empty one, fails any port filter.
  const std::vector<FilterCase> cases = {
      {"no filter", "", {1, 2, 3, 4}},
      {"empty parameters filter nothing", "?protocol=&port=&whiteIp=", {1, 2, 3, 4}},
      {"protocol exact", "?protocol=tcp", {1, 4}},
      {"protocol is case-sensitive", "?protocol=TCP", {}},
      {"port 80 matches 8080; no Port or an empty one never matches", "?port=80", {1, 2}},
      {"port 44 inside 443", "?port=44", {1}},
      {"whiteDev 1 matches 1 and 21 but not all", "?whiteDev=1", {1}},
      {"whiteDev part of the word all", "?whiteDev=al", {2}},
      {"blackDev 1 matches 10", "?blackDev=1", {2}},
      {"blackDev all", "?blackDev=all", {3}},
      {"whiteIp substring of a range", "?whiteIp=0.0.255", {1}},
      {"blackIp", "?blackIp=10.1.0", {4}},
      {"filters combine", "?protocol=tcp&port=443", {1}},
      {"a repeated parameter counts with its first value", "?port=8080&port=80", {2}},
      {"nothing matches", "?protocol=udp&blackIp=10.1", {}},
  };
  Guarded g;
  // Registered before start(); every filter case reads this one reply, whose default_action DENY
  // each expected answer repeats.
  g.sandbox.tool_reply(kShow, json{{"rules", kRules}, {"default_action", "DENY"}}.dump());
  Service& service = g.start();
  for (const FilterCase& c : cases) {
    EXPECT_EQ(listing(200, kListed, pick(c.ids), "DENY"),
              service.call_authed("GET", "/api/rule" + c.query).flat())
        << c.name;
  }
}

struct ListingCase {
  std::string name;
  std::string out;
  int exit_status;
  std::string err;
  std::string expected;  // empty: the exception step
};

TEST(RuleListing, OutcomesOfTheToolRun) {
  // Whatever goes wrong, default_action is "Unknown" and the list empty: a failed run gives 500
  // and an output that is not JSON 501, each with the tool's text after the message's start, while
  // a non-object answer or non-array rules give 500. A code member in the answer does not make it
  // a refusal.
  const std::vector<ListingCase> cases = {
      {"no rules and DENY", R"({"rules":[],"default_action":"DENY"})", 0, "",
       listing(200, kListed, json::array(), "DENY")},
      {"no default_action", R"({"rules":[]})", 0, "",
       listing(200, kListed, json::array(), "Unknown")},
      {"nothing at all", "{}", 0, "", listing(200, kListed, json::array(), "Unknown")},
      {"the listing ignores code and msg", R"({"code":1,"msg":"x","default_action":"PERMIT"})", 0,
       "", listing(200, kListed, json::array(), "PERMIT")},
      {"a failed run", "", 1, "gone", listing(500, "命令执行失败：gone", json::array(), "Unknown")},
      {"output that is not JSON", "nope", 0, "",
       listing(501, "命令返回的内容不是合法的 JSON：nope", json::array(), "Unknown")},
      {"an answer that is not an object", "[1]", 0, "",
       listing(500, "查询策略信息异常：工具返回的不是 JSON 对象", json::array(), "Unknown")},
      {"rules that are not an array", R"({"rules":{}})", 0, "",
       listing(500, "查询策略信息异常：rules 不是数组", json::array(), "Unknown")},
  };
  Guarded g;
  Service& service = g.start();
  for (const ListingCase& c : cases) {
    // Cleared so the check below sees this case's run only.
    g.sandbox.clear_tool_calls();
    // Registering again under kShow gives this case's reply to the next call.
    g.sandbox.tool_reply(kShow, c.out, c.exit_status, c.err);
    // A filter on an empty list changes nothing.
    EXPECT_EQ(c.expected, service.call_authed("GET", "/api/rule?protocol=tcp").flat()) << c.name;
    EXPECT_EQ(std::vector<Words>{kShow}, g.sandbox.tool_calls()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Create, edit, global, delete: argument words and answers when the tool accepts

struct ChangeCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  Words words;  // the run expected; empty when the tool must not run
  std::string expected;
};

TEST(RuleChanges, ArgumentWordsAndAnswers) {
  // Successful changes carry an empty object as data in these cases, and a bad protocol is refused
  // with 400 before any run.
  const std::string created = answer(200, "创建策略成功！", json::object());
  const std::string edited = answer(200, "编辑策略成功！", json::object());
  const std::string bad_protocol = refusal(400, "无效的协议");
  // Members that are 0, "", false, null or an empty array or object add no option; any other value
  // goes as one word, a text unchanged and other JSON as its compact text. Options follow a fixed
  // order whatever the body's order. An edit names the rule with -r and sends "del" for each of
  // the four lists left empty, but nothing for port. Protocol and status must be lowercase texts;
  // global reads only status, and DELETE passes the last path segment as it stands.
  const std::vector<ChangeCase> cases = {
      {"create with only protocol",
       "POST",
       "/api/rule",
       R"({"protocol":"all"})",
       {"rule", "add", "--protocol", "all", "-j"},
       created},
      {"create with every member empty",
       "POST",
       "/api/rule",
       R"({"protocol":"icmp","port":0,"whiteDev":"","whiteIp":null,"blackDev":[],"blackIp":{}})",
       {"rule", "add", "--protocol", "icmp", "-j"},
       created},
      {"create with false and an empty port text",
       "POST",
       "/api/rule",
       R"({"protocol":"udp","port":"","whiteDev":false})",
       {"rule", "add", "--protocol", "udp", "-j"},
       created},
      {"create with every member, in option order",
       "POST",
       "/api/rule",
       R"({"blackIp":["1.1.1.1-1.1.1.9","2.2.2.2-2.2.2.2"],"blackDev":"all","whiteIp":"10.0.0.1-10.0.0.9",
           "whiteDev":[1,2],"port":80,"protocol":"tcp"})",
       {"rule", "add", "--protocol", "tcp", "--port", "80", "--whiteDev", "[1,2]", "--whiteIp",
        "10.0.0.1-10.0.0.9", "--blackDev", "all", "--blackIp",
        R"(["1.1.1.1-1.1.1.9","2.2.2.2-2.2.2.2"])", "-j"},
       created},
      {"create: a text goes unchanged as one word",
       "POST",
       "/api/rule",
       R"j({"protocol":"tcp","port":"80, 443; $(reboot)"})j",
       {"rule", "add", "--protocol", "tcp", "--port", "80, 443; $(reboot)", "-j"},
       created},
      {"create without protocol", "POST", "/api/rule", R"({"port":80})", {}, bad_protocol},
      {"create with protocol in capitals",
       "POST",
       "/api/rule",
       R"({"protocol":"TCP"})",
       {},
       bad_protocol},
      {"create with protocol not a text",
       "POST",
       "/api/rule",
       R"({"protocol":["tcp"]})",
       {},
       bad_protocol},
      {"edit with only protocol: four del",
       "PUT",
       "/api/rule/5",
       R"({"protocol":"udp"})",
       {"rule", "update", "-r", "5", "--protocol", "udp", "--whiteDev", "del", "--whiteIp", "del",
        "--blackDev", "del", "--blackIp", "del", "-j"},
       edited},
      {"edit with port 0",
       "PUT",
       "/api/rule/5",
       R"({"protocol":"tcp","port":0,"whiteDev":[3]})",
       {"rule", "update", "-r", "5", "--protocol", "tcp", "--whiteDev", "[3]", "--whiteIp", "del",
        "--blackDev", "del", "--blackIp", "del", "-j"},
       edited},
      {"edit with an empty port text",
       "PUT",
       "/api/rule/5",
       R"({"protocol":"tcp","port":"","blackIp":"9.9.9.9-9.9.9.9"})",
       {"rule", "update", "-r", "5", "--protocol", "tcp", "--whiteDev", "del", "--whiteIp", "del",
        "--blackDev", "del", "--blackIp", "9.9.9.9-9.9.9.9", "-j"},
       edited},
      {"edit with every member",
       "PUT",
       "/api/rule/12",
       R"({"protocol":"all","port":[22,80],"whiteDev":7,"whiteIp":"a","blackDev":["all"],"blackIp":"b"})",
       {"rule", "update", "-r", "12", "--protocol", "all", "--port", "[22,80]", "--whiteDev", "7",
        "--whiteIp", "a", "--blackDev", R"(["all"])", "--blackIp", "b", "-j"},
       edited},
      {"edit with protocol in capitals",
       "PUT",
       "/api/rule/5",
       R"({"protocol":"ALL"})",
       {},
       bad_protocol},
      {"global permit",
       "PUT",
       "/api/rule/global",
       R"({"status":"permit"})",
       {"rule", "global", "-t", "permit", "-j"},
       answer(200, "默认全局允许访问！", json::object())},
      {"global deny, even with a protocol in the body",
       "PUT",
       "/api/rule/global",
       R"({"status":"deny","protocol":"tcp"})",
       {"rule", "global", "-t", "deny", "-j"},
       answer(200, "默认全局禁止访问！", json::object())},
      {"global in capitals",
       "PUT",
       "/api/rule/global",
       R"({"status":"PERMIT"})",
       {},
       refusal(400, "无效的状态")},
      {"global without status",
       "PUT",
       "/api/rule/global",
       R"({"protocol":"tcp"})",
       {},
       refusal(400, "无效的状态")},
      {"delete",
       "DELETE",
       "/api/rule/9",
       "",
       {"rule", "delete", "-r", "9", "-j"},
       answer(200, "删除策略成功！", json::object())},
      {"DELETE on /api/rule/global deletes the rule with that id",
       "DELETE",
       "/api/rule/global",
       "",
       {"rule", "delete", "-r", "global", "-j"},
       answer(200, "删除策略成功！", json::object())},
  };
  Guarded g;
  Service& service = g.start();
  for (const ChangeCase& c : cases) {
    // Cleared per case so a refused request, which must not run the tool, is checked against an
    // empty record.
    g.sandbox.clear_tool_calls();
    EXPECT_EQ(c.expected, service.call_authed(c.method, c.path, c.body).flat()) << c.name;
    const std::vector<Words> runs =
        c.words.empty() ? std::vector<Words>{} : std::vector<Words>{c.words};
    EXPECT_EQ(runs, g.sandbox.tool_calls()) << c.name;
  }
}

// The answers are ignored; only lines on the service's output are checked, each found anywhere in
// it, so their order is not checked.
TEST(RuleChanges, TraceLines) {
  Guarded g;
  Service& service = g.start();
  // Lacks protocol and so is refused, yet its parameters still appear in the output.
  service.call_authed("POST", "/api/rule", R"({"port":80})");
  service.call_authed("PUT", "/api/rule/5", R"({"protocol":"tcp","whiteDev":[1]})");
  service.call_authed("PUT", "/api/rule/global", R"({"status":"deny"})");
  service.call_authed("DELETE", "/api/rule/9");
  const std::string out = service.out();
  // Bodies are echoed as compact JSON in the order sent; an edit writes two lines and a delete one
  // with its id.
  for (std::string_view line : {
           // Written before the protocol is checked.
           "add rule params： {\"port\":80}\n",
           "update rule 5 params： {\"protocol\":\"tcp\",\"whiteDev\":[1]}\n",
           "更新策略： 5\n",
           "global rule params： {\"status\":\"deny\"}\n",
           "删除策略： 9\n",
       }) {
    // The whole output is printed when a line is missing.
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\nin:\n" << out;
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals and failures: create and edit give the request body back as `data`

struct FailureCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  Words words;
  std::string out;
  int exit_status;
  std::string err;
  std::string expected;        // the whole answer, or
  std::string expected_start;  // the start of an exception-step answer
};

TEST(RuleChanges, RefusalsAndFailures) {
  // Holds "note", which no option uses, so the answers show that data is the request body as
  // parsed and not something rebuilt from the words.
  const std::string body = R"({"protocol":"tcp","port":8080,"note":"数据"})";
  const json data = json::parse(body);
  const Words add = {"rule", "add", "--protocol", "tcp", "--port", "8080", "-j"};
  // The update adds "del" for each of the four lists the body lacks.
  const Words update = {"rule",       "update", "-r",         "3",   "--protocol", "tcp",
                        "--port",     "8080",   "--whiteDev", "del", "--whiteIp",  "del",
                        "--blackDev", "del",    "--blackIp",  "del", "-j"};
  const Words global = {"rule", "global", "-t", "deny", "-j"};
  const Words del = {"rule", "delete", "-r", "3", "-j"};
  // A code of 1 is a refusal: 500 with the tool's msg as message, or null when msg is missing. A
  // code of 0 is success, and then data is the tool's answer instead of the body. A failed run
  // gives 500 whatever its exit status, output that is not JSON 501. Global and delete give an
  // empty object as data instead of the body.
  const std::vector<FailureCase> cases = {
      {"create refused with code 1", "POST", "/api/rule", body, add,
       R"({"code":1,"msg":"端口冲突"})", 0, "", answer(500, "端口冲突", data), ""},
      {"create refused without msg", "POST", "/api/rule", body, add, R"({"code":1})", 0, "",
       answer(500, nullptr, data), ""},
      {"create: code 0 is no refusal", "POST", "/api/rule", body, add, R"({"code":0,"RuleID":8})",
       0, "", answer(200, "创建策略成功！", {{"code", 0}, {"RuleID", 8}}), ""},
      {"create: a failed run", "POST", "/api/rule", body, add, "", 4, "disk full",
       answer(500, "命令执行失败：disk full", data), ""},
      {"create: output that is not JSON", "POST", "/api/rule", body, add, "?", 0, "",
       answer(501, "命令返回的内容不是合法的 JSON：?", data), ""},
      {"create: an answer that is not an object", "POST", "/api/rule", body, add, "[]", 0, "", "",
       exception_answer_start("创建策略异常：", data)},
      {"edit refused with code 1", "PUT", "/api/rule/3", body, update,
       R"({"code":1,"msg":"策略不存在"})", 0, "", answer(500, "策略不存在", data), ""},
      {"edit: a failed run", "PUT", "/api/rule/3", body, update, "", 1, "x",
       answer(500, "命令执行失败：x", data), ""},
      {"edit: an answer that is not an object", "PUT", "/api/rule/3", body, update, "\"ok\"", 0, "",
       "", exception_answer_start("编辑策略异常：", data)},
      {"global refused", "PUT", "/api/rule/global", R"({"status":"deny"})", global,
       R"({"code":1,"msg":"不允许"})", 0, "", answer(500, "不允许", json::object()), ""},
      {"global: an answer that is not an object", "PUT", "/api/rule/global", R"({"status":"deny"})",
       global, "null", 0, "", "", exception_answer_start("全局策略设置异常：", json::object())},
      {"delete refused", "DELETE", "/api/rule/3", "", del, R"({"code":1,"msg":"不存在"})", 0, "",
       answer(500, "不存在", json::object()), ""},
      {"delete: an answer that is not an object", "DELETE", "/api/rule/3", "", del, "1", 0, "", "",
       exception_answer_start("删除策略异常：", json::object())},
  };
  Guarded g;
  Service& service = g.start();
  for (const FailureCase& c : cases) {
    g.sandbox.clear_tool_calls();
    // Each case registers its reply under the exact words it expects the route to use.
    g.sandbox.tool_reply(c.words, c.out, c.exit_status, c.err);
    const std::string got = service.call_authed(c.method, c.path, c.body).flat();
    // An empty expected_start means the whole answer is known; otherwise only its start, as
    // exception_answer_start gives it.
    if (c.expected_start.empty()) {
      EXPECT_EQ(c.expected, got) << c.name;
    } else {
      // find returning 0 means got begins with the expected start; npos or any other position
      // fails.
      EXPECT_EQ(0u, got.find(c.expected_start)) << c.name << ": " << got;
    }
    // Every case passes validation, so each makes exactly one run.
    EXPECT_EQ(std::vector<Words>{c.words}, g.sandbox.tool_calls()) << c.name;
  }
}

}  // namespace
}  // namespace zrs::test
