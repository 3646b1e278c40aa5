// Guard supervision under concurrency: the gate follows the supervision thread both ways, and a
// PUT "/api/server/status" that is polling blocks only its own request.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "guard_fakes.h"
#include "harness.h"

namespace zrs::test {
namespace {

using namespace std::chrono_literals;
using SupervisionConcurrencyTest = GuardFakesTest;

// Polls the status route, which has no gate, every 50 ms until its flat answer equals `expected`;
// it returns false once `limit` has passed, so 10s allows about 200 polls.
bool wait_for_status(Service& service, const std::string& expected, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (service.call_authed("GET", "/api/server/status").flat() == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(SupervisionConcurrencyTest, GateFollowsTheSupervisionThread) {
  set_listing("zrs\n");
  // The check interval of "1" lets the supervision thread see the listing changes below within the
  // 10 s waits.
  Service service(sandbox_, {{"ZRS_MANAGE_CHECK_INTERVAL", "1"}});
  ASSERT_TRUE(service.wait_gate_open());

  // Only "zrs --quit" is listed now, so the next check finds no guard.
  set_listing("zrs --quit\n");
  ASSERT_TRUE(wait_for_status(service, kStatusFalse, 10s)) << "guard gone";
  // The supervision thread closed the gate by itself, with no request involved.
  EXPECT_EQ(kGate, service.call_authed("GET", "/api/dev").flat());
  EXPECT_NE(0u, count(service.out(), "] ZRS_RUNNING=False\n"));

  // A listing by full path counts as the guard again, and the gate must reopen without a restart.
  set_listing("/usr/bin/zrs\n");
  ASSERT_TRUE(service.wait_gate_open()) << "guard back";
  EXPECT_NE(403, service.call_authed("GET", "/api/dev").status);
  EXPECT_EQ(std::string::npos, service.err().find("ThreadSanitizer")) << service.err();
}

// About 20 seconds: the first PUT never sees the guard go.
TEST_F(SupervisionConcurrencyTest, PollingPutBlocksOnlyItsOwnRequest) {
  set_listing("zrs\n");
  write_zrs(Guard::has_no_effect);
  Service service(sandbox_);
  ASSERT_TRUE(service.wait_gate_open());

  // The stop runs on its own thread so the requests below can be made while it polls;
  // has_no_effect keeps the guard listed, so it polls through every attempt.
  auto stopping = std::async(std::launch::async, [&] {
    return service.call_authed("PUT", "/api/server/status", R"({"status":"stop"})").flat();
  });
  // A second attempt line means the first check passed and the request is now in its polling loop.
  ASSERT_TRUE(service.wait_for_out(attempt_line(2))) << "the stop request is polling";

  EXPECT_EQ(kStatusTrue, service.call_authed("GET", "/api/server/status").flat());
  EXPECT_NE(403, service.call_authed("GET", "/api/dev").status);
  // The guard is already seen, so this start returns at once while the stop still polls.
  EXPECT_EQ(kWaitStart,
            service.call_authed("PUT", "/api/server/status", R"({"status":"start"})").flat())
      << "another PUT is served meanwhile";
  // A zero wait that times out proves the stop had not finished yet.
  EXPECT_EQ(std::future_status::timeout, stopping.wait_for(0s))
      << "all of the above was answered while the stop request was still polling";

  EXPECT_EQ(kWaitStop, stopping.get());
  // The stop gives up after its tenth attempt, and that line is written exactly once.
  EXPECT_EQ(1u, count(service.out(), attempt_line(10)));
  EXPECT_EQ(std::string::npos, service.err().find("ThreadSanitizer")) << service.err();
}

}  // namespace
}  // namespace zrs::test
