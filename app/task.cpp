// The supervision thread. Each turn it asks the process check whether the guard runs, stores the
// answer in ZRS_RUNNING (true and false alike), writes two trace lines and sleeps for the check
// interval. It is detached at start: nothing joins or stops it, and the process ends without
// waiting for it.
//
// The interval is 60 seconds. ZRS_MANAGE_CHECK_INTERVAL (whole seconds, at least 1), read once
// when the thread is started, shortens it for tests; any other value keeps 60.
#include "task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "globals.h"
#include "utils/process_check.h"
#include "utils/trace.h"

namespace zrs {
namespace {

constexpr long long kDefaultIntervalSeconds = 60;
constexpr const char* kIntervalVariable = "ZRS_MANAGE_CHECK_INTERVAL";
constexpr const char* kThreadName = "zrs-supervisor";  // at most 15 characters

std::atomic<long long> g_interval_seconds{kDefaultIntervalSeconds};

long long interval_from_environment() {
  const char* text = std::getenv(kIntervalVariable);
  if (text == nullptr || *text == '\0') return kDefaultIntervalSeconds;
  char* end = nullptr;
  const long long seconds = std::strtoll(text, &end, 10);
  if (*end != '\0' || seconds < 1) return kDefaultIntervalSeconds;
  return seconds;
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "unknown";
  return name;
}

// Every thread of the process, the HTTP connection threads included.
std::size_t count_threads() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count > 0 ? count : 1;  // without /proc, at least this thread is known to live
}

void check_once() {
  const bool exists = check_process_exists("zrs").exists;
  ZRS_RUNNING.store(exists);
  trace("[PID " + std::to_string(getpid()) + "][Thread:" + current_thread_name() +
        "] ZRS_RUNNING=" + (exists ? "True" : "False"));
  trace("Active Threads: " + std::to_string(count_threads()));
}

}  // namespace

void start_background_task() {
  g_interval_seconds.store(interval_from_environment());
  try {
    std::thread(toggle_api_flag).detach();
  } catch (const std::system_error& e) {
    // The service still serves; the gate stays closed until a PUT "start" sees the guard.
    std::cerr << "cannot start the supervision thread: " << e.what() << std::endl;
  }
}

void toggle_api_flag() {
  pthread_setname_np(pthread_self(), kThreadName);
  for (;;) {
    try {
      check_once();
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here; the next turn tries again.
      std::cerr << "supervision check failed: " << e.what() << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::seconds(g_interval_seconds.load()));
  }
}

}  // namespace zrs
