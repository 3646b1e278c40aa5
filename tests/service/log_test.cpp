// GET "/api/log" seen from outside, over the fake tool: the filters and their order, the two 400s
// that answer at once, a failed run, and the chunked answer of a long log.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "utils/json_writer.h"
#include "utils/log_reader.h"
#include "utils/match.h"

namespace zrs::test {
namespace {

using nlohmann::json;

// The exact words of the one run the log route makes; every test registers its reply under these
// words, and RunsThePlainForm checks that an unfiltered GET runs them and nothing else.
const std::vector<std::string> kLogRun = {"log", "show", "-t", "filter"};
// The message of every 200 log answer; a failed run or a refusal carries another message.
constexpr std::string_view kListed = "查询成功！";

// "<status> <body without its final newline>", the body as the service writes it.
std::string flat_json(int status, const json& body) {
  std::string text = write_json(body);
  text.pop_back();
  return std::to_string(status) + " " + text;
}

// A refusal repeats the HTTP status as the body's code and has no data member, so refusal(400, m)
// is "400 " followed by an object holding code 400 and message m.
std::string refusal(int code, std::string_view message) {
  return flat_json(code, json{{"code", code}, {"message", message}});
}

// total is taken from the list itself, so an expected answer can never disagree with its own list;
// an empty array gives total 0, as the failed run expects beside status 500.
std::string list_answer(int code, std::string_view message, const json& list) {
  return flat_json(code, json{{"code", code},
                              {"message", message},
                              {"data", {{"total", list.size()}, {"list", list}}}});
}

// One log line: [time][?][process][?][?][?][action][rule][?][protocol][src][sport][dst][dport].
std::string line(long time, std::string_view process, std::string_view action,
                 std::string_view protocol, std::string_view src, std::string_view sport,
                 std::string_view dst, std::string_view dport) {
  // Fourteen fields in the order named above; the fields marked ? are fixed to "0" or "-", and the
  // rule is always "GR", which entry repeats in every expected record.
  const std::string fields[] = {std::to_string(time),
                                std::string("0"),
                                std::string(process),
                                "-",
                                "-",
                                "-",
                                std::string(action),
                                "GR",
                                "-",
                                std::string(protocol),
                                std::string(src),
                                std::string(sport),
                                std::string(dst),
                                std::string(dport)};
  std::string text;
  // Each field gets its own brackets with nothing between them, so a line for time 1700000000 and
  // process curl starts "[1700000000][0][curl][-]".
  for (const auto& field : fields) text += "[" + field + "]";
  return text;
}

// The record the service is expected to return for one line: the Unix time as date and clock text
// in UTC, both ports as numbers, every other field as text.
json entry(std::string_view time, std::string_view process, std::string_view action,
           std::string_view protocol, std::string_view src, int sport, std::string_view dst,
           int dport) {
  // An empty process field becomes JSON null rather than an empty text, so the second line of kLog
  // expects "Process":null.
  return {{"Time", time},         {"Process", process.empty() ? json() : json(process)},
          {"Action", action},     {"Rule", "GR"},
          {"Protocol", protocol}, {"SrcIp", src},
          {"SrcPort", sport},     {"DesIp", dst},
          {"DesPort", dport}};
}

// 1700000000 is 2023-11-14 22:13:20 UTC; the service runs with TZ=UTC.
const std::string kLog =
    "filter log\n" +  // no fields: skipped
    line(1700000000, "curl", "P", "6", "10.0.0.1", "1000", "10.0.0.9", "80") + "\r\n" +
    line(1700000001, "", "D", "17", "10.0.0.2", "2000", "10.0.0.9", "53") + "\n" +
    "[1700000001][13 fields][a][b][c][d][e][f][g][h][i][j][k]\n" +
    line(1700000002, "sshd", "P", "6", "10.0.0.1", "3000", "10.0.0.8", "443") + "\r" +
    line(1700000003, "ping", "P", "1", "10.0.0.3", "0", "10.0.0.8", "0") + "\n";

// Records of the four lines of kLog that hold all fourteen fields, in log order; the field-less
// first line and the thirteen-field line yield none. Four records means \r\n, \n and \r each end a
// line. Times 1700000000 to 1700000003 become 22:13:20 to 22:13:23.
const json kEntries[] = {
    entry("2023-11-14 22:13:20", "curl", "P", "6", "10.0.0.1", 1000, "10.0.0.9", 80),
    entry("2023-11-14 22:13:21", "", "D", "17", "10.0.0.2", 2000, "10.0.0.9", 53),
    entry("2023-11-14 22:13:22", "sshd", "P", "6", "10.0.0.1", 3000, "10.0.0.8", 443),
    entry("2023-11-14 22:13:23", "ping", "P", "1", "10.0.0.3", 0, "10.0.0.8", 0),
};

// Builds an expected list from indices into kEntries in the order given, so entries({1, 2}) holds
// the second and third records and entries({}) is an empty array with total 0.
json entries(std::initializer_list<int> which) {
  json list = json::array();
  for (int i : which) list.push_back(kEntries[i]);
  return list;
}

class LogRouteTest : public ::testing::Test {
 protected:
  // The guard is marked running, since otherwise every call answers 403 as in GuardDown, and the
  // service starts with TZ=UTC so times format as in kEntries.
  void SetUp() override {
    sandbox_.set_guard_running(true);
    service_ = std::make_unique<Service>(
        sandbox_, std::vector<std::pair<std::string, std::string>>{{"TZ", "UTC"}});
    // ASSERT in SetUp ends the test before any call if the gate never opens.
    ASSERT_TRUE(service_->wait_gate_open());
  }
  // Sends an authorized GET and returns "<status> <body>", directly comparable with refusal and
  // list_answer.
  std::string get(const std::string& query) {
    return service_->call_authed("GET", "/api/log" + query).flat();
  }

  // sandbox_ is declared before service_, so it is built first and destroyed last, outliving the
  // service built from it.
  Sandbox sandbox_;
  std::unique_ptr<Service> service_;
};

TEST_F(LogRouteTest, Filters) {
  sandbox_.tool_reply(kLogRun, kLog);
  // Expected for a start with only a date, an hour of 24 and texts that are no times at all; empty
  // StartTime and EndTime instead filter nothing.
  const std::string bad_time = refusal(400, kTimeFormatError);
  struct Case {
    std::string query;
    std::string expected;
  };
  // StartTime and EndTime both keep an entry at exactly their time. SrcIp matches whole addresses
  // only, and a repeated SrcIp counts with its first value. Protocol and Action compare their text
  // exactly, so "06", "tcp" and "d" match nothing. DeviceId, port 0 and a port that is not a
  // decimal number, 0x35 included, filter nothing; all other given filters must hold at once.
  const std::vector<Case> cases = {
      {"", list_answer(200, kListed, entries({0, 1, 2, 3}))},
      {"?StartTime=2023-11-14%2022:13:21", list_answer(200, kListed, entries({1, 2, 3}))},
      {"?EndTime=2023-11-14%2022:13:21", list_answer(200, kListed, entries({0, 1}))},
      {"?StartTime=2023-11-14%2022:13:21&EndTime=2023-11-14%2022:13:22",
       list_answer(200, kListed, entries({1, 2}))},
      {"?StartTime=2023-11-14", bad_time},
      {"?StartTime=2023-11-14%2022:13:21&EndTime=2023-11-14%2024:00:00", bad_time},
      {"?StartTime=bad&EndTime=also-bad", bad_time},
      {"?StartTime=&EndTime=", list_answer(200, kListed, entries({0, 1, 2, 3}))},
      {"?SrcIp=10.0.0.1", list_answer(200, kListed, entries({0, 2}))},
      {"?SrcIp=10.0.0", list_answer(200, kListed, entries({}))},
      {"?SrcIp=10.0.0.1&SrcIp=10.0.0.2", list_answer(200, kListed, entries({0, 2}))},
      {"?DesIp=10.0.0.8", list_answer(200, kListed, entries({2, 3}))},
      {"?Protocol=6", list_answer(200, kListed, entries({0, 2}))},
      {"?Protocol=06", list_answer(200, kListed, entries({}))},
      {"?Protocol=tcp", list_answer(200, kListed, entries({}))},
      {"?DeviceId=7", list_answer(200, kListed, entries({0, 1, 2, 3}))},
      {"?Action=D", list_answer(200, kListed, entries({1}))},
      {"?Action=d", list_answer(200, kListed, entries({}))},
      {"?SrcPort=3000", list_answer(200, kListed, entries({2}))},
      {"?SrcPort=abc", list_answer(200, kListed, entries({0, 1, 2, 3}))},
      {"?SrcPort=0", list_answer(200, kListed, entries({0, 1, 2, 3}))},
      {"?DesPort=53", list_answer(200, kListed, entries({1}))},
      {"?DesPort=0x35", list_answer(200, kListed, entries({0, 1, 2, 3}))},
      {"?SrcPort=letters&Protocol=6&DesIp=10.0.0.9", list_answer(200, kListed, entries({0}))},
      {"?DesIp=10.0.0.8&Protocol=6&Action=P&DesPort=443", list_answer(200, kListed, entries({2}))},
  };
  // The query is printed beside a failing case so it can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(c.expected, get(c.query)) << "query " << c.query;
}

TEST_F(LogRouteTest, FailedRun) {
  // The run fails with exit status 3 and "no log" on its error output; the output given beside
  // them is not listed.
  sandbox_.tool_reply(kLogRun, kLog, 3, "no log");
  // The run's error text follows the fixed start of the message, and the list is empty with total
  // 0 whatever the query.
  const std::string failed = list_answer(500, "命令执行失败：no log", json::array());
  struct Case {
    std::string query;
    std::string expected;
  };
  // Filters do not change the 500, but a malformed time is still refused with 400 despite the
  // failed run.
  const std::vector<Case> cases = {
      {"", failed},
      {"?SrcIp=10.0.0.1&SrcPort=1000", failed},
      {"?StartTime=2023-11-14%2022:13:21", failed},
      {"?StartTime=2023-11-14", refusal(400, kTimeFormatError)},
      {"?EndTime=22:13:21", refusal(400, kTimeFormatError)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, get(c.query)) << "query " << c.query;
}

TEST_F(LogRouteTest, RunsThePlainForm) {
  sandbox_.tool_reply(kLogRun, "");
  // An empty output is an empty list with status 200, not an error.
  EXPECT_EQ(list_answer(200, kListed, json::array()), get("")) << "empty log";
  EXPECT_EQ(std::vector<std::vector<std::string>>{kLogRun}, sandbox_.tool_calls());
}

// A log longer than one chunk of the answer comes back whole, chunked, byte for byte what the
// writer gives.
TEST_F(LogRouteTest, LongLogIsStreamed) {
  std::string log;
  // Counts the lines the filtered call at the end must return: action D and source 10.0.0.3.
  int denied_from_3 = 0;
  for (int i = 0; i < 5000; ++i) {
    // Even lines get action D and line i gets source 10.0.0.(i % 7), so i = 10 is counted while i
    // = 3, being odd, is not.
    if (i % 2 == 0 && i % 7 == 3) ++denied_from_3;
    // Every third line has an empty process, which comes back as null; source ports run 0 to 4999
    // and destination ports are i % 100.
    log += line(1700000000 + i, i % 3 ? "进程" : "", i % 2 ? "P" : "D", "6",
                "10.0.0." + std::to_string(i % 7), std::to_string(i), "10.1.0.1",
                std::to_string(i % 100)) +
           "\n";
  }
  sandbox_.tool_reply(kLogRun, log);

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The expected body comes from write_log_answer with an empty filter, run in this process, which
  // is why TZ is set here too: both sides must format the times alike.
  const std::string expected = write_log_answer(log, LogFilter{}, kListed);
  // The whole Response is kept so its headers can be checked as well as its body.
  const Response response = service_->call_authed("GET", "/api/log");
  EXPECT_EQ(200, response.status);
  EXPECT_EQ(expected, response.body);
  // 1 << 18 is 262144 bytes; the body must be larger for the answer to need more than one chunk.
  EXPECT_GT(expected.size(), std::size_t{1} << 18) << "more than one chunk";
  auto encoding = response.headers.find("Transfer-Encoding");
  // ASSERT, so the end iterator is never dereferenced below.
  ASSERT_NE(response.headers.end(), encoding);
  EXPECT_EQ("chunked", encoding->second);
  auto type = response.headers.find("Content-Type");
  ASSERT_NE(response.headers.end(), type);
  EXPECT_EQ("application/json", type->second);

  // The same log, filtered by action and source, to show filters still apply to a chunked answer.
  const Response filtered = service_->call_authed("GET", "/api/log?Action=D&SrcIp=10.0.0.3");
  const json body = json::parse(filtered.body);
  // Both total and the list's length are checked, since either could drift from the other.
  EXPECT_EQ(denied_from_3, body["data"]["total"]) << "filtered while streamed";
  EXPECT_EQ(denied_from_3, body["data"]["list"].size()) << "filtered while streamed";
}

// Built without the fixture: no TZ, and no wait for the gate, since the guard is down.
TEST(LogGateTest, GuardDown) {
  Sandbox sandbox;
  sandbox.set_guard_running(false);
  Service service(sandbox);
  // A reply is registered, yet tool_calls stays empty: the 403 comes before any run.
  sandbox.tool_reply(kLogRun, kLog);
  EXPECT_EQ(refusal(403, "澜岫服务未启动，请先启动服务后再操作接口"),
            service.call_authed("GET", "/api/log").flat());
  EXPECT_TRUE(sandbox.tool_calls().empty());
}

}  // namespace
}  // namespace zrs::test
