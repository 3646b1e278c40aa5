// A command tool that misbehaves, behind the real service with a 2 s time limit on a run
// (ZRS_MANAGE_RUN_TIMEOUT=2): it hangs, dies by a signal, closes its standard output early while
// standard error stays open, or leaves a grandchild holding the pipes. Each request is answered
// 500 with the runner's message, the service reaps what it started (no zombie child), nothing of
// the tool's process group is left running, and the service keeps serving.
//
// An output flood past the cap is not driven from here: the cap (1 GiB) is not settable from the
// environment, and the runner's unit test (RunLimitsTest) floods a run with a small cap instead.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace zrs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCannotRun = "执行命令时出错：";
constexpr std::string_view kFailed = "命令执行失败：";

struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

// /proc/<pid>/stat, or nothing when there is no such process.
std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  std::istringstream rest(text.substr(close + 2));
  rest >> stat.state >> stat.ppid >> stat.pgrp;
  return stat;
}

std::vector<int> all_pids() {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// What of a run is still there: zombie children of the service, live processes of the tool's
// process group (the group id is the tool's pid), and whether `pid` still runs.
std::vector<std::string> leftovers(int service_pid, int tool_pgrp) {
  std::vector<std::string> found;
  for (int pid : all_pids()) {
    const auto stat = proc_stat(pid);
    if (!stat) continue;
    if (stat->ppid == service_pid && stat->state == 'Z') {
      found.push_back("zombie child " + std::to_string(pid));
    }
    if (tool_pgrp > 0 && stat->pgrp == tool_pgrp && stat->state != 'Z') {
      found.push_back("process " + std::to_string(pid) + " of the tool's group");
    }
  }
  return found;
}

bool running(int pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z';
}

int read_pid(const fs::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST(ToolFaults, EachFaultIsAnsweredAndCleanedUp) {
  Sandbox sandbox;
  sandbox.set_guard_running(true);
  Service service(sandbox, {{"ZRS_MANAGE_RUN_TIMEOUT", "2"}});
  ASSERT_TRUE(service.wait_gate_open());

  const std::string pids = (sandbox.root / "pids").string();
  struct Case {
    const char* name;
    std::string script;  // after the line that records the tool's pid
    std::string message;
  };
  const std::string timed_out =
      std::string(kCannotRun) + "timed out after 2 s; the program and its children were killed";
  const std::vector<Case> cases = {
      {"hangs", "sleep 300\n", timed_out},
      {"hangs, ignoring SIGTERM and SIGHUP", "trap '' TERM HUP\nsleep 300\n", timed_out},
      {"dies by SIGKILL", "echo 'about to die' >&2\nkill -KILL $$\n",
       std::string(kFailed) + "about to die\n"},
      {"dies by SIGSEGV after printing JSON", "echo '{}'\nkill -SEGV $$\n", std::string(kFailed)},
      {"closes stdout early, keeps stderr open", "exec 1>&-\nsleep 300\n", timed_out},
      {"closes stdout early, fails later", "exec 1>&-\nsleep 1\necho late >&2\nexit 3\n",
       std::string(kFailed) + "late\n"},
      {"grandchild holds the pipes",
       "sleep 300 &\necho $! > " + pids + "/grandchild\necho '{}'\nexit 0\n", timed_out},
      {"grandchild holds stderr only",
       "sleep 300 >/dev/null &\necho $! > " + pids + "/grandchild\necho '{}'\nexit 0\n", timed_out},
  };
  for (const Case& c : cases) {
    fs::remove_all(pids);
    fs::create_directories(pids);
    sandbox.tool_script("#!/bin/sh\necho $$ > " + pids + "/tool\n" + c.script);

    const Response answer =
        service.call_authed("PUT", "/api/dev/7/status", R"({"status":"disable"})");
    EXPECT_EQ(500, answer.status) << c.name;
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.name << ": " << answer.body;
    EXPECT_EQ(c.message, body.value("message", "")) << c.name;
    EXPECT_EQ(nlohmann::json::object(), body.value("data", nlohmann::json())) << c.name;

    const int tool = read_pid(fs::path(pids) / "tool");
    EXPECT_GT(tool, 0) << c.name << ": the tool ran";
    EXPECT_EQ(std::vector<std::string>{}, leftovers(service.pid(), tool)) << c.name;
    EXPECT_FALSE(running(tool)) << c.name << ": the tool still runs";
    if (const int grandchild = read_pid(fs::path(pids) / "grandchild"); grandchild > 0) {
      EXPECT_FALSE(running(grandchild)) << c.name << ": the grandchild still runs";
    }
    EXPECT_EQ(200, service.call("GET", "/__health").status) << "after " << c.name;
  }

  // A sound tool afterwards is answered as usual.
  sandbox.tool_script("#!/bin/sh\necho '{}'\n");
  EXPECT_EQ(200, service.call_authed("PUT", "/api/dev/7/status", R"({"status":"disable"})").status);
}

// Several hanging runs at once are all ended by the limit, each on its own.
TEST(ToolFaults, ConcurrentHangsAllEnd) {
  Sandbox sandbox;
  sandbox.set_guard_running(true);
  Service service(sandbox, {{"ZRS_MANAGE_RUN_TIMEOUT", "2"}});
  ASSERT_TRUE(service.wait_gate_open());
  const fs::path pids = sandbox.root / "pids";
  fs::create_directories(pids);
  sandbox.tool_script("#!/bin/sh\necho $$ >> " + (pids / "tools").string() + "\nsleep 300\n");

  std::vector<std::thread> clients;
  std::vector<int> statuses(8, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = service.call_authed("DELETE", "/api/dev/" + std::to_string(i)).status;
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(500, statuses[i]) << "request " << i;
  std::ifstream started(pids / "tools");
  int runs = 0;
  for (int tool = 0; started >> tool; ++runs) {
    EXPECT_EQ(std::vector<std::string>{}, leftovers(service.pid(), tool)) << "tool " << tool;
  }
  EXPECT_EQ(8, runs);
  EXPECT_EQ(200, service.call("GET", "/__health").status);
}

}  // namespace
}  // namespace zrs::test
