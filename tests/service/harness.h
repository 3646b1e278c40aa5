// Black-box test harness: the real zrs-manage (and zrctl) in a temporary sandbox, with a fake
// command tool and a fake `ps` that the test controls, driven over HTTP on a loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace zrs::test {

// The token signing key every Service is started with.
inline constexpr std::string_view kTestTokenKey = "zrs-test-token-key";

// The index.html a new Sandbox holds.
inline constexpr std::string_view kDefaultIndex =
    "<!doctype html>\n<title>zrs-manage test client</title>\n";

struct Response {
  int status = 0;  // 0 when the connection failed
  std::string body;
  httplib::Headers headers;
  std::string flat() const;                           // "<status> <body without its final newline>"
  std::string header(const std::string& name) const;  // first value, or ""
};

// A temporary directory laid out like the service's resource directory, removed at destruction:
//   root/work/app/script/zr-cmd   the fake tool (see below)
//   root/work/frontend/dist/      web client files (index.html written by default)
//   root/conf/                    the configuration directory (--conf)
//   root/bin/                     first on the service's PATH: fake `ps`, fake `zrs`, ...
// Destruction also SIGKILLs every process still working in the sandbox (a tool left hanging).
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::filesystem::path root, work, conf, bin;

  // `path` relative to root, or absolute; parent directories are created.
  void write_file(const std::filesystem::path& path, std::string_view content,
                  bool executable = false);
  void write_web_file(std::string_view relative,
                      std::string_view content);      // under work/frontend/dist
  void remove_web_dir();                              // no frontend/dist at all
  void create_users_db(const std::string& password);  // conf/users.db via userdb::init_db

  // Fake `ps` in bin/: prints "zrs\n" (exit 0) while running, nothing (exit 1) otherwise — the
  // guard counts as running iff it prints a line "zrs". A new Sandbox says not running.
  void set_guard_running(bool running);

  // Fake tool: each run appends its argument words to a call log and answers with the reply
  // registered for exactly those words (the latest registration wins), else the default reply
  // (stdout "{}", exit 0).
  void tool_reply(const std::vector<std::string>& words, std::string_view out, int exit_status = 0,
                  std::string_view err = "");
  void tool_default_reply(std::string_view out, int exit_status = 0, std::string_view err = "");
  void tool_script(
      std::string_view shell_script);  // replace the fake tool by your own script entirely
  std::vector<std::vector<std::string>> tool_calls()
      const;  // the exact words of every run, in order
  void clear_tool_calls();

  std::filesystem::path tool_path() const { return work / "app/script/zr-cmd"; }

  // SIGKILLs every process whose working directory lies in the sandbox (except this one).
  void kill_strays() const;

 private:
  std::filesystem::path tool_dir() const { return root / "tool"; }
  void write_reply(const std::filesystem::path& dir, std::string_view out, int exit_status,
                   std::string_view err);
  int reply_count_ = 0;
};

class Service {
 public:
  // Starts zrs-manage from sandbox.work with --host 127.0.0.1 --port <free> --conf <sandbox.conf>,
  // PATH=bin:$PATH, ZRS_MANAGE_TOKEN_KEY=kTestTokenKey (plus `env` overrides; an empty value
  // removes the variable), stdout and stderr captured; waits until /__health answers. Throws
  // std::runtime_error (with the service's output) when it does not come up.
  explicit Service(Sandbox& sandbox, std::vector<std::pair<std::string, std::string>> env = {});
  ~Service();  // SIGKILLs it and reaps it
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  int pid() const { return static_cast<int>(pid_); }

  // One request on a fresh connection. The path is sent as given (percent escapes untouched;
  // blanks and non-ASCII are escaped). `content_type` is sent when the body is not empty.
  Response call(std::string_view method, std::string_view path_and_query,
                std::string_view body = "", const httplib::Headers& headers = {},
                std::string_view content_type = "application/json");
  // As call(), with "Authorization: Bearer <token for admin signed with the test key>".
  Response call_authed(std::string_view method, std::string_view path_and_query,
                       std::string_view body = "");
  std::string token(std::string_view username = "admin") const;  // signed with the test key
  // Polls GET /api/server/status until it reports the guard running.
  bool wait_gate_open(std::chrono::seconds limit = std::chrono::seconds(10));

  // Everything written to stdout (stderr) so far: what the service wrote before answering a
  // request is there once the answer has arrived.
  std::string out() const;
  std::string err() const;
  bool wait_for_out(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(10));
  bool wait_for_err(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(10));

  // Waits for the service to end by itself; its wait status, or -1 if it still runs at the limit.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  bool start(Sandbox& sandbox, const std::vector<std::pair<std::string, std::string>>& env,
             std::string& failure);
  void stop();
  void read_loop(int out_fd, int err_fd);
  void catch_up(std::unique_lock<std::mutex>& lock) const;
  bool wait_for(bool stderr_stream, std::string_view text, std::chrono::seconds limit);

  Sandbox* sandbox_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
  bool reaped_ = false;
  int wait_status_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_, err_;
  std::uint64_t reads_ = 0;    // turns of the reader loop, to wait for one that began after a call
  bool reader_done_ = false;
  bool stop_reading_ = false;
  std::thread reader_;
};

// Runs a program to its end: exit status (128 + signal when killed), stdout, stderr (for CLI tests
// of zrs-manage and zrctl). Standard input is /dev/null. Killed after 60 s.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::filesystem::path& cwd = {});

// A loopback port that was free a moment ago.
int free_port();

}  // namespace zrs::test
