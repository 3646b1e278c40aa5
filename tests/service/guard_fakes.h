// Fakes of the guard for the supervision tests: a `ps` whose listing the test sets (and can hold
// back until released) and a `zrs` that records its words and may make the guard appear or
// vanish; plus the exact answers of the status route and the gate.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "harness.h"

namespace zrs::test {

namespace fs = std::filesystem;

inline const std::string kGate =
    "403 {\"code\":403,\"message\":\"\\u6f9c\\u5cab\\u670d\\u52a1\\u672a\\u542f\\u52a8\\uff0c"
    "\\u8bf7\\u5148\\u542f\\u52a8\\u670d\\u52a1\\u540e\\u518d\\u64cd\\u4f5c\\u63a5\\u53e3\"}";
inline const std::string kStatusFalse =
    "200 {\"code\":200,\"data\":{\"status\":false},\"message\":\"\\u67e5\\u8be2\\u6210\\u529f\"}";
inline const std::string kStatusTrue =
    "200 {\"code\":200,\"data\":{\"status\":true},\"message\":\"\\u67e5\\u8be2\\u6210\\u529f\"}";
inline const std::string kInvalidAction =
    "400 {\"code\":400,\"message\":\"\\u65e0\\u6548\\u7684\\u52a8\\u4f5c\"}";
inline const std::string kWaitStart =
    "200 {\"code\":200,\"data\":{},\"message\":\"\\u8bf7\\u7b49\\u5f85\\u670d\\u52a1\\u542f\\u52a8"
    "...\"}";
inline const std::string kWaitStop =
    "200 {\"code\":200,\"data\":{},\"message\":\"\\u8bf7\\u7b49\\u5f85\\u670d\\u52a1\\u505c\\u6b62"
    "...\"}";
inline const std::string kStartFailed =
    "500 {\"code\":500,\"data\":{},\"message\":\"\\u670d\\u52a1\\u542f\\u52a8\\u5931\\u8d25...\"}";

inline std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

inline std::string attempt_line(int n) {
  return "第 " + std::to_string(n) + " 次执行\n";
}

// A fake `ps` that prints the file `ps_listing` of the sandbox, optionally only once the file
// `ps_release` exists; and a fake `zrs` that records its words and, when asked, makes the guard
// appear ("start") or vanish ("--quit") as the real one would.
class GuardFakesTest : public testing::Test {
 protected:
  enum class Guard { missing, has_no_effect, follows_commands };

  void SetUp() override {
    set_listing("");
    write_ps(false);
  }
  // A fake `ps` still held back by a failed test ends at once.
  void TearDown() override { release_ps(); }

  void set_listing(std::string_view text) {
    sandbox_.write_file(sandbox_.root / "ps_listing.next", text);
    fs::rename(sandbox_.root / "ps_listing.next", sandbox_.root / "ps_listing");
  }

  void write_ps(bool wait_for_release) {
    std::string script = "#!/bin/sh\n";
    if (wait_for_release) {
      // Bounded, so that a fake left behind by a failed test ends by itself.
      script += "i=0\nwhile [ ! -e '" + (sandbox_.root / "ps_release").string() +
                "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    }
    script += "exec cat '" + (sandbox_.root / "ps_listing").string() + "'\n";
    sandbox_.write_file(sandbox_.bin / "ps", script, true);
  }

  void release_ps() { sandbox_.write_file(sandbox_.root / "ps_release", ""); }

  void write_zrs(Guard guard) {
    if (guard == Guard::missing) {
      fs::remove(sandbox_.bin / "zrs");
      return;
    }
    const std::string listing = (sandbox_.root / "ps_listing").string();
    std::string script =
        "#!/bin/sh\necho \"zrs $*\" >> '" + (sandbox_.root / "zrs_calls").string() + "'\n";
    if (guard == Guard::follows_commands) {
      script += "if [ \"$1\" = --quit ]; then : > '" + listing + "'; else echo zrs > '" + listing +
                "'; fi\n";
    }
    sandbox_.write_file(sandbox_.bin / "zrs", script, true);
  }

  std::string zrs_calls() const {
    std::ifstream in(sandbox_.root / "zrs_calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Sandbox sandbox_;
};

}  // namespace zrs::test
