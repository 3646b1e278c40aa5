// zrs stand-in: starts and stops the simulated guard daemon.
//
//   zrs          starts the daemon and returns 0 once it runs (also when one already runs)
//   zrs --quit   stops it (SIGTERM, then SIGKILL after 5 s) and returns 0; 1 when none runs
//
// The launcher forks; the child leaves the caller's session and output streams, closes every
// other descriptor and executes this program again with the command line "zrs" alone, so that
// the guard shows in `ps -C zrs -o cmd=` exactly as "zrs". The daemon marks itself with a
// single-instance flock on <home>/zrs.lock and its pid in <home>/zrs.pid, reports readiness to
// the launcher through a pipe, and then, every 2 to 5 seconds: appends a few filter-log lines
// for the state's devices and rules, advances the pass and block counters, counts down the
// registration code's renewal and trims the log, all under the state lock. SIGTERM or SIGINT
// end it between two turns; it removes its pid file on the way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "filter_log.h"
#include "state.h"
#include "values.h"

namespace sim {
namespace {

constexpr const char* kDaemonEnv = "ZRS_SIM_DAEMON_FD";
constexpr char kReady = '1';
constexpr char kAlreadyRunning = '2';
constexpr int kQuitWaitMs = 5000;

std::string pid_path(const std::string& home) {
  return home + "/zrs.pid";
}
std::string daemon_lock_path(const std::string& home) {
  return home + "/zrs.lock";
}

// True while `pid` is a live (not zombie) process whose command name is zrs.
bool is_guard(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
    return false;
  char state = stat[close + 2];
  return stat.substr(open + 1, close - open - 1) == "zrs" && state != 'Z' && state != 'X';
}

std::optional<pid_t> read_pid(const std::string& home) {
  std::ifstream in(pid_path(home));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  auto pid = parse_int(text, 2, INT32_MAX);
  if (!pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::optional<pid_t> running_guard(const std::string& home) {
  auto pid = read_pid(home);
  if (pid && is_guard(*pid)) return pid;
  return std::nullopt;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- the daemon

void rotate_auth_code(json& state, std::time_t now) {
  json& server = state["server"];
  auto minute = static_cast<std::int64_t>(now / 60);
  std::int64_t interval = server.value("IntervalTm", std::int64_t{0});
  std::int64_t last = state.value("authcode_minute", minute);
  state["authcode_minute"] = minute;
  if (interval <= 0 || minute <= last) return;
  std::int64_t left = server.value("LeftTm", interval) - (minute - last);
  if (left <= 0) {
    server["AuthCode"] = make_auth_code(8, secure_random);
    left = interval - ((-left) % interval);
  }
  server["LeftTm"] = left;
}

void tick(const std::string& home, Rng& rng) {
  StateLock lock(home);
  json state = load_state(home, true);
  std::time_t now = std::time(nullptr);
  roll_counters(state, now);
  rotate_auth_code(state, now);

  LogGenerator generator(state);
  std::string lines;
  auto count = rng.between(1, 6);
  std::int64_t permits = 0;
  for (std::int64_t i = 0; i < count; ++i) permits += generator.append_line(now, rng, lines);
  append_log(home, lines);
  state["log_lines"] = state.value("log_lines", std::int64_t{0}) + count;

  json& server = state["server"];
  server["todayPermitTimes"] = server.value("todayPermitTimes", std::int64_t{0}) + permits;
  server["todayDenyTimes"] = server.value("todayDenyTimes", std::int64_t{0}) + count - permits;
  for (auto& center : state["centers"]) {
    if (center.value("connState", 0) != 2) continue;
    center["todayPermitTimes"] = center.value("todayPermitTimes", std::int64_t{0}) + permits;
    center["todayTimes"] = center.value("todayTimes", std::int64_t{0}) + count - permits;
    center["lastTime"] = format_local_time(now);
  }
  // A registered device shows up online now and then.
  json& devices = state["devices"];
  if (!devices.empty() && rng.chance(0.3)) {
    json& dev = devices[rng.next() % devices.size()];
    if (dev.value("DeviceState", "") == "normal")
      dev["LastOnlineTime"] = format_local_time(now) + " ";
  }
  trim_log(home, state, log_max_lines());
  save_state(home, state);
}

int daemon_main(int ready_fd) {
  auto report = [&ready_fd](char what) {
    if (ready_fd < 0) return;
    (void)!::write(ready_fd, &what, 1);
    ::close(ready_fd);
    ready_fd = -1;
  };
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);

  std::string home;
  try {
    home = sim_home();
    int lock_fd = ::open(daemon_lock_path(home).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return 1;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      report(kAlreadyRunning);
      return 0;
    }
    // lock_fd stays open for the daemon's life: it is the single-instance mark.
    {
      StateLock lock(home);
      json state = load_state(home, true);
      std::time_t now = std::time(nullptr);
      state["server"]["StartTm"] = format_local_time(now);
      state["authcode_minute"] = static_cast<std::int64_t>(now / 60);
      state["log_lines"] = count_lines(log_path(home));
      save_state(home, state);
      write_file_atomically(pid_path(home), std::to_string(::getpid()) + "\n");
    }
  } catch (const std::exception&) {
    return 1;  // the launcher sees the pipe close without a report
  }
  report(kReady);

  Rng rng(secure_random());
  for (;;) {
    auto wait_ms = rng.between(2000, 5000);
    struct timespec timeout = {static_cast<time_t>(wait_ms / 1000), (wait_ms % 1000) * 1'000'000L};
    int sig = ::sigtimedwait(&signals, nullptr, &timeout);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGHUP || (sig < 0 && errno == EINTR)) continue;
    try {
      tick(home, rng);
    } catch (const std::exception&) {
      // A full disk or a broken state file must not end the guard; the next turn tries again.
    }
  }
  if (read_pid(home) == ::getpid()) ::unlink(pid_path(home).c_str());
  return 0;
}

// ---------------------------------------------------------------- launcher

int start() {
  std::string home = sim_home();
  if (auto pid = running_guard(home)) {
    std::fprintf(stderr, "zrs: already running (pid %d)\n", static_cast<int>(*pid));
    return 0;
  }
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    std::fprintf(stderr, "zrs: cannot find own program: %s\n", std::strerror(errno));
    return 1;
  }
  self[len] = '\0';
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zrs: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "zrs: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::setsid();
    if (::chdir("/") != 0) _exit(127);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    constexpr int kReadyFd = 3;
    if (fds[1] == kReadyFd) {
      ::fcntl(kReadyFd, F_SETFD, 0);
    } else {
      ::dup2(fds[1], kReadyFd);
    }
    ::close_range(kReadyFd + 1, ~0U, 0);
    ::setenv(kDaemonEnv, "3", 1);
    ::setenv("ZR_SIM_HOME", home.c_str(), 1);
    char name[] = "zrs";
    char* argv[] = {name, nullptr};
    ::execv(self, argv);
    _exit(127);
  }
  ::close(fds[1]);
  char answer = 0;
  struct pollfd pfd = {fds[0], POLLIN, 0};
  int ready = ::poll(&pfd, 1, 10'000);
  ssize_t got = ready > 0 ? ::read(fds[0], &answer, 1) : 0;
  ::close(fds[0]);
  if (got == 1 && answer == kReady) return 0;
  if (got == 1 && answer == kAlreadyRunning) {
    std::fprintf(stderr, "zrs: already running\n");
    return 0;
  }
  std::fprintf(stderr, "zrs: the guard did not start (state directory %s)\n", home.c_str());
  return 1;
}

int quit() {
  std::string home = sim_home();
  auto pid = running_guard(home);
  if (!pid) {
    ::unlink(pid_path(home).c_str());  // stale, if any
    std::fprintf(stderr, "zrs: not running\n");
    return 1;
  }
  ::kill(*pid, SIGTERM);
  for (int waited = 0; waited < kQuitWaitMs; waited += 20) {
    if (!is_guard(*pid)) return 0;
    sleep_ms(20);
  }
  ::kill(*pid, SIGKILL);
  for (int waited = 0; waited < 1000; waited += 20) {
    if (!is_guard(*pid)) {
      ::unlink(pid_path(home).c_str());
      return 0;
    }
    sleep_ms(20);
  }
  std::fprintf(stderr, "zrs: pid %d does not stop\n", static_cast<int>(*pid));
  return 1;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* fd = std::getenv(sim::kDaemonEnv)) {
    int ready_fd = std::atoi(fd);
    ::unsetenv(sim::kDaemonEnv);
    return sim::daemon_main(ready_fd);
  }
  try {
    if (argc == 1) return sim::start();
    if (argc == 2 && std::strcmp(argv[1], "--quit") == 0) return sim::quit();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::puts("usage: zrs        start the simulated guard\n       zrs --quit stop it");
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrs: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: zrs | zrs --quit\n");
  return 2;
}
