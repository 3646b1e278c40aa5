/*
 * Fills the simulator's home with a demo state and filter log. It parses the options, then holds
 * the StateLock for the whole run and keeps an existing state unless --reset is given. Devices,
 * rules and centers are drawn from one seeded Rng in that order, so the same options give the same
 * data apart from the times, which hang on the current time. A LogGenerator built from the new
 * state writes seven days of lines through an AtomicFile. Today's and yesterday's lines give the
 * server counters before the state is saved.
 */
#include "seed.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "filter_log.h"
#include "state.h"
#include "values.h"

namespace sim {
namespace {

constexpr const char* kDepartments[] = {"研发部", "财务部", "市场部", "运维部", "行政部", "销售部"};
constexpr const char* kKinds[] = {"PC", "笔记本", "服务器", "手机", "laptop", "workstation"};
constexpr int kPorts[] = {22, 53, 80, 443, 1433, 3306, 3389, 5432, 6379, 8080, 8443, 9000};
constexpr const char* kCenters[][2] = {
    {"华东注册中心", "reg-east.zr.example.com"},  {"华北注册中心", "reg-north.zr.example.com"},
    {"华南注册中心", "reg-south.zr.example.com"}, {"center-sh-01", "sh01.zr.example.com"},
    {"center-bj-02", "bj02.zr.example.com"},
};
constexpr std::time_t kDay = 24 * 3600;

// Defaults used when the matching option is absent; parsing overwrites only the fields it is
// given.
struct Options {
  std::int64_t devices = 50;
  std::int64_t rules = 12;
  std::int64_t centers = 3;
  std::int64_t log_lines = 5000;
  std::uint64_t seed = 1;
  bool reset = false;
};

std::string uid_from(Rng& rng) {
  // Two draws printed as 16 hex digits each give a 32-character id; the 40-byte buffer leaves room
  // for the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng.next()),
                static_cast<unsigned long long>(rng.next()));
  return buf;
}

json make_devices(const Options& opt, Rng& rng, std::time_t now) {
  json devices = json::array();
  for (std::int64_t i = 1; i <= opt.devices; ++i) {
    auto dept = static_cast<std::size_t>(rng.next() % std::size(kDepartments));
    char name[96];
    std::snprintf(name, sizeof name, "%s-%s-%04lld", kDepartments[dept],
                  kKinds[rng.next() % std::size(kKinds)], static_cast<long long>(i));
    // A roll of 0–79 gives "normal", 80–91 "disabled" and 92–99 "wait-reg".
    auto roll = rng.next() % 100;
    const char* state = roll < 80 ? "normal" : (roll < 92 ? "disabled" : "wait-reg");
    std::time_t registered = now - rng.between(3600, 180 * kDay);
    // The online time falls between the registration time and now, and registration falls between
    // one hour and 180 days ago.
    std::time_t online = registered + rng.between(0, now - registered);
    // The top byte is fixed, the second is the department index + 1, the third is (i / 250) % 256
    // and the fourth is i % 250 + 2. Device 1 in department 0 gets 1, 0 and 3 below the fixed
    // byte.
    std::uint32_t ip = 0x0A000000u | (static_cast<std::uint32_t>(dept + 1) << 16) |
                       static_cast<std::uint32_t>((i / 250) % 256) << 8 |
                       static_cast<std::uint32_t>(i % 250 + 2);
    // Waiting devices have no IP or UID, and their last online time is their registration time.
    bool waiting = state[0] == 'w';
    devices.push_back({
        {"AuthCode", make_auth_code(8, [&rng] { return rng.next(); })},
        {"DeviceID", i},
        {"DeviceName", name},
        {"DeviceState", state},
        {"GroupID", static_cast<std::int64_t>(dept + 1)},
        {"LastOnlineIp", waiting ? "" : format_ipv4(ip)},
        {"LastOnlineTime", format_local_time(waiting ? registered : online) + " "},
        {"RegisterTime", format_local_time(registered) + " "},
        {"UID", waiting ? "" : uid_from(rng)},
    });
  }
  return devices;
}

// Draws 1 to 3 ids but drops any already in `used`, so the list can hold fewer. `used` is shared
// by one rule's white and black calls, so those two lists never share an id. With no devices, it
// returns an empty list without drawing.
json some_devices(const Options& opt, Rng& rng, std::vector<std::int64_t>& used) {
  json list = json::array();
  if (opt.devices == 0) return list;
  auto n = rng.between(1, 3);
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t id = rng.between(1, opt.devices);
    if (std::find(used.begin(), used.end(), id) != used.end()) continue;
    used.push_back(id);
    list.push_back(id);
  }
  return list;
}

// The last address is at most 100 + 150 = 250 and never below the first, so the range stays inside
// one 256-address block, such as .40 to .190.
std::string some_range(Rng& rng) {
  std::uint32_t base = rng.chance(0.5) ? 0xAC100000u : 0xC0A80000u;
  base |= static_cast<std::uint32_t>(rng.between(0, 31)) << 8;
  auto first = static_cast<std::uint32_t>(rng.between(1, 100));
  auto last = first + static_cast<std::uint32_t>(rng.between(0, 150));
  return format_ipv4(base | first) + "-" + format_ipv4(base | last);
}

json make_rules(const Options& opt, Rng& rng) {
  static constexpr const char* kProtocols[] = {"tcp", "tcp", "tcp", "udp", "icmp", "all"};
  json rules = json::array();
  for (std::int64_t i = 1; i <= opt.rules; ++i) {
    // Three of the six entries are "tcp", so half of the rules draw TCP.
    std::string protocol = kProtocols[rng.next() % std::size(kProtocols)];
    json ports = json::array();
    if (protocol != "icmp") {
      auto n = rng.between(0, 3);
      for (std::int64_t k = 0; k < n; ++k) {
        int port = kPorts[rng.next() % std::size(kPorts)];
        // 0 to 3 draws with duplicates dropped give 0 to 3 distinct ports; ICMP rules get none.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
      }
    }
    std::vector<std::int64_t> used;
    json white_dev = rng.chance(0.15) ? json::array({"all"}) : some_devices(opt, rng, used);
    json black_dev = rng.chance(0.4) ? some_devices(opt, rng, used) : json::array();
    json white_ip = rng.chance(0.5) ? json::array({some_range(rng)}) : json::array();
    json black_ip = rng.chance(0.3) ? json::array({some_range(rng)}) : json::array();
    // The black list is cleared only after it was drawn, so the draws that follow stay the same
    // whether or not this rule's white list is "all".
    if (white_dev == json::array({"all"})) black_dev = json::array();
    rules.push_back({{"RuleID", i},
                     {"Protocol", protocol},
                     {"Port", ports},
                     {"WhiteDev", white_dev},
                     {"WhiteIP", white_ip},
                     {"BlackDev", black_dev},
                     {"BlackIP", black_ip}});
  }
  return rules;
}

json make_centers(const Options& opt, Rng& rng, std::time_t now) {
  json centers = json::array();
  for (std::int64_t i = 1; i <= opt.centers; ++i) {
    // Indexes past the table wrap around and get a suffix: i = 7 takes entry 1, named with "-7",
    // and a domain starting "c7.".
    const auto& known = kCenters[(i - 1) % std::size(kCenters)];
    std::string name = known[0];
    std::string domain = known[1];
    if (i > static_cast<std::int64_t>(std::size(kCenters))) {
      name += "-" + std::to_string(i);
      domain = "c" + std::to_string(i) + "." + domain;
    }
    auto roll = rng.next() % 10;
    // Rolls 0–5 give 2; rolls 6–9 give roll % 5, which is 1, 2, 3 or 4.
    int conn = roll < 6 ? 2 : static_cast<int>(roll % 5);
    centers.push_back({
        {"serverId", i},
        {"serverName", name},
        {"addr", format_ipv4(0xC6120000u | static_cast<std::uint32_t>(i * 7 + 10))},
        {"domain", domain},
        {"port", 6688},
        {"serverVersion", rng.chance(0.5) ? "2.3.1" : "2.2.9"},
        {"connState", conn},
        {"localId", rng.between(1000, 9999)},
        {"devName", "zrs-sim-" + std::to_string(i)},
        {"devRegNum", rng.between(0, 500)},
        {"lastTime", format_local_time(now - rng.between(0, 3 * kDay))},
        {"todayPermitTimes", rng.between(0, 20000)},
        {"todayTimes", rng.between(0, 2000)},
        {"yesterdayPermitTimes", rng.between(0, 40000)},
        {"yesterdayTimes", rng.between(0, 4000)},
    });
  }
  return centers;
}

// Consumes the value after the option by advancing i. A missing value, or one outside 0 to max,
// returns false and leaves `out` unchanged.
bool read_count(const std::vector<std::string>& args, std::size_t& i, std::int64_t max,
                std::int64_t& out) {
  if (i + 1 >= args.size()) return false;
  auto value = parse_int(args[++i], 0, max);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

int run_seed(const std::vector<std::string>& args) {
  Options opt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool good = true;
    if (word == "--devices") {
      good = read_count(args, i, 1'000'000, opt.devices);
    } else if (word == "--rules") {
      good = read_count(args, i, 100'000, opt.rules);
    } else if (word == "--centers") {
      good = read_count(args, i, 10'000, opt.centers);
    } else if (word == "--log-lines") {
      good = read_count(args, i, 100'000'000, opt.log_lines);
    } else if (word == "--seed") {
      std::int64_t seed = 0;
      good = read_count(args, i, INT64_MAX / 2, seed);
      opt.seed = static_cast<std::uint64_t>(seed);
    } else if (word == "--reset") {
      opt.reset = true;
    } else {
      std::fprintf(stderr, "zr-cmd seed: unknown option %s\n", word.c_str());
      return 2;
    }
    if (!good) {
      std::fprintf(stderr, "zr-cmd seed: %s needs a whole number in range\n", word.c_str());
      return 2;
    }
  }

  std::string home = sim_home();
  // The lock is held until the function returns, so the state check, the new log and the saved
  // state cannot interleave with another user of the home.
  StateLock lock(home);
  if (!opt.reset && read_state(home)) {
    std::printf("zr-cmd seed: state in %s kept (use --reset to replace it)\n", home.c_str());
    return 0;
  }

  std::time_t now = std::time(nullptr);
  Rng rng(opt.seed);
  json state = default_state();
  state["server"]["AuthCode"] = make_auth_code(8, [&rng] { return rng.next(); });
  state["server"]["ServerName"] = "zrs-demo";
  state["devices"] = make_devices(opt, rng, now);
  state["rules"] = make_rules(opt, rng);
  state["centers"] = make_centers(opt, rng, now);
  state["next_device_id"] = opt.devices + 1;
  state["next_rule_id"] = opt.rules + 1;
  state["next_center_id"] = opt.centers + 1;
  state["default_action"] = "PERMIT";

  // The log spans the last seven days, oldest first; today's and yesterday's lines give the
  // server's counters.
  LogGenerator generator(state);
  std::string today = format_local_date(now);
  std::string yesterday = format_local_date(now - kDay);
  std::int64_t counts[2][2] = {{0, 0}, {0, 0}};  // [today?][permit?]
  AtomicFile log(log_path(home));
  std::string chunk;
  chunk.reserve(1 << 22);
  const std::time_t span = 7 * kDay;
  int day_kind = -2;
  for (std::int64_t i = 0; i < opt.log_lines; ++i) {
    std::time_t t = now - span + static_cast<std::time_t>((span * (i + 1)) / opt.log_lines);
    bool permit = generator.append_line(t, rng, chunk);
    // The date is formatted only on every 1024th line, and the day kind found then is used for the
    // lines that follow it.
    if ((i & 1023) == 0) {
      std::string date = format_local_date(t);
      day_kind = date == today ? 1 : (date == yesterday ? 0 : -2);
    }
    if (day_kind >= 0) ++counts[day_kind][permit ? 1 : 0];
    // The chunk is written out before it outgrows its 4 MiB reservation, keeping 512 bytes of
    // headroom for the next line.
    if (chunk.size() >= (1 << 22) - 512) {
      log.write(chunk);
      chunk.clear();
    }
  }
  log.write(chunk);
  // Commit runs only after every chunk is written; an exception before it leaves the committed log
  // unchanged.
  log.commit();

  json& server = state["server"];
  server["todayPermitTimes"] = counts[1][1];
  server["todayDenyTimes"] = counts[1][0];
  server["yesterdayPermitTimes"] = counts[0][1];
  server["yesterdayDenyTimes"] = counts[0][0];
  // The written line count is stored so that trim_log can compare against it without reading the
  // file.
  state["log_lines"] = opt.log_lines;
  save_state(home, state);
  std::printf("zr-cmd seed: %lld devices, %lld rules, %lld centers, %lld log lines in %s\n",
              static_cast<long long>(opt.devices), static_cast<long long>(opt.rules),
              static_cast<long long>(opt.centers), static_cast<long long>(opt.log_lines),
              home.c_str());
  return 0;
}

}  // namespace sim
