// The running gate and the supervision thread in one process, with a fake `ps` first on PATH:
// the gate answers 403 without calling the handler while ZRS_RUNNING is false and passes the
// request through unchanged otherwise; the thread refreshes the flag both ways while request
// threads read it and a PUT-like writer stores into it (run under ThreadSanitizer too).
#include "globals.h"
#include "task.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace zrs {
namespace {

using namespace std::chrono_literals;

const std::string kGateBody =
    "{\"code\":403,\"message\":\"\\u6f9c\\u5cab\\u670d\\u52a1\\u672a\\u542f\\u52a8\\uff0c\\u8bf7"
    "\\u5148\\u542f\\u52a8\\u670d\\u52a1\\u540e\\u518d\\u64cd\\u4f5c\\u63a5\\u53e3\"}\n";

struct Seen {
  int calls = 0;
  std::string username;
  http::Params params;
};

RouteHandler recording_handler(Seen& seen) {
  return [&seen](const httplib::Request&, httplib::Response& res, const std::string& username,
                 const http::Params& params) {
    ++seen.calls;
    seen.username = username;
    seen.params = params;
    res.status = 299;
    res.set_content("handler's own", "text/plain");
  };
}

TEST(RunningGateTest, ClosedGateAnswers403WithoutTheHandler) {
  ZRS_RUNNING.store(false);
  Seen seen;
  const RouteHandler gated = check_api_enabled(recording_handler(seen));
  httplib::Request req;
  req.body = "{not json";  // never read while the gate is closed
  req.set_header("Content-Type", "text/plain");
  httplib::Response res;
  gated(req, res, "admin", {{"device_id", "7"}});
  EXPECT_EQ(0, seen.calls);
  EXPECT_EQ(403, res.status);
  EXPECT_EQ(kGateBody, res.body);
  EXPECT_EQ("application/json", res.get_header_value("Content-Type"));
}

TEST(RunningGateTest, OpenGatePassesEverythingThrough) {
  ZRS_RUNNING.store(true);
  Seen seen;
  const RouteHandler gated = check_api_enabled(recording_handler(seen));
  httplib::Request req;
  httplib::Response res;
  gated(req, res, "admin", {{"device_id", "7"}});
  ZRS_RUNNING.store(false);
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ("admin", seen.username);
  EXPECT_EQ((http::Params{{"device_id", "7"}}), seen.params);
  EXPECT_EQ(299, res.status);
  EXPECT_EQ("handler's own", res.body);
}

// The thread against a fake `ps` whose output the test switches by renaming a file into place.
class SupervisionThreadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("supervision_thread_test." + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    set_listing("");
    const auto ps = *dir_ / "ps";
    std::ofstream(ps) << "#!/bin/sh\n/bin/cat '" << (*dir_ / "listing").string() << "'\n";
    std::filesystem::permissions(ps, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Set before the thread starts and never again: the thread reads PATH for every check.
    ::setenv("PATH", (dir_->string() + ":" + (path ? path : "")).c_str(), 1);
    ::setenv("ZRS_MANAGE_CHECK_INTERVAL", "1", 1);
  }
  static void TearDownTestSuite() {
    // The detached thread may still run `ps` from here; the directory stays until the end.
  }

  static void set_listing(const std::string& text) {
    const auto next = *dir_ / "listing.next";
    std::ofstream(next) << text;
    std::filesystem::rename(next, *dir_ / "listing");
  }

  static bool wait_for_flag(bool wanted, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ZRS_RUNNING.load() == wanted) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ZRS_RUNNING.load() == wanted;
  }

  static std::filesystem::path* dir_;
};
std::filesystem::path* SupervisionThreadTest::dir_ = nullptr;

// The names of the threads of this process, as the system shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

TEST_F(SupervisionThreadTest, FlagFollowsTheGuardWhileRequestsReadIt) {
  ASSERT_FALSE(ZRS_RUNNING.load()) << "false at start-up";
  set_listing("zrs\n");
  start_background_task();  // returns at once; the first check runs without delay
  ASSERT_TRUE(wait_for_flag(true, 10s)) << "first check";
  const auto names = thread_names();
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "zrs-supervisor"));

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, passed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      const RouteHandler gated =
          check_api_enabled([&](const httplib::Request&, httplib::Response& res, const std::string&,
                                const http::Params&) {
            ++passed;
            res.status = 200;
          });
      while (!stop.load()) {
        httplib::Request req;
        httplib::Response res;
        gated(req, res, "admin", {});
        if (res.status == 403) ++refused;
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  // A PUT-like writer races the thread; the next check sets the flag from the guard again.
  std::thread writer([] {
    for (int i = 0; i < 20; ++i) {
      ZRS_RUNNING.store(i % 2 == 0);
      std::this_thread::sleep_for(5ms);
    }
    ZRS_RUNNING.store(false);
  });
  writer.join();
  EXPECT_TRUE(wait_for_flag(true, 10s)) << "the next check after a stray write";

  set_listing("zrs --quit\n");
  EXPECT_TRUE(wait_for_flag(false, 10s)) << "guard gone";
  set_listing("/usr/bin/zrs\n");
  EXPECT_TRUE(wait_for_flag(true, 10s)) << "guard back";

  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(passed.load(), 0);
}

}  // namespace
}  // namespace zrs
