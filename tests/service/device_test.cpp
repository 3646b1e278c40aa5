// The whitelist routes seen from outside, over the fake tool: the paging of the listing, its
// filters, the create / delete / status routes, and (for every management route of the device and
// rule groups) the token check, the running gate and the refusal of bodies that are no object.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answers.h"
#include "globals.h"
#include "harness.h"
#include "utils/envelope.h"
#include "utils/match.h"

namespace zrs::test {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// Builds the listing route's expected envelope. `total` is the size of the list actually returned,
// not the tool's totalNums: a 33-device list gives total 33, and an empty array gives 0.
std::string list_answer(int code, const json& message, const json& list) {
  return answer(code, message, {{"total", list.size()}, {"list", list}});
}

// This message marks a successful listing. kListPrefix starts every failure found after the first
// run. Failures of the first run itself, such as a failed command or output that is not JSON, are
// passed on without it, as the paging cases show.
constexpr std::string_view kListed = "查询成功！";
constexpr std::string_view kListPrefix = "查询白名单设备信息异常：";

// A started service in front of a fresh sandbox whose guard runs.
struct Guarded {
  Sandbox sandbox;
  // Null until start(). Members are destroyed in reverse order of declaration, so the service goes
  // before the sandbox it runs in.
  std::unique_ptr<Service> service;

  // The guard is marked running before start(), so the service sees it from its first check
  // onward.
  Guarded() { sandbox.set_guard_running(true); }
  Service& start() {
    service = std::make_unique<Service>(sandbox);
    // A gate that fails to open records a test failure but does not abort, and start() still hands
    // back the service.
    EXPECT_TRUE(service->wait_gate_open());
    return *service;
  }
};

// One row as the fake tool prints it. RegisterTime keeps the trailing space that the filter rows
// also carry.
json device(int id) {
  return {{"DeviceID", id},
          {"DeviceName", "dev-" + std::to_string(id)},
          {"RegisterTime", "2024-01-01 00:00:00 "}};
}
// Ids run from first to last inclusive, so devices(33, 34) holds two entries and first > last
// gives an empty array.
json devices(int first, int last) {
  json list = json::array();
  for (int id = first; id <= last; ++id) list.push_back(device(id));
  return list;
}
// One answer of the fake tool. totalNums decides how many pages the service asks for, and
// data_list is the page itself.
std::string tool_page(std::int64_t total, const json& list) {
  return json{{"totalNums", total}, {"data_list", list}}.dump();
}

// The first run carries no -s. page_run adds a 1-based start index, so the pages the service asks
// for start at 1, 33, 65 and so on.
const Words kFirstRun = {"dev", "show", "-j"};
Words page_run(int start) {
  return {"dev", "show", "-s", std::to_string(start), "-j"};
}

// ---------------------------------------------------------------------------------------------
// Paging

struct PageReply {
  // exit_status and err default to a successful run with an empty stderr. A nonzero status makes
  // the run fail, and err becomes the message the service passes on.
  PageReply(Words words, std::string out, int exit_status = 0, std::string err = "")
      : words(std::move(words)),
        out(std::move(out)),
        exit_status(exit_status),
        err(std::move(err)) {}
  Words words;
  std::string out;
  int exit_status;
  std::string err;
};

struct PagingCase {
  std::string name;
  std::vector<PageReply> replies;
  // The runs the service must make, in order and with no extras.
  std::vector<Words> expected_runs;
  std::string expected;
};

// The cases pin down the paging rule. The first run only supplies totalNums, and its list is used
// alone only when totalNums is at most 32. Otherwise pages start at 1 and advance by 32 while the
// start is at most totalNums: 33 gives starts 1 and 33; 64 gives 1 and 33 (the registered 65 is
// never run); 65 gives 1, 33 and 65. A page with an empty or absent data_list stops the paging and
// keeps what was collected. A failed or malformed page discards everything.
TEST(DeviceListing, PagesFromStartIndexOneInStepsOf32) {
  const std::vector<PagingCase> cases = {
      {"totalNums 0",
       {{kFirstRun, tool_page(0, json::array())}},
       {kFirstRun},
       list_answer(200, kListed, json::array())},
      {"totalNums and data_list absent",
       {{kFirstRun, "{}"}},
       {kFirstRun},
       list_answer(200, kListed, json::array())},
      {"totalNums 32",
       {{kFirstRun, tool_page(32, devices(1, 32))}},
       {kFirstRun},
       list_answer(200, kListed, devices(1, 32))},
      {"totalNums 33: the first answer's list is not used",
       {{kFirstRun, tool_page(33, devices(901, 932))},
        {page_run(1), tool_page(33, devices(1, 32))},
        {page_run(33), tool_page(33, devices(33, 33))}},
       {kFirstRun, page_run(1), page_run(33)},
       list_answer(200, kListed, devices(1, 33))},
      {"totalNums 64",
       {{kFirstRun, tool_page(64, devices(901, 932))},
        {page_run(1), tool_page(64, devices(1, 32))},
        {page_run(33), tool_page(64, devices(33, 64))},
        {page_run(65), tool_page(64, devices(65, 70))}},
       {kFirstRun, page_run(1), page_run(33)},
       list_answer(200, kListed, devices(1, 64))},
      {"totalNums 65",
       {{kFirstRun, tool_page(65, devices(901, 932))},
        {page_run(1), tool_page(65, devices(1, 32))},
        {page_run(33), tool_page(65, devices(33, 64))},
        {page_run(65), tool_page(65, devices(65, 65))}},
       {kFirstRun, page_run(1), page_run(33), page_run(65)},
       list_answer(200, kListed, devices(1, 65))},
      {"a short page does not end the paging; the index still advances by 32",
       {{kFirstRun, tool_page(70, json::array())},
        {page_run(1), tool_page(70, devices(1, 5))},
        {page_run(33), tool_page(70, devices(33, 34))},
        {page_run(65), tool_page(70, devices(65, 65))}},
       {kFirstRun, page_run(1), page_run(33), page_run(65)},
       [] {
         // For totalNums 70 the pages at 1, 33 and 65 hold 5, 2 and 1 devices. They are joined in
         // page order, giving 8 devices and total 8.
         json list = devices(1, 5);
         for (const json& d : devices(33, 34)) list.push_back(d);
         list.push_back(device(65));
         return list_answer(200, kListed, list);
       }()},
      {"an empty page before the end stops the paging",
       {{kFirstRun, tool_page(96, json::array())},
        {page_run(1), tool_page(96, devices(1, 32))},
        {page_run(33), tool_page(96, json::array())},
        {page_run(65), tool_page(96, devices(65, 96))}},
       {kFirstRun, page_run(1), page_run(33)},
       list_answer(200, kListed, devices(1, 32))},
      {"a page without data_list counts as empty",
       {{kFirstRun, tool_page(40, json::array())},
        {page_run(1), tool_page(40, devices(1, 32))},
        {page_run(33), R"({"totalNums":40})"}},
       {kFirstRun, page_run(1), page_run(33)},
       list_answer(200, kListed, devices(1, 32))},
      {"a failing third page drops everything collected",
       {{kFirstRun, tool_page(96, json::array())},
        {page_run(1), tool_page(96, devices(1, 32))},
        {page_run(33), tool_page(96, devices(33, 64))},
        {page_run(65), tool_page(96, devices(65, 96)), 2, "page broke"}},
       {kFirstRun, page_run(1), page_run(33), page_run(65)},
       list_answer(500, std::string(kListPrefix) + "命令执行失败：page broke", json::array())},
      {"a page that is not JSON: 500 with the prefix, not 501",
       {{kFirstRun, tool_page(40, json::array())}, {page_run(1), "oops"}},
       {kFirstRun, page_run(1)},
       list_answer(500, std::string(kListPrefix) + "命令返回的内容不是合法的 JSON：oops",
                   json::array())},
      {"a page that is not an object",
       {{kFirstRun, tool_page(40, json::array())},
        {page_run(1), devices(1, 2).dump()},
        {page_run(33), tool_page(40, devices(33, 40))}},
       {kFirstRun, page_run(1)},
       list_answer(500, std::string(kListPrefix) + "工具返回的不是 JSON 对象", json::array())},
      {"a first answer that is not an object",
       {{kFirstRun, "[]"}},
       {kFirstRun},
       list_answer(500, std::string(kListPrefix) + "工具返回的不是 JSON 对象", json::array())},
      {"a failing first run passes its code and message on",
       {{kFirstRun, "", 3, "no guard"}},
       {kFirstRun},
       list_answer(500, "命令执行失败：no guard", json::array())},
      {"a first run that prints no JSON passes 501 on",
       {{kFirstRun, "busy"}},
       {kFirstRun},
       list_answer(501, "命令返回的内容不是合法的 JSON：busy", json::array())},
      {"a totalNums that is not an integer",
       {{kFirstRun, R"({"totalNums":"40","data_list":[]})"}},
       {kFirstRun},
       list_answer(500, std::string(kListPrefix) + "totalNums 不是整数", json::array())},
  };
  // Every case registers a reply for each run it may make (the latest registration wins).
  Guarded g;
  // One service runs every case. Replies registered by earlier cases stay in place unless a later
  // case registers the same words again, so each case lists a reply for every run it may make.
  Service& service = g.start();
  for (const PagingCase& c : cases) {
    // Clearing before each case makes the recorded runs belong to this case alone.
    g.sandbox.clear_tool_calls();
    for (const PageReply& r : c.replies) g.sandbox.tool_reply(r.words, r.out, r.exit_status, r.err);
    // flat() gives the status and the body as one string, so the code, the message and the list
    // are all compared at once.
    EXPECT_EQ(c.expected, service.call_authed("GET", "/api/dev").flat()) << c.name;
    // An exact comparison, so asking for one page too many, such as page_run(65) with totalNums
    // 64, fails the case.
    EXPECT_EQ(c.expected_runs, g.sandbox.tool_calls()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Filters

json whitelist_device(int id, std::string name, std::string ip, std::string state,
                      std::string registered) {
  // Each AuthCode carries the "SECRET-" marker, which the test later checks is absent from the
  // service output.
  return {{"AuthCode", "SECRET-" + std::to_string(id)},
          {"DeviceID", id},
          {"DeviceName", std::move(name)},
          {"DeviceState", std::move(state)},
          {"GroupID", 1},
          {"LastOnlineIp", std::move(ip)},
          {"LastOnlineTime", "2024-05-01 00:00:00 "},
          {"RegisterTime", std::move(registered)},
          {"UID", "uid-" + std::to_string(id)}};
}

// Device 5 ("kiosk") has a RegisterTime without its trailing space; "DeviceName=-" leaves it out.
const json kWhitelist = {
    whitelist_device(1, "Office-PC", "10.0.0.1", "normal", "2024-01-10 08:00:00 "),
    whitelist_device(2, "office-laptop", "10.0.0.12", "disabled", "2024-02-01 12:30:00 "),
    whitelist_device(3, "Lab-Server", "10.0.0.1", "wait-reg", "2024-03-15 23:59:59 "),
    whitelist_device(4, "Home-NAS", "192.168.1.5", "normal", "2023-12-31 23:59:59 "),
    whitelist_device(5, "kiosk", "10.0.0.9", "normal", "2024-01-20 10:00:00"),
};

// Ids are 1-based positions in kWhitelist. at() throws for an id outside 1..5, so a mistyped case
// fails loudly.
json pick(std::vector<int> ids) {
  json list = json::array();
  for (int id : ids) list.push_back(kWhitelist.at(id - 1));
  return list;
}

struct FilterCase {
  std::string name;
  std::string query;
  // 200 expects the listing message; any other code expects kTimeFormatError.
  int code;
  std::vector<int> ids;
};

// The filters per the cases: DeviceName is a case-insensitive substring, LastOnlineIp must match
// exactly, and DeviceState ignores case. A repeated parameter keeps its first value. Time bounds
// are inclusive. "DeviceName=-" drops only device 5, the one without a dash. A malformed bound
// answers 400 and removes nothing itself, while the other filters and the good bound still apply.
TEST(DeviceListing, FiltersInOrderWithTimeFormatRefusal) {
  const std::vector<FilterCase> cases = {
      {"no filter", "", 200, {1, 2, 3, 4, 5}},
      {"empty parameters filter nothing",
       "?DeviceName=&LastOnlineIp=&StartTime=",
       200,
       {1, 2, 3, 4, 5}},
      {"DeviceName in capitals matches any case", "?DeviceName=OFFICE", 200, {1, 2}},
      {"DeviceName inside the name", "?DeviceName=ab-s", 200, {3}},
      {"LastOnlineIp exact only", "?LastOnlineIp=10.0.0.1", 200, {1, 3}},
      {"DeviceState in capitals", "?DeviceState=NORMAL", 200, {1, 4, 5}},
      {"a repeated parameter counts with its first value",
       "?DeviceState=disabled&DeviceState=normal",
       200,
       {2}},
      {"filters combine", "?DeviceName=o&DeviceState=normal", 200, {1, 4, 5}},
      {"StartTime equal to RegisterTime keeps the device",
       "?DeviceName=-&StartTime=2024-01-10%2008:00:00",
       200,
       {1, 2, 3}},
      {"EndTime equal to RegisterTime keeps the device",
       "?DeviceName=-&EndTime=2024-02-01%2012:30:00",
       200,
       {1, 2, 4}},
      {"StartTime and EndTime",
       "?DeviceName=-&StartTime=2024-01-10%2008:00:01&EndTime=2024-03-15%2023:59:59",
       200,
       {2, 3}},
      {"StartTime month 13", "?DeviceName=-&StartTime=2024-13-01%2000:00:00", 400, {1, 2, 3, 4}},
      {"StartTime bad and EndTime good: EndTime still filters",
       "?DeviceName=-&StartTime=2024-13-01%2000:00:00&EndTime=2024-01-31%2000:00:00",
       400,
       {1, 4}},
      {"StartTime good and EndTime bad",
       "?DeviceName=-&StartTime=2024-01-31%2000:00:00&EndTime=x",
       400,
       {2, 3}},
      {"StartTime with a trailing space",
       "?DeviceName=-&StartTime=2024-01-01%2000:00:00%20",
       400,
       {1, 2, 3, 4}},
      {"StartTime as a date alone", "?DeviceName=-&StartTime=2024-01-01", 400, {1, 2, 3, 4}},
      {"EndTime on 30 February", "?DeviceName=-&EndTime=2024-02-30%2000:00:00", 400, {1, 2, 3, 4}},
      {"EndTime at hour 24", "?DeviceName=-&EndTime=2024-02-01%2024:00:00", 400, {1, 2, 3, 4}},
      {"the other filters apply before a bad time",
       "?LastOnlineIp=10.0.0.1&StartTime=bad",
       400,
       {1, 3}},
      {"a RegisterTime without its trailing space fails StartTime, which removes nothing",
       "?StartTime=2024-01-15%2000:00:00",
       400,
       {1, 2, 3, 4, 5}},
      {"a RegisterTime without its trailing space fails EndTime too",
       "?DeviceState=normal&EndTime=2024-01-01%2000:00:00",
       400,
       {1, 4, 5}},
  };
  Guarded g;
  // totalNums 5 is under 32, so the first run alone feeds every case and no page runs are made.
  g.sandbox.tool_reply(kFirstRun, tool_page(5, kWhitelist));
  Service& service = g.start();
  for (const FilterCase& c : cases) {
    // The message depends only on the code. The list is checked either way, since a 400 still
    // carries the filtered devices.
    const json message = c.code == 200 ? json(kListed) : json(kTimeFormatError);
    EXPECT_EQ(list_answer(c.code, message, pick(c.ids)),
              service.call_authed("GET", "/api/dev" + c.query).flat())
        << c.name;
  }
  // Registration codes of the listed devices never reach the trace.
  EXPECT_EQ(std::string::npos, service.out().find("SECRET-")) << service.out();
}

// ---------------------------------------------------------------------------------------------
// Create, delete, enable and disable

struct ChangeCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  Words words;             // the run expected, empty when the tool must not run
  std::string tool_out;    // what the tool prints for those words
  std::string expected;    // empty: the exception step of the create route
  std::string trace_line;  // a line the service must have written, if any
};

// The mapping per the cases: tool code 1 gives 500 with the tool's msg, or null when msg is
// absent. Any other object gives 200 with the route's fixed success message. Create returns the
// tool's whole object as data. An array answer to create takes the exception step. Malformed
// status values are refused with 400 before any run.
TEST(DeviceChanges, AnswerThroughTheToolOutcomeMapping) {
  const Words add = {"dev", "add", "-j"};
  // The id taken from the path becomes one argument, so the path "/api/dev/7" runs with "7".
  const Words del7 = {"dev", "delete", "-d", "7", "-j"};
  const std::vector<ChangeCase> cases = {
      {"create answers the tool's whole answer", "POST", "/api/dev",
       R"({"AuthCode":"TOP-SECRET","note":"x"})", add, R"({"code":0,"DeviceID":41,"UID":"u-41"})",
       answer(200, "创建设备成功！", {{"code", 0}, {"DeviceID", 41}, {"UID", "u-41"}}),
       "add dev params： {\"AuthCode\":\"******\",\"note\":\"x\"}\n"},
      {"create with an empty object", "POST", "/api/dev", "{}", add, R"({"DeviceID":42})",
       answer(200, "创建设备成功！", {{"DeviceID", 42}}), "add dev params： {}\n"},
      {"create refused by the tool", "POST", "/api/dev", "{}", add,
       R"({"code":1,"msg":"设备数已满"})", answer(500, "设备数已满", json::object()), ""},
      {"create answered with an array", "POST", "/api/dev", "{}", add, "[]", "", ""},
      {"delete", "DELETE", "/api/dev/7", "", del7, R"({"code":0})",
       answer(200, "删除设备成功！", json::object()), "删除设备： 7\n"},
      {"delete refused with code 1", "DELETE", "/api/dev/7", "", del7,
       R"({"code":1,"msg":"设备不存在"})", answer(500, "设备不存在", json::object()), ""},
      {"delete refused without msg", "DELETE", "/api/dev/7", "", del7, R"({"code":1})",
       answer(500, nullptr, json::object()), ""},
      {"delete: the id is one word, unchanged",
       "DELETE",
       "/api/dev/a%20b;$(x)",
       "",
       {"dev", "delete", "-d", "a b;$(x)", "-j"},
       "{}",
       answer(200, "删除设备成功！", json::object()),
       "删除设备： a b;$(x)\n"},
      {"enable",
       "PUT",
       "/api/dev/7/status",
       R"({"status":"enable"})",
       {"dev", "update", "-d", "7", "-s", "enable", "-j"},
       "{}",
       answer(200, "启用设备成功！", json::object()),
       "启用设备： 7\n"},
      {"disable",
       "PUT",
       "/api/dev/7/status",
       R"({"status":"disable"})",
       {"dev", "update", "-d", "7", "-s", "disable", "-j"},
       R"({"code":0,"msg":"ok"})",
       answer(200, "禁用设备成功！", json::object()),
       "禁用设备： 7\n"},
      {"disable refused",
       "PUT",
       "/api/dev/7/status",
       R"({"status":"disable"})",
       {"dev", "update", "-d", "7", "-s", "disable", "-j"},
       R"({"code":1,"msg":"忙"})",
       answer(500, "忙", json::object()),
       ""},
      {"status with a capital letter",
       "PUT",
       "/api/dev/7/status",
       R"({"status":"Enable"})",
       {},
       "",
       refusal(400, "无效的设备状态"),
       ""},
      {"status absent",
       "PUT",
       "/api/dev/7/status",
       R"({"state":"enable"})",
       {},
       "",
       refusal(400, "无效的设备状态"),
       ""},
      {"status not a text",
       "PUT",
       "/api/dev/7/status",
       R"({"status":1})",
       {},
       "",
       refusal(400, "无效的设备状态"),
       ""},
  };
  Guarded g;
  Service& service = g.start();
  for (const ChangeCase& c : cases) {
    g.sandbox.clear_tool_calls();
    // Only cases expected to run register a reply, so a stray run in a refused case finds nothing
    // registered and shows up in the run comparison.
    if (!c.words.empty()) g.sandbox.tool_reply(c.words, c.tool_out);
    const Response r = service.call_authed(c.method, c.path, c.body);
    if (c.expected.empty()) {
      // Only the beginning of the answer is fixed for this step, so find must locate it at
      // position 0.
      EXPECT_EQ(0u, r.flat().find(exception_answer_start("创建白名单设备异常：", json::object())))
          << c.name << ": " << r.flat();
    } else {
      EXPECT_EQ(c.expected, r.flat()) << c.name;
    }
    // A case with no words expects no run at all.
    const std::vector<Words> runs =
        c.words.empty() ? std::vector<Words>{} : std::vector<Words>{c.words};
    EXPECT_EQ(runs, g.sandbox.tool_calls()) << c.name;
    if (!c.trace_line.empty()) {
      // A substring search, since the trace also holds lines of earlier cases.
      EXPECT_NE(std::string::npos, service.out().find(c.trace_line)) << c.name;
    }
  }
  // The AuthCode sent to create is masked in the trace, as the first case's trace line shows with
  // "******", and must not appear anywhere in the output.
  EXPECT_EQ(std::string::npos, service.out().find("TOP-SECRET"));
}

// A run that exits nonzero gives 500 with the stderr text, trailing newline kept. Output that is
// not JSON gives 501 with the raw output.
TEST(DeviceChanges, FailedRunPassesCodeAndMessageOn) {
  Guarded g;
  g.sandbox.tool_reply({"dev", "update", "-d", "7", "-s", "enable", "-j"}, "{}", 2, "locked\n");
  g.sandbox.tool_reply({"dev", "add", "-j"}, "not json");
  Service& service = g.start();
  EXPECT_EQ(answer(500, "命令执行失败：locked\n", json::object()),
            service.call_authed("PUT", "/api/dev/7/status", R"({"status":"enable"})").flat());
  EXPECT_EQ(answer(501, "命令返回的内容不是合法的 JSON：not json", json::object()),
            service.call_authed("POST", "/api/dev", "{}").flat());
}

// ---------------------------------------------------------------------------------------------
// Guards and body refusals across the device and rule routes

struct RouteCase {
  std::string method;
  std::string path;
  std::string body;
};

// Every management route of the device and rule groups, each with a body the route would accept.
// Routes taking no body have an empty one.
const std::vector<RouteCase> kManagementRoutes = {
    {"GET", "/api/dev", ""},
    {"POST", "/api/dev", "{}"},
    {"DELETE", "/api/dev/7", ""},
    {"PUT", "/api/dev/7/status", R"({"status":"enable"})"},
    {"GET", "/api/rule", ""},
    {"POST", "/api/rule", R"({"protocol":"tcp"})"},
    {"PUT", "/api/rule/5", R"({"protocol":"tcp"})"},
    {"PUT", "/api/rule/global", R"({"status":"deny"})"},
    {"DELETE", "/api/rule/5", ""},
};

// The checks come in a fixed order: a missing token gives 401, a bad token gives 401, and a valid
// token with the guard stopped gives 403. All three happen before the tool, so no run is recorded.
TEST(DeviceAndRuleGuards, TokenCheckThenRunningGate) {
  Sandbox sandbox;
  // A stopped guard is what makes a valid token reach the 403 gate.
  sandbox.set_guard_running(false);
  Service service(sandbox);
  for (const RouteCase& c : kManagementRoutes) {
    const std::string name = c.method + " " + c.path;
    EXPECT_EQ(refusal(401, "Token is missing"), service.call(c.method, c.path, c.body).flat())
        << name;
    EXPECT_EQ(refusal(401, "Token is invalid or expired"),
              service.call(c.method, c.path, c.body, {{"Authorization", "Bearer nonsense"}}).flat())
        << name;
    EXPECT_EQ(refusal(403, kGuardDownMessage), service.call_authed(c.method, c.path, c.body).flat())
        << name;
  }
  EXPECT_TRUE(sandbox.tool_calls().empty());
}

TEST(DeviceAndRuleGuards, BodiesThatAreNoObjectAreRefusedBeforeTheTool) {
  Guarded g;
  Service& service = g.start();
  for (const RouteCase& c : kManagementRoutes) {
    // Routes without a body have no body check to exercise.
    if (c.body.empty()) continue;
    const std::string name = c.method + " " + c.path;
    // The body is valid JSON but is declared text/plain. It still gets 415, so the content type is
    // checked before the body is parsed.
    EXPECT_EQ(415, service
                       .call(c.method, c.path, c.body,
                             {{"Authorization", "Bearer " + service.token()}}, "text/plain")
                       .status)
        << name << ": not declared as JSON";
    // Truncated JSON gives 400. Only the status is compared here, not the message.
    for (std::string_view bad : {"{", "{\"status\":"}) {
      EXPECT_EQ(400, service.call_authed(c.method, c.path, bad).status)
          << name << ": does not parse: " << bad;
    }
    // Each of these parses but is not an object (an array, a string, null or a number), and each
    // gets the same 400 refusal.
    for (std::string_view other : {"[1]", "\"enable\"", "null", "7"}) {
      EXPECT_EQ(refusal(400, kBodyNotObject), service.call_authed(c.method, c.path, other).flat())
          << name << ": " << other;
    }
  }
  // Every refusal above comes before the tool, so not one run is recorded.
  EXPECT_TRUE(g.sandbox.tool_calls().empty());
}

}  // namespace
}  // namespace zrs::test
