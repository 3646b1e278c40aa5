// Load: the real service over the simulated guard, a mixed workload from many concurrent clients
// for a fixed time. Every answer is checked (status, envelope, message, the shape of `data`); the
// only refusals expected are the 401s of requests sent without a token on purpose. Afterwards the
// service must come back to its steady level: memory, threads (one per connection) and
// descriptors.
//
// Bounded: 64 clients for 60 s by default; with the warm-up round and the requests under way at
// the end, about 90 s under the sanitizers on 2 cores. Longer local runs:
//   ZRS_LOAD_CLIENTS=128 ZRS_LOAD_SECONDS=600 ctest --preset asan -R load_test
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace zrs::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultClients = 64;
constexpr int kDefaultSeconds = 60;
constexpr int kDevices = 200;
constexpr int kRules = 10;
constexpr int kCenters = 3;
constexpr int kLogLines = 20000;
// A warm-up round of the same workload before the steady level is taken: the allocator's pools,
// the sanitizer's quarantine and every lazily made resource reach their working size first.
constexpr auto kWarmUp = 3s;
// How long threads and descriptors may take to come back once the clients have gone.
constexpr auto kSettleLimit = 15s;
// One PUT "/api/server/status" start at most this often.
constexpr auto kStartEvery = 2s;
// Memory after the load may exceed the steady level by this factor plus this margin: room for the
// allocator's noise, not for a leak of the log text each log listing reads (2 MB, some 40 times
// in a minute here) or of the tool output of each run.
constexpr double kRssFactor = 1.2;
constexpr long kRssMarginKb = 24 * 1024;
// For the service and, through its environment, its tool runs: the sanitizer's quarantine of freed
// blocks (256 MB by default) would otherwise fill up under this load and read as growth, and 8 MB
// still catches use after free of a request's own blocks. No leak check at the end of every tool
// run: it doubles the cost of each run, and the service itself is killed, never checked.
constexpr std::string_view kAsanOptions = "detect_leaks=0:quarantine_size_mb=8";

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// ---- the service's levels, from /proc ----------------------------------------------------------

int count_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Levels {
  long rss_kb = -1;
  int tasks = -1;
  int fds = -1;
};

std::ostream& operator<<(std::ostream& out, const Levels& levels) {
  return out << "VmRSS " << levels.rss_kb << " kB, " << levels.tasks << " threads, " << levels.fds
             << " descriptors";
}

Levels read_levels(int pid) {
  Levels levels;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) levels.rss_kb = std::atol(line.c_str() + 6);
  }
  levels.tasks = count_entries(proc + "/task");
  levels.fds = count_entries(proc + "/fd");
  return levels;
}

// Polls until the thread and descriptor counts are at most the given ones; the levels last read.
Levels wait_for_levels(int pid, int max_tasks, int max_fds) {
  const auto deadline = Clock::now() + kSettleLimit;
  Levels levels = read_levels(pid);
  while (Clock::now() < deadline && (levels.tasks > max_tasks || levels.fds > max_fds)) {
    std::this_thread::sleep_for(100ms);
    levels = read_levels(pid);
  }
  return levels;
}

// Polls until the thread count has not dropped for a second: the last connection threads of a
// round of load have ended.
Levels wait_for_quiet(int pid) {
  const auto deadline = Clock::now() + kSettleLimit;
  Levels levels = read_levels(pid);
  auto still_since = Clock::now();
  while (Clock::now() < deadline && Clock::now() - still_since < 1s) {
    std::this_thread::sleep_for(100ms);
    const Levels now = read_levels(pid);
    if (now.tasks != levels.tasks || now.fds != levels.fds) still_since = Clock::now();
    levels = now;
  }
  return levels;
}

// ---- the workload ------------------------------------------------------------------------------

enum class Op { status, devices, rules, centers, log, no_token, device_cycle, rule_edit, start };
constexpr std::array<const char*, 9> kOpNames = {"GET status",
                                                 "GET devices",
                                                 "GET rules",
                                                 "GET centers",
                                                 "GET log",
                                                 "no token",
                                                 "device add/enable/delete",
                                                 "PUT rule",
                                                 "PUT start"};
// Relative weights of the ops a client picks (start is not picked: see kStartEvery).
// Mostly the status route, which the web client polls, and the cheaper listings; a device listing
// costs eight tool runs, a device cycle three.
constexpr std::array<int, 8> kWeights = {44, 6, 10, 10, 5, 10, 5, 5};

struct Tally {
  std::array<std::atomic<long>, 9> done{};
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::vector<std::string> first_failures;  // the first few, for the report

  void fail(Op op, const std::string& what) {
    failures.fetch_add(1);
    std::lock_guard lock(mutex);
    if (first_failures.size() < 10) {
      first_failures.push_back(std::string(kOpNames[static_cast<int>(op)]) + ": " + what);
    }
  }
};

// The member `name` of `value`, null when `value` is not an object or has no such member.
json member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? json() : *it;
}

// What an answer must be: the status, JSON with a final newline, `code` equal to the status, the
// message, and `check_data` passing on `data`; with no `check_data`, an early refusal without
// `data`. Returns what is wrong, or "".
std::string check_envelope(const httplib::Result& result, int status, const std::string& message,
                           const std::function<std::string(const json&)>& check_data) {
  if (!result) return "no answer (" + httplib::to_string(result.error()) + ")";
  const httplib::Response& res = *result;
  std::string head = std::to_string(res.status) + " " + res.body.substr(0, 200);
  if (res.status != status) return "status: " + head;
  if (res.get_header_value("Content-Type") != "application/json") return "content type: " + head;
  if (res.body.empty() || res.body.back() != '\n') return "no final newline: " + head;
  const json body = json::parse(res.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "not a JSON object: " + head;
  if (member(body, "code") != status) return "code: " + head;
  if (member(body, "message") != message) return "message: " + head;
  if (!check_data) {
    if (body.size() != 2) return "members: " + head;
    return {};
  }
  if (body.size() != 3 || !body.contains("data")) return "members: " + head;
  std::string problem = check_data(body["data"]);
  return problem.empty() ? problem : problem + ": " + head;
}

std::string check_list(const json& data, std::size_t min_total, std::size_t max_total,
                       std::size_t extra_members = 0) {
  if (!data.is_object() || data.size() != 2 + extra_members) return "data members";
  if (!data.contains("list") || !data["list"].is_array()) return "list";
  if (!data.contains("total") || data["total"] != data["list"].size()) return "total != list size";
  const std::size_t total = data["list"].size();
  if (total < min_total || total > max_total) return "total " + std::to_string(total);
  return {};
}

std::string check_empty(const json& data) {
  return data == json::object() ? std::string() : std::string("data not {}");
}

class Workload {
 public:
  // `log_src_ip` and the number of log lines from it.
  Workload(int port, std::string token, std::vector<int> rule_ids, std::string log_src_ip,
           std::size_t log_src_lines)
      : port_(port),
        token_(std::move(token)),
        rule_ids_(std::move(rule_ids)),
        log_src_ip_(std::move(log_src_ip)),
        log_src_lines_(log_src_lines) {}

  // `clients` threads, each on a kept-open connection that it replaces now and then, until
  // `duration` has passed (a request under way is finished).
  void run(int clients, std::chrono::seconds duration) {
    clients_ = clients;
    const auto started = Clock::now();
    const auto deadline = started + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([this, i, deadline] { client(static_cast<unsigned>(i), deadline); });
    }
    for (auto& thread : threads) thread.join();
    seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  }

  // "<clients> clients, <seconds> s, <requests> requests: <op> <times>; ..."
  std::string summary() const {
    std::ostringstream out;
    out << clients_ << " clients, " << seconds_ << " s, " << tally.requests.load() << " requests:";
    for (std::size_t i = 0; i < kOpNames.size(); ++i) {
      out << " " << kOpNames[i] << " " << tally.done[i].load() << ";";
    }
    return out.str();
  }

  Tally tally;

 private:
  std::unique_ptr<httplib::Client> connect() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_keep_alive(true);
    client->set_connection_timeout(10s);
    client->set_read_timeout(120s);
    client->set_write_timeout(30s);
    return client;
  }

  void client(unsigned seed, Clock::time_point deadline) {
    std::mt19937 random(seed * 7919u + 17u);
    std::discrete_distribution<int> pick(kWeights.begin(), kWeights.end());
    std::uniform_int_distribution<int> reconnect_after(5, 40);
    auto client = connect();
    int left_on_connection = reconnect_after(random);
    while (Clock::now() < deadline) {
      if (left_on_connection-- <= 0) {
        client = connect();
        left_on_connection = reconnect_after(random);
      }
      Op op = static_cast<Op>(pick(random));
      if (may_start()) op = Op::start;
      perform(*client, op, random);
      tally.done[static_cast<int>(op)].fetch_add(1);
    }
  }

  // True for the one client that takes the next PUT start.
  bool may_start() {
    const long now = Clock::now().time_since_epoch().count();
    long due = next_start_.load();
    if (now < due) return false;
    const long next = now + std::chrono::duration_cast<Clock::duration>(kStartEvery).count();
    return next_start_.compare_exchange_strong(due, next);
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  void expect(Op op, const std::string& problem) {
    tally.requests.fetch_add(1);
    if (!problem.empty()) tally.fail(op, problem);
  }

  void perform(httplib::Client& c, Op op, std::mt19937& random) {
    static const std::string kQueried = "查询成功！";
    const std::size_t max_devices = kDevices + 1024;
    switch (op) {
      case Op::status:
        expect(op, check_envelope(c.Get("/api/server/status", auth()), 200, "查询成功",
                                  [](const json& data) {
                                    return data == json{{"status", true}} ? "" : "status";
                                  }));
        break;
      case Op::devices:
        expect(op, check_envelope(c.Get("/api/dev", auth()), 200, kQueried, [&](const json& data) {
                 std::string problem = check_list(data, kDevices, max_devices);
                 if (!problem.empty()) return problem;
                 // The seeded devices (ids 1..kDevices) lie before every added one, so concurrent
                 // adds and deletes never move them between pages: all of them, each once.
                 std::size_t seeded = 0;
                 for (const json& device : data["list"]) {
                   const json id = member(device, "DeviceID");
                   if (!id.is_number_integer()) return std::string("DeviceID");
                   if (id.get<long>() <= kDevices) ++seeded;
                 }
                 return seeded == kDevices ? std::string()
                                           : "seeded devices " + std::to_string(seeded);
               }));
        break;
      case Op::rules:
        expect(op, check_envelope(c.Get("/api/rule", auth()), 200, kQueried, [](const json& data) {
                 std::string problem = check_list(data, kRules, kRules, 1);
                 if (problem.empty() && !member(data, "default_action").is_string()) {
                   problem = "default_action";
                 }
                 return problem;
               }));
        break;
      case Op::centers:
        expect(op,
               check_envelope(c.Get("/api/center", auth()), 200, kQueried, [](const json& data) {
                 return check_list(data, kCenters, kCenters);
               }));
        break;
      case Op::log: {
        // The service reads and parses the whole log each time; the answer holds only the lines
        // of one source address, and every other time only those since a date long past.
        const bool dated = random() % 2 == 0;
        const std::string path =
            "/api/log?SrcIp=" + log_src_ip_ + (dated ? "&StartTime=2000-01-01%2000:00:00" : "");
        expect(op, check_envelope(c.Get(path, auth()), 200, kQueried, [this](const json& data) {
                 return check_list(data, log_src_lines_, log_src_lines_);
               }));
        break;
      }
      case Op::no_token:
        expect(op, check_envelope(c.Get("/api/dev"), 401, "Token is missing", nullptr));
        break;
      case Op::device_cycle:
        device_cycle(c);
        break;
      case Op::rule_edit: {
        const int id = rule_ids_[random() % rule_ids_.size()];
        const std::string body = R"({"protocol":"tcp","port":"80,443"})";
        expect(op, check_envelope(
                       c.Put("/api/rule/" + std::to_string(id), auth(), body, "application/json"),
                       200, "编辑策略成功！", [id](const json& answer) {
                         const json data = member(answer, "data");  // the tool's
                         if (member(data, "RuleID") != id) return "RuleID";
                         if (member(data, "Protocol") != "tcp") return "Protocol";
                         if (member(data, "Port") != json{80, 443}) return "Port";
                         return "";
                       }));
        break;
      }
      case Op::start:
        expect(op, check_envelope(c.Put("/api/server/status", auth(), R"({"status":"start"})",
                                        "application/json"),
                                  200, "请等待服务启动...", check_empty));
        break;
    }
  }

  // A device added, enabled and deleted again by the same client: nobody else touches it.
  void device_cycle(httplib::Client& c) {
    constexpr Op op = Op::device_cycle;
    long id = -1;
    expect(op, check_envelope(c.Post("/api/dev", auth(), "{}", "application/json"), 200,
                              "创建设备成功！", [&](const json& answer) {
                                // `data` is the tool's whole answer; the device is its `data`.
                                const json data = member(answer, "data");
                                const json device_id = member(data, "DeviceID");
                                if (!device_id.is_number_integer()) return "DeviceID";
                                id = device_id.get<long>();
                                if (id <= kDevices) return "DeviceID of a seeded device";
                                if (member(data, "DeviceState") != "wait-reg") {
                                  return "DeviceState";
                                }
                                return "";
                              }));
    if (id <= kDevices) return;
    const std::string path = "/api/dev/" + std::to_string(id);
    expect(op, check_envelope(
                   c.Put(path + "/status", auth(), R"({"status":"enable"})", "application/json"),
                   200, "启用设备成功！", check_empty));
    expect(op, check_envelope(c.Delete(path, auth()), 200, "删除设备成功！", check_empty));
  }

  int port_;
  std::string token_;
  std::vector<int> rule_ids_;
  std::string log_src_ip_;
  std::size_t log_src_lines_;
  std::atomic<long> next_start_{0};
  int clients_ = 0;
  double seconds_ = 0;
};

// ---- the test ----------------------------------------------------------------------------------

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_home_ = sandbox_.root / "sim";
    const RunResult seeded =
        run_program(SIM_ZR_CMD_BIN,
                    {"seed", "--reset", "--devices", std::to_string(kDevices), "--rules",
                     std::to_string(kRules), "--centers", std::to_string(kCenters), "--log-lines",
                     std::to_string(kLogLines)},
                    {{"ZR_SIM_HOME", sim_home_.string()}});
    ASSERT_EQ(0, seeded.status) << seeded.out << seeded.err;

    // The source address of the log's first line, and how many lines have it (field 10 of
    // "[f0][f1]...[f13]").
    std::ifstream log(sim_home_ / "filter.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      std::vector<std::string> fields;
      for (std::size_t at = 1; at < line.size();) {
        const std::size_t end = line.find(']', at);
        if (end == std::string::npos) break;
        fields.push_back(line.substr(at, end - at));
        at = end + 2;
      }
      ASSERT_EQ(14u, fields.size()) << line;
      if (log_src_ip_.empty()) log_src_ip_ = fields[10];
      if (fields[10] == log_src_ip_) ++log_src_lines_;
    }
    ASSERT_EQ(static_cast<std::size_t>(kLogLines), lines);

    // The service runs the simulator as its tool; the guard counts as running, and its start
    // command returns at once.
    fs::remove(sandbox_.tool_path());
    fs::create_symlink(SIM_ZR_CMD_BIN, sandbox_.tool_path());
    sandbox_.set_guard_running(true);
    sandbox_.write_file(sandbox_.bin / "zrs", "#!/bin/sh\nexit 0\n", true);
  }

  std::vector<std::pair<std::string, std::string>> service_env() const {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string(kAsanOptions);
    return {{"ZR_SIM_HOME", sim_home_.string()}, {"ASAN_OPTIONS", asan}};
  }

  Sandbox sandbox_;
  fs::path sim_home_;
  std::string log_src_ip_;
  std::size_t log_src_lines_ = 0;
};

TEST_F(LoadTest, MixedWorkloadWithoutErrorsOrLeaks) {
  const int clients = env_number("ZRS_LOAD_CLIENTS", kDefaultClients);
  const auto duration = std::chrono::seconds(env_number("ZRS_LOAD_SECONDS", kDefaultSeconds));
  const auto test_start = Clock::now();
  auto log = [&](const std::string& what) {
    std::cout << "[" << std::chrono::duration<double>(Clock::now() - test_start).count() << " s] "
              << what << std::endl;
  };

  Service service(sandbox_, service_env());
  ASSERT_TRUE(service.wait_gate_open());
  const Levels initial = wait_for_quiet(service.pid());
  log("started: " + testing::PrintToString(initial));

  const Response rules = service.call_authed("GET", "/api/rule");
  ASSERT_EQ(200, rules.status) << rules.body;
  std::vector<int> rule_ids;
  const json rule_listing = json::parse(rules.body);
  for (const json& rule : rule_listing["data"]["list"]) {
    rule_ids.push_back(rule["RuleID"].get<int>());
  }
  ASSERT_EQ(static_cast<std::size_t>(kRules), rule_ids.size());

  // Once the clients have gone: their connection threads end, their descriptors close, and after
  // a short pause the memory is read.
  auto settle = [&](const Levels& limit) {
    Levels levels = wait_for_levels(service.pid(), limit.tasks, limit.fds);
    std::this_thread::sleep_for(1s);
    levels.rss_kb = read_levels(service.pid()).rss_kb;
    return levels;
  };

  // Warm-up round, then the steady level.
  {
    Workload warm_up(service.port(), service.token(), rule_ids, log_src_ip_, log_src_lines_);
    warm_up.run(clients, std::chrono::duration_cast<std::chrono::seconds>(kWarmUp));
    log("warm-up: " + warm_up.summary());
    ASSERT_EQ(0, warm_up.tally.failures.load())
        << "warm-up: " << testing::PrintToString(warm_up.tally.first_failures);
  }
  const Levels steady = settle(initial);
  log("steady: " + testing::PrintToString(steady));
  ASSERT_LE(steady.tasks, initial.tasks)
      << "after the warm-up: " << steady << "; before: " << initial;
  ASSERT_LE(steady.fds, initial.fds) << "after the warm-up: " << steady << "; before: " << initial;

  Workload load(service.port(), service.token(), rule_ids, log_src_ip_, log_src_lines_);
  load.run(clients, duration);
  const std::string summary = load.summary();
  log("load: " + summary);
  EXPECT_EQ(0, load.tally.failures.load()) << summary << "\n"
                                           << testing::PrintToString(load.tally.first_failures);
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    EXPECT_GT(load.tally.done[i].load(), 0) << kOpNames[i] << " never ran: " << summary;
  }

  // Back to the steady level: every connection closed, its thread ended, its memory returned.
  const Levels after = settle(steady);
  log("after: " + testing::PrintToString(after));
  EXPECT_LE(after.tasks, steady.tasks) << "thread leak: " << after << "; steady: " << steady;
  EXPECT_LE(after.fds, steady.fds) << "descriptor leak: " << after << "; steady: " << steady;
  EXPECT_LE(after.rss_kb,
            static_cast<long>(kRssFactor * static_cast<double>(steady.rss_kb)) + kRssMarginKb)
      << "memory did not come back: " << after << "; steady: " << steady;

  // Still serving, and no sanitizer report on the way.
  EXPECT_EQ(200, service.call_authed("GET", "/api/center").status);
  const std::string err = service.err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err.substr(0, 4000);
  EXPECT_EQ(std::string::npos, err.find("runtime error:")) << err.substr(0, 4000);
}

}  // namespace
}  // namespace zrs::test
