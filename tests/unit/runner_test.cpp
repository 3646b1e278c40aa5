/*
 * Exercises run_command, run_command_json, run_process, decode_output and the run limits against a
 * fixture shell script whose first argument picks its behaviour, and compares each CommandResult
 * as a single "code|message|data" string built by flat. Trace tests redirect descriptor 1 into a
 * temporary file with StdoutCapture. The limit test has the fixture record the pids it starts in a
 * PidFile, and gone then polls /proc for each of them. The limit test changes the run limits with
 * set_run_limits and puts back RunLimits{} at its end. The concurrency test runs sixteen commands
 * from separate threads.
 */
#include "utils/runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_writer.h"
#include "utils/trace.h"

namespace zrs {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The fixture script; every test passes a mode word such as print, print-err or signal as its
// first argument.
const std::string kTool = std::string(ZRS_FIXTURES) + "/tool.sh";

// Captures what is written to file descriptor 1 (the trace lines) while it lives.
class StdoutCapture {
 public:
  // Redirects descriptor 1 itself, not just the stdio stream, so that output written straight to
  // the descriptor is captured as well.
  StdoutCapture() {
    // Flushes first so text already buffered for the real stdout is not written into the capture
    // file.
    std::fflush(stdout);
    file_ = std::tmpfile();
    // Keeps a duplicate of the original descriptor so restore can put it back; -1 means it has
    // already been restored.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  // Restores stdout even when text() is never called, for example when an assertion ends the case
  // early.
  ~StdoutCapture() { restore(); }
  // Restores first, which flushes pending stdio output into the file before it is read. A second
  // call reads the same file again because restore then returns at once.
  std::string text() {
    restore();
    std::string all;
    // The file shares its offset with descriptor 1, so after the writes the offset sits at the end
    // and must be rewound before reading.
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      all.append(buffer, n);
    return all;
  }

 private:
  // Can be called more than once: the guard on saved_ makes every call after the first do nothing.
  void restore() {
    if (saved_ < 0) return;
    // Flushes again so output buffered while captured lands in the file before descriptor 1 is
    // pointed back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// "code|message|data" in one line; data as compact JSON.
std::string flat(const CommandResult& result) {
  // Example: code 200, the success message and data {"a":"x","b":[1,2]} give
  // 200|命令执行成功|{"a":"x","b":[1,2]}. Object keys come out sorted, as the "object" case shows, and
  // null data prints as null.
  std::string out = std::to_string(result.code) + "|" + result.message + "|";
  append_json(out, result.data);
  return out;
}

// A temporary file that the fixture writes the pids of processes that must be gone into.
class PidFile {
 public:
  PidFile() {
    // mkstemp replaces the XXXXXX in place, so name holds the real path afterwards.
    char name[] = "/tmp/zrs-runner-pids-XXXXXX";
    // Only the path is needed because the fixture opens the file by name; the descriptor is closed
    // at once.
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
  }
  ~PidFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Reads whitespace-separated numbers until the end or the first token that is not a number; an
  // untouched file gives an empty vector.
  std::vector<pid_t> pids() const {
    std::ifstream in(path_);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  std::string path_;
};

// Whether `pid` is gone (or a zombie that init will reap), polled for up to two seconds: a killed
// orphan is reaped by init, not by us.
bool gone(pid_t pid) {
  // Up to 200 polls of 10 ms each, which makes the two seconds.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // If the stat file can no longer be read, the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The state letter comes two characters after the last ')'. Searching from the end keeps a ')'
    // inside the command name from misleading it: for "123 (sh) Z 1 ...", ')' is at 7 and line[9]
    // is 'Z'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunCommandJsonTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  // A non-zero exit gives 500 with stderr after the colon and null data, even when stdout is valid
  // JSON. Stdout that does not parse gives 501 with the decoded stdout in the message. Arrays and
  // scalars count as success, and surrounding white space is allowed.
  const std::vector<Case> cases = {
      {"object", {"print", R"({"b":[1,2],"a":"x"})"}, R"(200|命令执行成功|{"a":"x","b":[1,2]})"},
      {"array is success too", {"print", "[1,2]"}, "200|命令执行成功|[1,2]"},
      {"scalar", {"print", " 42 \n"}, "200|命令执行成功|42"},
      {"non-zero exit ignores valid JSON", {"json-then-fail"}, "500|命令执行失败：tool broke|null"},
      {"non-zero exit, empty stderr", {"print-err", "{}", "", "2"}, "500|命令执行失败：|null"},
      {"empty stdout", {"print", ""}, "501|命令返回的内容不是合法的 JSON：|null"},
      {"trailing text",
       {"print", "{\"a\":1} x"},
       "501|命令返回的内容不是合法的 JSON：{\"a\":1} x|null"},
      {"byte-order mark", {"bom"}, "501|命令返回的内容不是合法的 JSON：\xEF\xBB\xBF{\"a\":1}|null"},
      {"CR LF and CR around JSON", {"crlf"}, R"(200|命令执行成功|{"a":1,"b":2})"},
      {"CR LF and CR in the message",
       {"crlf-not-json"},
       "501|命令返回的内容不是合法的 JSON：not json\nline2\nline3|null"},
      {"invalid UTF-8 dropped", {"invalid-utf8"}, R"(200|命令执行成功|{"text":"abc"})"},
      {"1 MB of stderr before stdout", {"stderr-first"}, R"(200|命令执行成功|{"ok":true})"},
      {"duplicate member keeps last", {"print", R"({"a":1,"a":2})"}, R"(200|命令执行成功|{"a":2})"},
      {"big integer exact",
       {"print", "[123456789012345678901234567890]"},
       "200|命令执行成功|[123456789012345678901234567890]"},
      {"stderr kept on success", {"print-err", "{}", "warning"}, "200|命令执行成功|{}"},
  };
  // The case name is appended to each failure message so a failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, flat(run_command_json(kTool, c.args))) << c.name;
}

TEST(RunCommandJsonTest, DecodesOutputBeforeParsing) {
  // The CR LF inside the JSON string literal is escaped text; the raw CR LF after it is white
  // space.
  auto result = run_command_json(kTool, {"print", "{\"a\":\r\n1}\r\n"});
  // After decoding, the text is {"a":\n1}\n, and the JSON parser takes the newlines as white
  // space.
  EXPECT_EQ("200|命令执行成功|{\"a\":1}", flat(result));
  // The lone CR before x turns into a newline, and the 501 message shows that decoded form.
  result = run_command_json(kTool, {"print", "{\"a\":1}\rx"});
  EXPECT_EQ("501|命令返回的内容不是合法的 JSON：{\"a\":1}\nx|null", flat(result))
      << "message decoded";
}

// The plain form does not parse stdout: it returns the decoded text as a JSON string, so empty or
// broken JSON still gives 200. A signal death gives 500 with an empty message.
TEST(RunCommandTest, PlainOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text", {"print", "hello\nworld"}, "200|命令执行成功|\"hello\\nworld\""},
      {"empty stdout is success", {"print", ""}, "200|命令执行成功|\"\""},
      {"not JSON is fine", {"print", "{oops"}, "200|命令执行成功|\"{oops\""},
      {"CR LF and CR", {"crlf-plain"}, "200|命令执行成功|\"one\\ntwo\\nthree\\n\""},
      {"non-zero exit", {"print-err", "out", "err text", "1"}, "500|命令执行失败：err text|null"},
      {"killed by a signal", {"signal"}, "500|命令执行失败：|null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, flat(run_command(kTool, c.args))) << c.name;
}

TEST(RunCommandTest, ArgumentWordsArriveUnchanged) {
  // Words a shell would expand, split, glob or run. An empty word must also arrive as its own
  // argument, so any shell step in between would change the output.
  const std::vector<std::string> words = {"a b",  "\"double\"", "'single'", "$(touch /tmp/x)",
                                          "`id`", "a\nb",       "*",        "",
                                          "; ls", "$HOME",      "\\n",      "中文"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), words.begin(), words.end());
  std::string expected;
  // The fixture prints each argument followed by "\n--\n". For example, "a b" gives "a b\n--\n".
  for (const auto& word : words) expected += word + "\n--\n";
  const auto result = run_command(kTool, args);
  // ASSERT stops the test here, so get<std::string> is never called on null data from a failed
  // run.
  ASSERT_EQ(200, result.code) << result.message;
  EXPECT_EQ(expected, result.data.get<std::string>());
}

TEST(RunCommandTest, CannotRun) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string message_start;
  };
  // Failures to start give 500, null data and a message of the form "[Errno N] text", with the
  // program quoted when it is not found. A NUL byte in the program or in an argument is refused
  // with its own message.
  const std::vector<Case> cases = {
      {"missing program",
       "/nonexistent/zr-cmd",
       {"dev", "show", "-j"},
       "执行命令时出错：[Errno 2] No such file or directory: '/nonexistent/zr-cmd'"},
      {"missing bare name", "zrs-no-such-program", {}, "执行命令时出错：[Errno 2] No such file"},
      {"a directory", "/tmp", {}, "执行命令时出错：[Errno 13] Permission denied"},
      {"NUL in an argument word",
       kTool,
       {"print", std::string("a\0b", 3)},
       "执行命令时出错：embedded null byte"},
      {"NUL in the program",
       std::string("/bin/true\0x", 11),
       {},
       "执行命令时出错：embedded null byte"},
  };
  for (const auto& c : cases) {
    // Each case is checked through both entry points, which must report start failures the same
    // way.
    for (bool json_form : {true, false}) {
      const auto result =
          json_form ? run_command_json(c.program, c.args) : run_command(c.program, c.args);
      EXPECT_EQ(500, result.code) << c.name;
      // Only the start of the message is compared, so a case can pin just the errno part, as the
      // bare-name case does.
      EXPECT_TRUE(result.message.starts_with(c.message_start)) << c.name << ": " << result.message;
      EXPECT_TRUE(result.data.is_null()) << c.name;
    }
  }
}

TEST(RunCommandTest, BareNameIsLookedUpOnPath) {
  // Bare names are resolved through PATH. printf writes no trailing newline, so the data is
  // exactly "a b|c".
  const auto result = run_command("printf", {"%s|%s", "a b", "c"});
  EXPECT_EQ("200|命令执行成功|\"a b|c\"", flat(result));
  // The newline that echo adds is white space around valid JSON, so this parses to [true].
  const auto json_result = run_command_json("echo", {"[true]"});
  EXPECT_EQ("200|命令执行成功|[true]", flat(json_result));
}

// run_process returns the raw outcome with no message mapping: exit status, stdout, stderr and the
// terminating signal. A run killed by SIGKILL reports exit_status -1.
TEST(RunProcessTest, ExitStatusAndSignal) {
  auto exited = run_process(kTool, {"print-err", "o", "e", "7"});
  EXPECT_TRUE(exited.started);
  EXPECT_EQ(7, exited.exit_status);
  EXPECT_EQ("o", exited.out);
  EXPECT_EQ("e", exited.err);
  auto killed = run_process(kTool, {"signal"});
  EXPECT_TRUE(killed.started);
  EXPECT_EQ(-1, killed.exit_status);
  EXPECT_EQ(SIGKILL, killed.term_signal);
}

// Each limit case: a short time limit or a small output cap, the run answering 500 with the
// reason, every process it started gone.
TEST(RunLimitsTest, KillsTheProcessGroup) {
  struct Case {
    const char* name;
    const char* mode;
    RunLimits limits;
    const char* reason;
  };
  // Four time-limit cases use 300 ms with a 1 MiB cap. The flood case uses a 10 s limit with a 64
  // * 1024 = 65536-byte cap, which is the number the reason quotes.
  const std::vector<Case> cases = {
      {"hangs with a child", "hang", {300ms, 1 << 20}, "timed out after 300 ms"},
      {"grandchild holds the pipes", "grandchild", {300ms, 1 << 20}, "timed out after 300 ms"},
      {"stdout closed early, stderr open",
       "close-stdout",
       {300ms, 1 << 20},
       "timed out after 300 ms"},
      {"both closed, still running", "close-both", {300ms, 1 << 20}, "timed out after 300 ms"},
      {"output flood", "flood", {10s, 64 * 1024}, "output exceeded 65536 bytes"},
  };
  for (const auto& c : cases) {
    // These limits apply to the runs that follow until they are set again at the end of the test.
    set_run_limits(c.limits);
    PidFile pids;
    const auto started = std::chrono::steady_clock::now();
    // The pid file path goes to the fixture as its second argument, and the fixture records there
    // the pids that must be gone after the run.
    const auto result = run_command_json(kTool, {c.mode, pids.path()});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(500, result.code) << c.name;
    EXPECT_TRUE(result.message.starts_with(std::string("执行命令时出错：") + c.reason))
        << c.name << ": " << result.message;
    // A run that waited for a grandchild still holding the pipes would take longer than 5 s.
    EXPECT_LT(took, 5s) << c.name;
    const auto started_pids = pids.pids();
    // The flood case is not required to record a pid; every other mode must have recorded at least
    // one.
    if (std::string_view(c.mode) != "flood") {
      EXPECT_FALSE(started_pids.empty()) << c.name;
    }
    // Each recorded pid must vanish or become a zombie within two seconds.
    for (pid_t pid : started_pids)
      EXPECT_TRUE(gone(pid)) << c.name << ": pid " << pid << " survived";
  }
  // Puts the default limits back so later tests do not run under 300 ms or 64 KiB. The loop uses
  // only EXPECT, so this line is always reached.
  set_run_limits(RunLimits{});
}

TEST(DecodeOutputTest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // CR LF and a lone CR each become one LF. Invalid UTF-8 bytes are dropped, while valid multibyte
  // sequences and NUL stay. In "a\r\xFF\nb", the CR and LF still pair once the byte between them
  // is dropped, which gives "a\nb".
  const std::vector<Case> cases = {
      {"plain", "abc", "abc"},
      {"CR LF", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb\r", "a\nb\n"},
      {"CR CR LF", "a\r\r\nb", "a\n\nb"},
      {"LF CR", "a\n\rb", "a\n\nb"},
      {"CR, invalid byte, LF", "a\r\xFF\nb", "a\nb"},
      {"valid multibyte kept", "é中\xF0\x9F\x98\x80", "é中\xF0\x9F\x98\x80"},
      {"stray continuation",
       "a\x80"
       "b",
       "ab"},
      {"truncated sequence", "a\xE4\xB8", "a"},
      {"truncated then ASCII", "\xE4\xB8z", "z"},
      {"overlong",
       "\xC0\xAF"
       "a\xE0\x80\xAF",
       "a"},
      {"surrogate", "\xED\xA0\x80x", "x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80x", "x"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"long ASCII with CR late", std::string(37, 'x') + "\r\n" + std::string(20, 'y'),
       std::string(37, 'x') + "\n" + std::string(20, 'y')},
      {"long text after a dropped byte", "\xFF" + std::string(40, 'z') + "\r",
       std::string(40, 'z') + "\n"},
  };
  // Each expectation is checked directly on decode_output's return value.
  for (const auto& c : cases) EXPECT_EQ(c.expected, decode_output(c.bytes)) << c.name;
}

// The JSON form traces an encoding line, the command line and the result line. The plain form
// traces the command line, then the exit status with stdout and stderr, then a failure line when
// the run failed. AuthCode values are masked at any depth, even in output that is not JSON, and
// the value after -a in a "center reg" command is masked in the command line.
TEST(RunnerTraceTest, LinesAndMasking) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool json_form;
    std::vector<std::string> expected_lines;
  };
  // Expected only as the first line of the JSON form's trace.
  const std::string enc = "sys_encoding:" + preferred_encoding();
  const std::vector<Case> cases = {
      {"JSON success",
       {"print", R"({"b":"中","a":1})"},
       true,
       {enc, "Execute the command: " + kTool + " print {\"b\":\"中\",\"a\":1}",
        R"(返回数据： {"a":1,"b":"\u4e2d"})"}},
      {"AuthCode masked at any depth",
       {"print", R"({"AuthCode":"SECRET1","list":[{"AuthCode":"SECRET2","n":1}]})"},
       true,
       {enc,
        "Execute the command: " + kTool +
            R"( print {"AuthCode":"SECRET1","list":[{"AuthCode":"SECRET2","n":1}]})",
        R"(返回数据： {"AuthCode":"******","list":[{"AuthCode":"******","n":1}]})"}},
      {"center reg code masked",
       {"center", "reg", "-d", "name", "-a", "REGCODE", "-r", "x", "-j"},
       true,
       {enc, "Execute the command: " + kTool + " center reg -d name -a ****** -r x -j",
        "命令执行失败： unknown mode center"}},
      {"not JSON",
       {"print", "oops\r\n"},
       true,
       {enc, "Execute the command: " + kTool + " print oops\r\n",
        "命令返回的内容不是合法的 JSON： oops\n"}},
      {"AuthCode masked in output that is not JSON",
       {"print", R"({"AuthCode": "SECRET3", "x":1} tail)"},
       true,
       {enc, "Execute the command: " + kTool + R"( print {"AuthCode": "SECRET3", "x":1} tail)",
        R"(命令返回的内容不是合法的 JSON： {"AuthCode": "******", "x":1} tail)"}},
      {"plain success",
       {"print-err", "out\nput", "err"},
       false,
       {"Execute the command: " + kTool + " print-err out\nput err",
        "命令执行结果： 0 out\nput err"}},
      {"plain failure",
       {"print-err", "o", "bad", "3"},
       false,
       {"Execute the command: " + kTool + " print-err o bad 3", "命令执行结果： 3 o bad",
        "命令执行失败： bad"}},
      {"plain signal",
       {"signal"},
       false,
       {"Execute the command: " + kTool + " signal", "命令执行结果： -9  ", "命令执行失败： "}},
  };
  for (const auto& c : cases) {
    // A new capture for each case; it is destroyed at the end of the iteration, which restores
    // stdout.
    StdoutCapture capture;
    if (c.json_form) {
      run_command_json(kTool, c.args);
    } else {
      run_command(kTool, c.args);
    }
    std::string expected;
    for (const auto& line : c.expected_lines) expected += line + "\n";
    // text() restores stdout, so gtest's own output after this point goes to the real stdout.
    const std::string got = capture.text();
    EXPECT_EQ(expected, got) << c.name;
    // The fixture gets its output as an argument word; only the lines after that one must hide it.
    const std::string after_command =
        got.substr(std::min(got.size(), got.find("\n", got.find("Execute"))));
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) {
      EXPECT_EQ(std::string::npos, after_command.find(secret)) << c.name << " shows " << secret;
    }
    // The registration code must not appear anywhere, not even in the command line.
    EXPECT_EQ(std::string::npos, got.find("REGCODE")) << c.name;
  }
}

TEST(RunnerTraceTest, CannotRunLine) {
  StdoutCapture capture;
  // A start failure traces the command line followed by a line carrying the same errno text the
  // result message uses.
  run_command("/nonexistent/tool", {"a"});
  EXPECT_EQ(
      "Execute the command: /nonexistent/tool a\n"
      "执行命令时出错： [Errno 2] No such file or directory: '/nonexistent/tool'\n",
      capture.text());
}

// Each thread writes only its own slot of results, so no lock is used, and every thread is joined
// before the slots are read.
TEST(RunnerConcurrencyTest, SixteenRunsAtOnce) {
  constexpr int kRuns = 16;
  std::vector<CommandResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([i, &results] {
      // Every other run also pushes 1 MB through stderr, so pipes fill while others spawn.
      results[i] = i % 2 == 0
                       ? run_command_json(kTool, {"print", "{\"n\":" + std::to_string(i) + "}"})
                       : run_command_json(kTool, {"stderr-first"});
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kRuns; ++i) {
    const std::string expected = i % 2 == 0 ? "200|命令执行成功|{\"n\":" + std::to_string(i) + "}"
                                            : "200|命令执行成功|{\"ok\":true}";
    EXPECT_EQ(expected, flat(results[i])) << "run " << i;
  }
}

}  // namespace
}  // namespace zrs
