/*
 * Tests the trace output functions by pointing standard output's descriptor at a pipe and reading
 * what arrives. One test checks that each line is complete on the pipe once trace or trace_parts
 * returns, another that lines written by many threads at once stay whole, and a table test checks
 * mask_auth_codes and contains_auth_code on JSON values.
 */
#include "utils/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace zrs {
namespace {

using json = nlohmann::json;

// Points file descriptor 1 at a pipe while it lives; `read_available` takes what has arrived.
class StdoutPipe {
 public:
  StdoutPipe() {
    // Flushing first keeps stdio data buffered before the swap from being written into the pipe
    // later.
    std::fflush(stdout);
    int fds[2];
    EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    read_fd_ = fds[0];
    // After dup2 and closing fds[1], descriptor 1 is the only write end left, which is what lets
    // restore give the reader end-of-file.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    restore();
    ::close(read_fd_);
  }
  // saved_ becomes -1 after the first call, so the destructor does nothing further after an
  // explicit restore.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int read_fd() const { return read_fd_; }
  // Whatever can be read right now, without waiting.
  std::string read_available() {
    std::string text;
    // A zero timeout never waits; the loop stops as soon as nothing more is pending.
    pollfd pfd{read_fd_, POLLIN, 0};
    char buffer[65536];
    while (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int read_fd_ = -1;
  int saved_ = -1;
};

TEST(TraceTest, LineArrivesWholeAtOnce) {
  StdoutPipe pipe;
  trace("Service is running at http://127.0.0.1:5000");
  EXPECT_EQ("Service is running at http://127.0.0.1:5000\n", pipe.read_available())
      << "a line is on the pipe when trace returns (no buffering)";
  // Pieces are joined with no separator and empty ones are kept, which is why "0" and "err" end up
  // two blanks apart.
  trace_parts({"命令执行结果： ", "0", " ", "", " ", "err"});
  EXPECT_EQ("命令执行结果： 0  err\n", pipe.read_available()) << "pieces joined as given";
  trace("");
  EXPECT_EQ("\n", pipe.read_available()) << "empty line";
}

TEST(TraceTest, ConcurrentLongLinesNeverInterleave) {
  // Lines far longer than PIPE_BUF, so that a pipe takes each in several short writes.
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 50;
  constexpr std::size_t kLength = 32 * 1024;
  StdoutPipe pipe;
  std::string received;
  // The reader must drain the pipe while writers run: 8 × 50 × 32 KiB is about 12.8 MiB, far
  // beyond a pipe's capacity, so writers would otherwise block.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe.read_fd(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each writer has its own letter and passes the line in two halves, so trace_parts has to
      // join them and keep the pieces together.
      const std::string line(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i)
        trace_parts({line.substr(0, kLength / 2), line.substr(kLength / 2)});
    });
  }
  for (auto& writer : writers) writer.join();
  pipe.restore();  // closes the last write end: the reader sees the end
  reader.join();

  std::map<char, int> lines_by_writer;
  std::size_t start = 0;
  // Every line must be newline-terminated, exactly kLength long, and made of a single letter.
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(std::string::npos, end) << "last line unterminated";
    const std::string_view line(received.data() + start, end - start);
    ASSERT_EQ(kLength, line.size()) << "line at offset " << start;
    ASSERT_EQ(std::string::npos, line.find_first_not_of(line[0]))
        << "mixed line at offset " << start;
    ++lines_by_writer[line[0]];
    start = end + 1;
  }
  // All 50 lines from each writer must arrive.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(kLinesEach, lines_by_writer[static_cast<char>('a' + t)]) << "writer " << t;
  }
}

TEST(MaskAuthCodesTest, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
    bool contains;
  };
  // Only the exact key "AuthCode" is matched; any value, including an object, a number or null,
  // becomes "******", and arrays are searched. The expected outputs show object keys in sorted
  // order, as nlohmann::json keeps them.
  const std::vector<Case> cases = {
      {"top level", R"({"AuthCode":"abc","x":1})", R"({"AuthCode":"******","x":1})", true},
      {"in a list", R"({"list":[{"AuthCode":"a"},{"AuthCode":123},{"y":2}]})",
       R"({"list":[{"AuthCode":"******"},{"AuthCode":"******"},{"y":2}]})", true},
      {"object value masked whole", R"({"AuthCode":{"nested":"x"}})", R"({"AuthCode":"******"})",
       true},
      {"null value masked", R"({"AuthCode":null})", R"({"AuthCode":"******"})", true},
      {"other case untouched", R"({"authcode":"a","AUTHCODE":"b"})",
       R"({"AUTHCODE":"b","authcode":"a"})", false},
      {"text that mentions it", R"(["AuthCode"])", R"(["AuthCode"])", false},
      {"scalar", "5", "5", false},
  };
  for (const auto& c : cases) {
    const json input = json::parse(c.input);
    std::string out;
    append_json(out, mask_auth_codes(input));
    EXPECT_EQ(c.expected, out) << c.name;
    EXPECT_EQ(c.contains, contains_auth_code(input)) << c.name;
    // The input is parsed again and compared, showing that masking returns a new value.
    EXPECT_EQ(json::parse(c.input), input) << c.name << ": the original is left alone";
  }
}

}  // namespace
}  // namespace zrs
