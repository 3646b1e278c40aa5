// Guard supervision seen from outside: the running gate before and after the first check, the
// status route, and starting and stopping the guard, with a fake `ps` and a fake `zrs` first on
// the service's PATH.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "guard_fakes.h"
#include "harness.h"

namespace zrs::test {
namespace {

using SupervisionTest = GuardFakesTest;

TEST_F(SupervisionTest, GateIsClosedUntilTheFirstCheckSeesTheGuard) {
  set_listing("zrs\n");
  write_ps(true);  // the first check hangs until the test releases it
  Service service(sandbox_);

  EXPECT_EQ(kGate, service.call_authed("GET", "/api/dev").flat());
  EXPECT_EQ(kGate, service.call_authed("GET", "/api/server").flat());
  // Nothing is read or validated behind a closed gate.
  EXPECT_EQ(kGate, service.call_authed("PUT", "/api/dev/7/status", "{not json").flat());
  EXPECT_EQ(kGate, service
                       .call("POST", "/api/dev", "plain",
                             {{"Authorization", "Bearer " + service.token()}}, "text/plain")
                       .flat());
  // The token check comes first.
  EXPECT_EQ(401, service.call("GET", "/api/dev").status);
  // The status route has no gate.
  EXPECT_EQ(kStatusFalse, service.call_authed("GET", "/api/server/status").flat());

  release_ps();
  ASSERT_TRUE(service.wait_gate_open());
  EXPECT_NE(403, service.call_authed("GET", "/api/dev").status);
  EXPECT_EQ(kStatusTrue, service.call_authed("GET", "/api/server/status").flat());

  // The supervision thread's two lines, with this process's id and a real thread count.
  ASSERT_TRUE(service.wait_for_out("Active Threads: "));
  const std::regex lines("\\[PID " + std::to_string(service.pid()) +
                         "\\]\\[Thread:zrs-supervisor\\] ZRS_RUNNING=True\nActive Threads: "
                         "([0-9]+)\n");
  std::smatch found;
  const std::string out = service.out();
  ASSERT_TRUE(std::regex_search(out, found, lines)) << out;
  EXPECT_GE(std::stoi(found[1]), 2) << "at least the main thread and the supervision thread";
  EXPECT_EQ(1u, count(out, "ZRS_RUNNING=")) << "one check at start, the next a minute later";
}

TEST_F(SupervisionTest, StatusRouteReportsTheFlagAndNeverTheGate) {
  write_ps(true);  // the flag stays false: the first check never finishes during the test
  Service service(sandbox_);
  EXPECT_EQ(kStatusFalse, service.call_authed("GET", "/api/server/status").flat());
  EXPECT_EQ(1u, count(service.out(), "进程存在: False\n"));
  EXPECT_EQ(401, service.call("GET", "/api/server/status").status);
  release_ps();
}

TEST_F(SupervisionTest, PutRefusesBadBodiesAtOnceWithoutRunningAnything) {
  write_zrs(Guard::follows_commands);
  Service service(sandbox_);
  const struct {
    const char* name;
    const char* body;
    std::string expected;
  } cases[] = {
      {"capital letter", R"({"status":"Start"})", kInvalidAction},
      {"white space", R"({"status":"stop "})", kInvalidAction},
      {"number", R"({"status":1})", kInvalidAction},
      {"array of the word", R"({"status":["start"]})", kInvalidAction},
      {"missing", R"({"action":"start"})", kInvalidAction},
      {"not an object", "[\"start\"]",
       "400 {\"code\":400,\"message\":\"\\u8bf7\\u6c42\\u4f53\\u5fc5\\u987b\\u662f JSON "
       "\\u5bf9\\u8c61\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, service.call_authed("PUT", "/api/server/status", c.body).flat())
        << c.name;
  }
  // The transport's plain refusals: not declared as JSON, does not parse.
  EXPECT_EQ(415, service
                     .call("PUT", "/api/server/status", R"({"status":"start"})",
                           {{"Authorization", "Bearer " + service.token()}}, "text/plain")
                     .status);
  EXPECT_EQ(400, service.call_authed("PUT", "/api/server/status", "{\"status\":").status);
  EXPECT_EQ("", zrs_calls());
  EXPECT_EQ(0u, count(service.out(), "次执行"));
}

TEST_F(SupervisionTest, StartSeenAtTheFirstCheckOpensTheGate) {
  write_zrs(Guard::follows_commands);  // the guard appears when `zrs` runs
  Service service(sandbox_);
  ASSERT_TRUE(service.wait_for_out("ZRS_RUNNING=False"));
  EXPECT_EQ(kGate, service.call_authed("GET", "/api/dev").flat());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kWaitStart,
            service.call_authed("PUT", "/api/server/status", R"({"status":"start"})").flat());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "no sleep after a check that saw the guard";
  EXPECT_EQ("zrs \n", zrs_calls()) << "started by its bare name, no arguments";
  const std::string out = service.out();
  EXPECT_EQ(1u, count(out, attempt_line(1)));
  EXPECT_EQ(0u, count(out, attempt_line(2)));
  // The PUT wrote the flag: the next supervision check is a minute away.
  EXPECT_EQ(kStatusTrue, service.call_authed("GET", "/api/server/status").flat());
  EXPECT_NE(403, service.call_authed("GET", "/api/dev").status);
}

TEST_F(SupervisionTest, StopSeenAtTheFirstCheckClosesTheGate) {
  set_listing("/usr/bin/zrs\n");
  write_zrs(Guard::follows_commands);  // the guard vanishes on `zrs --quit`
  Service service(sandbox_);
  ASSERT_TRUE(service.wait_gate_open());

  EXPECT_EQ(kWaitStop,
            service.call_authed("PUT", "/api/server/status", R"({"status":"stop"})").flat());
  EXPECT_EQ("zrs --quit\n", zrs_calls());
  EXPECT_EQ(1u, count(service.out(), attempt_line(1)));
  EXPECT_EQ(kStatusFalse, service.call_authed("GET", "/api/server/status").flat());
  EXPECT_EQ(kGate, service.call_authed("GET", "/api/dev").flat());
}

// About 20 seconds: ten checks, each followed by a two-second pause.
TEST_F(SupervisionTest, StartWithoutTheGuardProgramPollsTenTimesAndKeepsTheFlag) {
  set_listing("zrs\n");
  write_zrs(Guard::missing);
  Service service(sandbox_);
  ASSERT_TRUE(service.wait_gate_open());
  set_listing("zrs --quit\n");  // the guard is going away; the next supervision check is far off

  EXPECT_EQ(kStartFailed,
            service.call_authed("PUT", "/api/server/status", R"({"status":"start"})").flat());
  const std::string out = service.out();
  EXPECT_EQ(1u, count(out, "执行命令时出错：")) << "the runner reports the missing program";
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(1u, count(out, attempt_line(n))) << n;
  EXPECT_EQ(0u, count(out, attempt_line(11)));
  EXPECT_EQ(kStatusTrue, service.call_authed("GET", "/api/server/status").flat())
      << "the flag is written only when the wanted state is seen";
}

// About 20 seconds.
TEST_F(SupervisionTest, StopWhileTheGuardStaysPollsTenTimes) {
  set_listing("zrs\n");
  write_zrs(Guard::has_no_effect);
  Service service(sandbox_);
  ASSERT_TRUE(service.wait_gate_open());

  EXPECT_EQ(kWaitStop,
            service.call_authed("PUT", "/api/server/status", R"({"status":"stop"})").flat());
  EXPECT_EQ("zrs --quit\n", zrs_calls());
  const std::string out = service.out();
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(1u, count(out, attempt_line(n))) << n;
  EXPECT_EQ(kStatusTrue, service.call_authed("GET", "/api/server/status").flat());
}

}  // namespace
}  // namespace zrs::test
