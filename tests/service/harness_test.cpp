// The harness's fakes, run directly: what the other black-box tests rely on.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace zrs::test {
namespace {

// The tricky words cover blanks, quotes, a command substitution, a newline, an empty word and
// non-ASCII text, which the script must neither split nor expand and which must round-trip through
// the hex log.
TEST(HarnessTest, FakeToolLogsExactWordsAndAnswersByThem) {
  Sandbox sandbox;
  const std::vector<std::string> tricky = {
      "dev", "add", "-n", "a b", "it's \"quoted\"", "$(touch /tmp/x)", "line\nbreak", "", "设备"};
  sandbox.tool_reply({"dev", "list", "-j"}, "{\"code\":0}\n");
  sandbox.tool_reply(tricky, "tricky out", 3, "tricky err");
  sandbox.tool_reply({"dev", "list", "-j"}, "{\"code\":1}\n");  // the latest registration wins
  sandbox.tool_default_reply("default out", 0, "default err");

  struct Case {
    std::vector<std::string> words;
    RunResult expected;
  };
  // The empty word list must reach the default reply and be logged as a call with no words.
  const std::vector<Case> cases = {
      {{"dev", "list", "-j"}, {0, "{\"code\":1}\n", ""}},
      {tricky, {3, "tricky out", "tricky err"}},
      {{"dev", "list"}, {0, "default out", "default err"}},
      {{}, {0, "default out", "default err"}},
  };
  for (const Case& c : cases) {
    // The tool runs directly, not through the service, from work and with the test process's
    // environment.
    const RunResult run = run_program(sandbox.tool_path().string(), c.words, {}, sandbox.work);
    EXPECT_EQ(c.expected.status, run.status) << c.words.size();
    EXPECT_EQ(c.expected.out, run.out) << c.words.size();
    EXPECT_EQ(c.expected.err, run.err) << c.words.size();
  }
  std::vector<std::vector<std::string>> expected_calls;
  for (const Case& c : cases) expected_calls.push_back(c.words);
  // The log keeps every run in order, including runs answered by the default reply.
  EXPECT_EQ(expected_calls, sandbox.tool_calls());
  sandbox.clear_tool_calls();
  EXPECT_TRUE(sandbox.tool_calls().empty());
}

TEST(HarnessTest, FakePs) {
  Sandbox sandbox;
  const std::string ps = (sandbox.bin / "ps").string();
  // A new sandbox's ps reports not running: exit 1 and no output.
  EXPECT_EQ(1, run_program(ps, {"-C", "zrs", "-o", "cmd="}).status);
  EXPECT_EQ("", run_program(ps, {"-C", "zrs", "-o", "cmd="}).out);
  sandbox.set_guard_running(true);
  const RunResult running = run_program(ps, {"-C", "zrs", "-o", "cmd="});
  EXPECT_EQ(0, running.status);
  EXPECT_EQ("zrs\n", running.out);
}

TEST(HarnessTest, StraysAreKilledWithTheSandbox) {
  pid_t stray = -1;
  {
    Sandbox sandbox;
    // The background sleep inherits the tool's working directory, work, so kill_strays finds it;
    // its output goes to /dev/null so it does not hold run_program's pipes open, and echo prints
    // its pid.
    sandbox.tool_script("#!/bin/sh\nsleep 300 >/dev/null 2>&1 &\necho $!\n");
    const RunResult run = run_program(sandbox.tool_path().string(), {}, {}, sandbox.work);
    stray = std::stoi(run.out);
    // Signal 0 only checks that the pid exists before the sandbox is destroyed.
    ASSERT_EQ(0, ::kill(stray, 0));
  }
  bool gone = false;
  // Up to 100 checks 20 ms apart, about 2 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    // A killed orphan is reaped by init; until then it may linger as a zombie.
    std::ifstream stat("/proc/" + std::to_string(stray) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // An empty read means the /proc entry is gone; ") Z " is the zombie state that follows the
    // command name in /proc/<pid>/stat.
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zrs::test
