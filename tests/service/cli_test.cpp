// The command line and start-up of the real zrs-manage: help, usage errors, listening failures,
// the start line, an empty host and Ctrl-C.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace zrs::test {
namespace {

// The sandbox's bin comes first on PATH, so the program finds the fake tool there before any
// installed one; /usr/bin:/bin is used when PATH is unset. The token key is set so no random-key
// notice is printed.
std::vector<std::pair<std::string, std::string>> sandbox_env(const Sandbox& sandbox) {
  const char* path = std::getenv("PATH");
  return {{"PATH", sandbox.bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"ZRS_MANAGE_TOKEN_KEY", std::string(kTestTokenKey)}};
}

// With no newline, find returns npos and substr returns the whole text.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST(CliServiceTest, HelpAndBadCommandLines) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* in_out;  // text expected on stdout ("" for none beyond the first line)
    const char* in_err;  // text expected on stderr
  };
  // An in_out of "" always matches, since find("") returns 0. "--he" is accepted as the unique
  // prefix of --help, while "--h" is ambiguous; usage errors exit with 2.
  const Case cases[] = {
      {{"--help"}, 0, "Service Launcher", ""},
      {{"-h"}, 0, "Configuration directory path (default: /etc/zrs-manage)", ""},
      {{"--port", "5000", "--he"}, 0, "Bind TCP port (default: 5000)", ""},
      {{"--port", "abc"}, 2, "", "argument --port: invalid int value: 'abc'"},
      {{"--port"}, 2, "", "argument --port: expected one argument"},
      {{"--verbose"}, 2, "", "unrecognized arguments: --verbose"},
      {{"serve"}, 2, "", "unrecognized arguments: serve"},
      {{"--h", "x"}, 2, "", "ambiguous option: --h could match --help, --host"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& arg : c.args) label += arg + " ";
    const RunResult run = run_program(ZRS_MANAGE_BIN, c.args, sandbox_env(sandbox), sandbox.work);
    EXPECT_EQ(c.status, run.status) << label << "\n" << run.err;
    // The route groups are set up before the command line is read.
    EXPECT_EQ("os is: Linux", first_line(run.out)) << label;
    EXPECT_NE(std::string::npos, run.out.find(c.in_out)) << label << "\n" << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("Service is running")) << label;
    // Help goes to stdout with exit 0 and empty stderr; a usage error puts usage and the message
    // on stderr and no usage text on stdout.
    if (c.status == 0) {
      EXPECT_NE(std::string::npos, run.out.find("usage: zrs-manage")) << label;
      EXPECT_EQ("", run.err) << label;
    } else {
      EXPECT_NE(std::string::npos, run.err.find("usage: zrs-manage")) << label << "\n" << run.err;
      EXPECT_NE(std::string::npos, run.err.find(c.in_err)) << label << "\n" << run.err;
      EXPECT_EQ(std::string::npos, run.out.find("usage:")) << label;
    }
  }
}

TEST(CliServiceTest, CannotListen) {
  Sandbox sandbox;
  // A port taken by a listener of the test's own.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(taken, 1));
  ASSERT_EQ(0, ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string host, port, reason;
  };
  const Case cases[] = {
      {"127.0.0.1", port, "Address already in use"},
      {"127.0.0.1", "65536", "outside 0-65535"},
      {"127.0.0.1", "-1", "outside 0-65535"},
      {"192.0.2.1", "0", "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    const std::string label = c.host + ":" + c.port;
    const RunResult run =
        run_program(ZRS_MANAGE_BIN, {"--host", c.host, "--port", c.port, "--conf", sandbox.conf},
                    sandbox_env(sandbox), sandbox.work);
    EXPECT_EQ(1, run.status) << label << "\n" << run.err;
    // The start line is printed before listening, so it appears even when listening fails.
    EXPECT_NE(std::string::npos, run.out.find("Service is running at http://" + label + "\n"))
        << label << "\n"
        << run.out;
    EXPECT_NE(std::string::npos, run.err.find(c.reason)) << label << "\n" << run.err;
  }
  ::close(taken);
}

TEST(CliServiceTest, StartLineAndEmptyHost) {
  Sandbox sandbox;
  const int port = free_port();
  // Start by hand: the harness always passes a host.
  const std::string bin = ZRS_MANAGE_BIN;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(sandbox.work.c_str());
    const std::string port_text = std::to_string(port);
    const std::string out = (sandbox.root / "out.txt").string();
    const std::string err = (sandbox.root / "err.txt").string();
    // The child's streams go to files so the parent can read them while the service runs and after
    // it ends.
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    ::setenv("PATH", (sandbox.bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("ZRS_MANAGE_TOKEN_KEY", "k", 1);
    ::execl(bin.c_str(), bin.c_str(), "--host=", "--port", port_text.c_str(), "--conf",
            sandbox.conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = false;
  // Polls the health route up to 1500 times at 20 ms, about 30 seconds, until it answers 200.
  for (int attempt = 0; attempt < 1500 && !up; ++attempt) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/__health");
    up = res && res->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(up);
  std::ifstream out_file(sandbox.root / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(out_file)), {});
  EXPECT_NE(std::string::npos,
            out.find("Service is running at http://:" + std::to_string(port) + "\n"))
      << out;
  EXPECT_EQ("os is: Linux", first_line(out));

  // Ctrl-C ends it at once and quietly.
  std::ifstream err_before(sandbox.root / "err.txt");
  const std::string before((std::istreambuf_iterator<char>(err_before)), {});
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // The process must die from SIGINT itself rather than exit, and stderr must be unchanged, so
  // nothing is printed on the way out.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  std::ifstream err_after(sandbox.root / "err.txt");
  const std::string after((std::istreambuf_iterator<char>(err_after)), {});
  EXPECT_EQ(before, after);
}

TEST(CliServiceTest, RandomTokenKeyNotice) {
  Sandbox sandbox;
  Service with_key(sandbox);
  EXPECT_EQ(std::string::npos, with_key.err().find("ZRS_MANAGE_TOKEN_KEY"));
  // An empty value counts as unset and brings the notice on stderr.
  Service without_key(sandbox, {{"ZRS_MANAGE_TOKEN_KEY", ""}});
  EXPECT_TRUE(without_key.wait_for_err("ZRS_MANAGE_TOKEN_KEY is not set")) << without_key.err();
}

}  // namespace
}  // namespace zrs::test
