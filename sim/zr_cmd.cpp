// zr-cmd stand-in: reads and changes the simulated guard's state (see state.h).
//
// A call is an object word, a verb word, the verb's options and, for every operation but the
// filter log, the word -j. Answers:
//   success      exit 0, one JSON document on stdout
//   refusal      exit 0, {"code":1,"msg":"<reason>"} (unknown id, bad value, unknown option)
//   usage error  exit 2, message on stderr (unknown object or verb, no -j, option without value)
//   failure      exit 1, message on stderr (state directory unusable)
// Verbs that change the state hold the state lock from reading it to writing it back.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter_log.h"
#include "seed.h"
#include "state.h"
#include "values.h"

namespace sim {
namespace {

// Records per dev show page. Name limits are in bytes, so a multi-byte UTF-8 character counts once
// for each of its bytes.
constexpr std::size_t kPageSize = 32;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::int64_t kMaxIntervalMinutes = 43200;  // 30 days

// UsageError leaves run for main, which prints it and exits 2. Refusal is caught in run and
// printed as {"code":1}, and the exit status is 0.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  // takes_value false marks a flag such as -f; its value is stored as an empty string.
  std::string_view name;
  bool takes_value;
};

struct Call {
  std::string home;
  json state;
  // The transparent comparator lets has and get look up a string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> values;
  // Set once per call, so every timestamp written by one command is the same.
  std::time_t now = 0;

  bool has(std::string_view option) const { return values.find(option) != values.end(); }
  const std::string* get(std::string_view option) const {
    auto it = values.find(option);
    return it == values.end() ? nullptr : &it->second;
  }
  const std::string& need(std::string_view option) const {
    auto* value = get(option);
    // A missing required option is a refusal with exit 0, not a usage error.
    if (value == nullptr) throw Refusal("缺少选项：" + std::string(option));
    return *value;
  }
};

json ok() {
  return json{{"code", 0}, {"msg", "ok"}};
}
json ok_with(json data) {
  return json{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}};
}

std::string timestamp(std::time_t t) {
  // The stored stamp ends in a single space after the seconds.
  return format_local_time(t) + " ";
}

std::int64_t read_id(const Call& call, std::string_view option, const char* what) {
  const std::string& text = call.need(option);
  // Accepts ids 1 to INT32_MAX; "0", "-3" and "+3" are refused.
  auto id = parse_int(text, 1, INT32_MAX);
  if (!id) throw Refusal(std::string("无效的") + what + "ID：" + text);
  return *id;
}

json::iterator find_by_id(json& list, const char* key, std::int64_t id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    // A record without the key counts as id 0, which no accepted id equals. The first match wins.
    if ((*it).value(key, std::int64_t{0}) == id) return it;
  }
  return list.end();
}

json::iterator need_device(Call& call, std::int64_t id) {
  auto& devices = call.state["devices"];
  auto it = find_by_id(devices, "DeviceID", id);
  if (it == devices.end()) throw Refusal("设备不存在：" + std::to_string(id));
  return it;
}

// A linear scan; it backs the `exists` callback that parse_device_list uses.
bool device_exists(const json& state, std::int64_t id) {
  for (const auto& dev : state.at("devices")) {
    if (dev.value("DeviceID", std::int64_t{0}) == id) return true;
  }
  return false;
}

std::string checked_text(const std::string& text, const char* what) {
  if (text.empty()) throw Refusal(std::string(what) + "不能为空");
  if (text.size() > kMaxNameBytes)
    throw Refusal(std::string(what) + "过长（最多 " + std::to_string(kMaxNameBytes) + " 字节）");
  // The default dump error handler throws on invalid UTF-8, and that throw is turned into a
  // refusal. The length limit was checked before, on the raw bytes.
  try {
    (void)json(text).dump();
  } catch (const json::exception&) {
    throw Refusal(std::string(what) + "不是有效的 UTF-8 文本");
  }
  return text;
}

// ---------------------------------------------------------------- dev

// The device list is the last member of state.json, one record per line (save_state), so a page
// is found by counting line ends instead of parsing ten thousand records.
std::optional<json> read_device_page(const std::string& home, std::size_t start) {
  // Every problem gives nullopt, a missing file included, and dev_show then falls back to parsing
  // the whole state.
  std::string path = state_path(home);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // Size 0 was ruled out because mmap rejects an empty length. The descriptor can be closed at
  // once because the mapping keeps the file contents reachable.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  std::string_view text(static_cast<const char*>(map), size);
  std::optional<json> result;
  do {
    constexpr std::string_view kCount = "\n\"device_count\":";
    constexpr std::string_view kList = ",\n\"devices\":[";
    // Searched from the end because save_state writes these two members last. The count marker
    // must come before the list marker.
    auto count_at = text.rfind(kCount);
    auto list_at = text.rfind(kList);
    if (count_at == std::string_view::npos || list_at == std::string_view::npos ||
        list_at < count_at)
      break;
    // The number sits between the markers. In "\n\"device_count\":3,\n\"devices\":[" that is "3",
    // because the list marker begins with the comma.
    auto total = parse_int(
        text.substr(count_at + kCount.size(), list_at - count_at - kCount.size()), 0, INT64_MAX);
    if (!total) break;
    auto count = static_cast<std::size_t>(*total);
    json page = json::array();
    std::size_t pos = list_at + kList.size();
    bool bad = false;
    if (count > 0 && start <= count) {
      for (std::size_t index = 1; index < start + kPageSize && index <= count; ++index) {
        if (pos >= text.size() || text[pos] != '\n') {
          bad = true;
          break;
        }
        ++pos;
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
          bad = true;
          break;
        }
        if (index >= start) {
          std::string_view line = text.substr(pos, end - pos);
          // Every record line but the last ends in the ',' that separates records; the last ends
          // in the ']' that closes the list.
          if (!line.empty() && (line.back() == ',' || line.back() == ']')) line.remove_suffix(1);
          json record = json::parse(line, nullptr, false);
          if (record.is_discarded() || !record.is_object()) {
            bad = true;
            break;
          }
          page.push_back(std::move(record));
        }
        // Leaves pos on the '\n' that the next iteration expects to find.
        pos = end;
      }
    }
    if (bad) break;
    result = json{{"totalNums", *total}, {"data_list", std::move(page)}};
  } while (false);
  ::munmap(map, size);
  return result;
}

// This verb runs with kPageRead, so run loads nothing and the fast path avoids parsing the whole
// file. The fallback loads the state, creating it if it is missing, and returns the same window of
// up to kPageSize records from a 1-based start.
json dev_show(Call& call) {
  std::size_t start = 1;
  if (auto* text = call.get("-s")) {
    auto value = parse_int(*text, 1, INT32_MAX);
    if (!value) throw Refusal("无效的起始序号：" + *text + "（从 1 开始）");
    start = static_cast<std::size_t>(*value);
  }
  if (auto page = read_device_page(call.home, start)) return *page;
  call.state = load_state(call.home);
  const json& devices = call.state["devices"];
  json page = json::array();
  for (std::size_t i = start - 1; i < devices.size() && i < start - 1 + kPageSize; ++i)
    page.push_back(devices[i]);
  return json{{"totalNums", devices.size()}, {"data_list", std::move(page)}};
}

json dev_add(Call& call) {
  json& state = call.state;
  // next_device_id only grows, so an id freed by dev delete is never handed out again.
  std::int64_t id = state.value("next_device_id", std::int64_t{1});
  state["next_device_id"] = id + 1;
  std::string code;
  for (;;) {
    code = make_auth_code(8, secure_random);
    bool taken = false;
    // The code is drawn again until no stored device has the same AuthCode.
    for (const auto& dev : state["devices"]) taken = taken || dev.value("AuthCode", "") == code;
    if (!taken) break;
  }
  json device = {
      {"AuthCode", code},
      {"DeviceID", id},
      {"DeviceName", "新设备-" + std::to_string(id)},
      {"DeviceState", "wait-reg"},
      {"GroupID", 0},
      {"LastOnlineIp", ""},
      {"LastOnlineTime", timestamp(call.now)},
      {"RegisterTime", timestamp(call.now)},
      {"UID", ""},
  };
  state["devices"].push_back(device);
  return ok_with(device);
}

// Only integer entries equal to the id are removed; "all" stays. A rule without the key ends up
// with an empty list.
void drop_device_from_rules(json& state, std::int64_t id) {
  for (auto& rule : state["rules"]) {
    for (const char* key : {"WhiteDev", "BlackDev"}) {
      json kept = json::array();
      for (const auto& item : rule[key]) {
        if (!(item.is_number_integer() && item.get<std::int64_t>() == id)) kept.push_back(item);
      }
      rule[key] = std::move(kept);
    }
  }
}

json dev_delete(Call& call) {
  std::int64_t id = read_id(call, "-d", "设备");
  // need_device throws before anything is erased when the id is unknown. The rules are then
  // cleaned so no list keeps the deleted id.
  call.state["devices"].erase(need_device(call, id));
  drop_device_from_rules(call.state, id);
  return ok();
}

std::string make_uid() {
  char buf[40];
  // Two 64-bit draws give 32 hex digits, which fit the 40-byte buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(secure_random()),
                static_cast<unsigned long long>(secure_random()));
  return buf;
}

json dev_update(Call& call) {
  std::int64_t id = read_id(call, "-d", "设备");
  const std::string& status = call.need("-s");
  // The status is checked before the device lookup, so a bad status is refused even for an unknown
  // id.
  if (status != "enable" && status != "disable")
    throw Refusal("无效的设备状态：" + status + "（应为 enable 或 disable）");
  json& device = *need_device(call, id);
  if (device.value("DeviceState", "") == "wait-reg") {
    // Enabling or disabling a device that never registered activates it by hand.
    device["RegisterTime"] = timestamp(call.now);
    if (device.value("UID", "").empty()) device["UID"] = make_uid();
  }
  device["DeviceState"] = status == "enable" ? "normal" : "disabled";
  return ok();
}

// ---------------------------------------------------------------- rule

const std::string& checked_protocol(const std::string& protocol) {
  // Returns the argument itself, so the result lives as long as the option value.
  if (protocol != "tcp" && protocol != "udp" && protocol != "icmp" && protocol != "all")
    throw Refusal("无效的协议：" + protocol + "（应为 tcp、udp、icmp 或 all）");
  return protocol;
}

// Sets the lists of a rule from the options given; "del" clears a list (update only).
void apply_rule_options(Call& call, json& rule, bool allow_del) {
  // Each option that is given replaces its whole list. Options that are absent leave the list as
  // it was, which for rule add means empty.
  auto exists = [&call](std::int64_t id) { return device_exists(call.state, id); };
  struct Field {
    const char* option;
    const char* key;
    int kind;  // 0 ports, 1 devices, 2 ranges
  };
  static constexpr Field kFields[] = {
      {"--port", "Port", 0},         {"--whiteDev", "WhiteDev", 1}, {"--whiteIp", "WhiteIP", 2},
      {"--blackDev", "BlackDev", 1}, {"--blackIp", "BlackIP", 2},
  };
  for (const auto& field : kFields) {
    const std::string* value = call.get(field.option);
    if (value == nullptr) continue;
    if (*value == "del") {
      if (!allow_del) throw Refusal(std::string("新建策略时 ") + field.option + " 不能为 del");
      rule[field.key] = json::array();
      continue;
    }
    try {
      if (field.kind == 0) rule[field.key] = parse_port_list(*value, field.option);
      if (field.kind == 1) rule[field.key] = parse_device_list(*value, field.option, exists);
      if (field.kind == 2) rule[field.key] = parse_range_list(*value, field.option);
    } catch (const ValueError& e) {
      // The reader's message is passed on unchanged as the refusal text.
      throw Refusal(e.what());
    }
  }
  // An ICMP rule carries no ports. Ports given explicitly are refused, while ports kept from
  // before are dropped, for example when rule update changes tcp to icmp without --port.
  if (rule["Protocol"] == "icmp" && !rule["Port"].empty()) {
    if (call.has("--port")) throw Refusal("ICMP 策略不能指定端口");
    rule["Port"] = json::array();
  }
  // Only integer ids are compared, so "all" in both lists is not refused.
  for (const auto& id : rule["WhiteDev"]) {
    if (id.is_number_integer() &&
        std::find(rule["BlackDev"].begin(), rule["BlackDev"].end(), id) != rule["BlackDev"].end())
      throw Refusal("设备不能同时在白名单和黑名单中：" + id.dump());
  }
}

json rule_show(Call& call) {
  return json{{"rules", call.state["rules"]}, {"default_action", call.state["default_action"]}};
}

// The real RuleID is set only after the options pass. A refusal anywhere in a write verb also
// skips save_state, so nothing of a refused command reaches disk.
json rule_add(Call& call) {
  json rule = {
      {"RuleID", 0},
      {"Protocol", checked_protocol(call.need("--protocol"))},
      {"Port", json::array()},
      {"WhiteDev", json::array()},
      {"WhiteIP", json::array()},
      {"BlackDev", json::array()},
      {"BlackIP", json::array()},
  };
  apply_rule_options(call, rule, false);
  std::int64_t id = call.state.value("next_rule_id", std::int64_t{1});
  call.state["next_rule_id"] = id + 1;
  rule["RuleID"] = id;
  call.state["rules"].push_back(rule);
  return ok_with(rule);
}

json::iterator need_rule(Call& call) {
  std::int64_t id = read_id(call, "-r", "策略");
  auto& rules = call.state["rules"];
  auto it = find_by_id(rules, "RuleID", id);
  if (it == rules.end()) throw Refusal("策略不存在：" + std::to_string(id));
  return it;
}

json rule_update(Call& call) {
  json& stored = *need_rule(call);
  // Works on a copy so that a refusal in apply_rule_options leaves the stored rule untouched even
  // in memory.
  json rule = stored;
  if (auto* protocol = call.get("--protocol")) rule["Protocol"] = checked_protocol(*protocol);
  apply_rule_options(call, rule, true);
  stored = rule;
  return ok_with(rule);
}

json rule_global(Call& call) {
  const std::string& action = call.need("-t");
  if (action != "permit" && action != "deny")
    throw Refusal("无效的全局动作：" + action + "（应为 permit 或 deny）");
  // The stored value is upper case, the form that default_state uses.
  call.state["default_action"] = action == "permit" ? "PERMIT" : "DENY";
  return ok();
}

json rule_delete(Call& call) {
  call.state["rules"].erase(need_rule(call));
  return ok();
}

// ---------------------------------------------------------------- center

json::iterator need_center(Call& call) {
  std::int64_t id = read_id(call, "-c", "注册服务器");
  auto& centers = call.state["centers"];
  auto it = find_by_id(centers, "serverId", id);
  if (it == centers.end()) throw Refusal("注册服务器不存在：" + std::to_string(id));
  return it;
}

json center_show(Call& call) {
  return json{{"data_list", call.state["centers"]}};
}

// An address for a registration server known by name only, stable for that name.
std::string address_for(const std::string& host) {
  // An FNV-1a hash of the name; its low 16 bits fill the last two bytes of the address, so one
  // name always gets the same address.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : host) h = (h ^ c) * 16777619u;
  return format_ipv4(0xC6120000u | (h & 0xFFFF));  // 198.18.0.0/15, set aside for testing
}

json center_reg(Call& call) {
  std::string name = checked_text(call.need("-d"), "设备名称");
  const std::string& code = call.need("-a");
  const std::string& rdns = call.need("-r");
  // The length is counted in bytes. Bytes up to 0x20 and 0x7f are refused, while bytes from 0x80
  // upward pass.
  if (code.empty() || code.size() > 64) throw Refusal("无效的注册码（长度应为 1-64）");
  for (char c : code) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      throw Refusal("无效的注册码（不能含空白或控制字符）");
  }
  if (!is_host_name(rdns)) throw Refusal("无效的注册服务器地址：" + rdns);
  // The new address is compared with both the stored domain and the stored addr, so a name and an
  // address already registered are both refused.
  for (const auto& center : call.state["centers"]) {
    if (center.value("domain", "") == rdns || center.value("addr", "") == rdns)
      throw Refusal("已注册到该服务器：" + rdns);
  }
  bool is_ip = parse_ipv4(rdns).has_value();
  std::int64_t id = call.state.value("next_center_id", std::int64_t{1});
  call.state["next_center_id"] = id + 1;
  json center = {
      {"serverId", id},
      {"serverName", rdns.substr(0, rdns.find('.'))},
      {"addr", is_ip ? rdns : address_for(rdns)},
      {"domain", is_ip ? "" : rdns},
      {"port", 6688},
      {"serverVersion", "2.3.1"},
      {"connState", 2},
      {"localId", static_cast<std::int64_t>(secure_random() % 9000 + 1000)},
      {"devName", name},
      {"devRegNum", 0},
      {"lastTime", format_local_time(call.now)},
      {"todayPermitTimes", 0},
      {"todayTimes", 0},
      {"yesterdayPermitTimes", 0},
      {"yesterdayTimes", 0},
  };
  call.state["centers"].push_back(center);
  return ok_with(center);
}

json center_update(Call& call) {
  json& center = *need_center(call);
  const std::string& ip = call.need("-i");
  const std::string& port_text = call.need("-p");
  // Both values are checked before anything is changed, so a refusal leaves the center as it was.
  if (!parse_ipv4(ip)) throw Refusal("无效的 IP 地址：" + ip);
  auto port = parse_int(port_text, 1, 65535);
  if (!port) throw Refusal("无效的端口：" + port_text + "（范围 1-65535）");
  center["addr"] = ip;
  center["port"] = *port;
  center["lastTime"] = format_local_time(call.now);
  return ok();
}

json center_del(Call& call) {
  call.state["centers"].erase(need_center(call));
  return ok();
}

json center_connect(Call& call) {
  json& center = *need_center(call);
  center["connState"] = 2;
  center["lastTime"] = format_local_time(call.now);
  return ok_with(center);
}

// ---------------------------------------------------------------- server, sys

json server_show(Call& call) {
  // server show runs with kRead, so the rolled counters appear only in this answer and are not
  // saved.
  roll_counters(call.state, call.now);  // shown as of today even while the daemon is down
  json record = call.state["server"];
  std::int64_t registered = 0;
  for (const auto& dev : call.state["devices"]) {
    // Every device past wait-reg counts, disabled ones included.
    if (dev.value("DeviceState", "") != "wait-reg") ++registered;
  }
  record["TotalClients"] = registered;
  return record;
}

json server_name(Call& call) {
  call.state["server"]["ServerName"] = checked_text(call.need("-u"), "服务器名称");
  return ok();
}

json server_authcode(Call& call) {
  bool fixed = call.has("-f");
  const std::string* minutes = call.get("-i");
  // Exactly one of -f and -i must be given: both or neither is refused.
  if (fixed == (minutes != nullptr)) throw Refusal("请指定 -f 或 -i 其中之一");
  json& server = call.state["server"];
  if (fixed) {
    server["IntervalTm"] = 0;
    server["LeftTm"] = 0;
    return ok();
  }
  auto value = parse_int(*minutes, 1, kMaxIntervalMinutes);
  if (!value)
    throw Refusal("无效的更新周期：" + *minutes + "（1-" + std::to_string(kMaxIntervalMinutes) +
                  " 分钟）");
  server["IntervalTm"] = *value;
  // The period restarts in full from the current minute.
  server["LeftTm"] = *value;
  call.state["authcode_minute"] = static_cast<std::int64_t>(call.now / 60);
  return ok();
}

json server_register(Call& call) {
  const std::string& status = call.need("-s");
  std::string stored;
  if (status == "normal" || status == "disable") stored = status;
  // unique-code is stored under a different word, uniq-pass.
  if (status == "unique-code") stored = "uniq-pass";
  if (stored.empty())
    throw Refusal("无效的注册策略：" + status + "（应为 normal、disable 或 unique-code）");
  call.state["server"]["ServerRegisterService"] = stored;
  return ok();
}

json sys_version(Call& call) {
  return call.state["versions"];
}

// ---------------------------------------------------------------- dispatch

enum class Access { kRead, kWrite, kPageRead };

// With kPageRead, run loads no state and the verb reads what it needs itself. Only kWrite takes
// the lock and saves.
struct Verb {
  std::string_view object;
  std::string_view verb;
  std::vector<OptionSpec> options;
  Access access;
  json (*run)(Call&);
};

const std::vector<Verb>& verbs() {
  // Looked up by a linear search on object and verb. An option not listed for its verb becomes a
  // refusal.
  static const std::vector<Verb> kVerbs = {
      {"dev", "show", {{"-s", true}}, Access::kPageRead, dev_show},
      {"dev", "add", {}, Access::kWrite, dev_add},
      {"dev", "delete", {{"-d", true}}, Access::kWrite, dev_delete},
      {"dev", "update", {{"-d", true}, {"-s", true}}, Access::kWrite, dev_update},
      {"rule", "show", {}, Access::kRead, rule_show},
      {"rule",
       "add",
       {{"--protocol", true},
        {"--port", true},
        {"--whiteDev", true},
        {"--whiteIp", true},
        {"--blackDev", true},
        {"--blackIp", true}},
       Access::kWrite,
       rule_add},
      {"rule",
       "update",
       {{"-r", true},
        {"--protocol", true},
        {"--port", true},
        {"--whiteDev", true},
        {"--whiteIp", true},
        {"--blackDev", true},
        {"--blackIp", true}},
       Access::kWrite,
       rule_update},
      {"rule", "global", {{"-t", true}}, Access::kWrite, rule_global},
      {"rule", "delete", {{"-r", true}}, Access::kWrite, rule_delete},
      {"center", "show", {}, Access::kRead, center_show},
      {"center", "reg", {{"-d", true}, {"-a", true}, {"-r", true}}, Access::kWrite, center_reg},
      {"center",
       "update",
       {{"-c", true}, {"-i", true}, {"-p", true}},
       Access::kWrite,
       center_update},
      {"center", "del", {{"-c", true}}, Access::kWrite, center_del},
      {"center", "connect", {{"-c", true}}, Access::kWrite, center_connect},
      {"server", "show", {}, Access::kRead, server_show},
      {"server", "name", {{"-u", true}}, Access::kWrite, server_name},
      {"server", "authcode", {{"-f", false}, {"-i", true}}, Access::kWrite, server_authcode},
      {"server", "register", {{"-s", true}}, Access::kWrite, server_register},
      {"sys", "version", {}, Access::kRead, sys_version},
  };
  return kVerbs;
}

constexpr const char* kUsage =
    "usage: zr-cmd OBJECT VERB [OPTIONS] -j\n"
    "  dev show [-s START] -j | dev add -j | dev delete -d ID -j\n"
    "  dev update -d ID -s enable|disable -j\n"
    "  rule show -j | rule delete -r ID -j | rule global -t permit|deny -j\n"
    "  rule add --protocol tcp|udp|icmp|all [--port P] [--whiteDev D] [--whiteIp R]\n"
    "           [--blackDev D] [--blackIp R] -j\n"
    "  rule update -r ID [--protocol P] [--port P|del] [--whiteDev D|del] [--whiteIp R|del]\n"
    "              [--blackDev D|del] [--blackIp R|del] -j\n"
    "  log show -t filter\n"
    "  center show -j | center reg -d NAME -a CODE -r RDNS -j\n"
    "  center update -c ID -i IP -p PORT -j | center del -c ID -j | center connect -c ID -j\n"
    "  server show -j | server name -u NAME -j | server authcode -f|-i MINUTES -j\n"
    "  server register -s normal|disable|unique-code -j\n"
    "  sys version -j\n"
    "  seed [--devices N] [--rules N] [--centers N] [--log-lines N] [--seed S] [--reset]\n"
    "lists: comma-separated (80,443 / 1,2 / all / 10.0.0.1-10.0.0.9) or a JSON array ([80,443])\n"
    "state: $ZR_SIM_HOME (default /tmp/zr-sim-<uid>)\n";

// Output goes through stdio. A write error shows up when main flushes stdout.
void print(const json& answer) {
  std::string out = dump(answer);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int run_log(const std::vector<std::string>& args) {
  // log show -t filter
  if (args.size() < 2 || args[1] != "show")
    throw UsageError("unknown verb: log " + (args.size() < 2 ? "" : args[1]));
  std::string type;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // -t may repeat, and the last value wins. This verb takes no -j.
    if (args[i] != "-t") throw UsageError("log show: unknown option " + args[i]);
    if (i + 1 >= args.size()) throw UsageError("log show: option -t needs a value");
    type = args[++i];
  }
  if (type != "filter") throw UsageError("log show: -t filter is required");
  std::string home = sim_home();
  // On false, the message uses errno as it stands after stream_log returns, and the exit status is
  // 1.
  if (!stream_log(home)) {
    std::fprintf(stderr, "zr-cmd: cannot write the filter log: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("missing object");
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // seed and log have their own argument rules and bypass the verb table, -j included.
  if (args[0] == "seed") return run_seed(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "log") return run_log(args);
  if (args.size() < 2) throw UsageError("missing verb after " + args[0]);
  const Verb* verb = nullptr;
  bool object_known = false;
  for (const auto& v : verbs()) {
    object_known = object_known || v.object == args[0];
    if (v.object == args[0] && v.verb == args[1]) verb = &v;
  }
  if (!object_known) throw UsageError("unknown object: " + args[0]);
  // An unknown verb of a known object and an unknown object give different messages.
  if (verb == nullptr) throw UsageError("unknown verb: " + args[0] + " " + args[1]);

  Call call;
  bool json_form = false;
  std::string refusal;
  // -j may appear anywhere. An unknown word only records the first refusal and parsing goes on, so
  // a missing value or a missing -j still ends as a usage error, which takes priority.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-j") {
      json_form = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& option : verb->options) {
      if (option.name == word) spec = &option;
    }
    if (spec == nullptr) {
      if (refusal.empty())
        refusal = (!word.empty() && word[0] == '-' ? "未知选项：" : "多余的参数：") + word;
      continue;
    }
    std::string value;
    if (spec->takes_value) {
      // The closing -j is never a value: "dev delete -d -j" lacks the id.
      if (i + 1 >= args.size() || (i + 2 == args.size() && args[i + 1] == "-j"))
        throw UsageError("option " + word + " needs a value");
      value = args[++i];
    }
    // A repeated option keeps its last value and refuses the call.
    if (call.has(word) && refusal.empty()) refusal = "选项重复：" + word;
    call.values[word] = value;
  }
  if (!json_form) throw UsageError(args[0] + " " + args[1] + ": the -j option is required");
  if (!refusal.empty()) {
    print(json{{"code", 1}, {"msg", refusal}});
    return 0;
  }

  // The home directory and the time are read only after parsing succeeds, so a malformed or
  // refused call touches no files.
  call.home = sim_home();
  call.now = std::time(nullptr);
  json answer;
  try {
    // The lock is held from reading the state to writing it back and is released at the end of the
    // block. A Refusal thrown by the verb skips save_state, so state.json stays as it was.
    if (verb->access == Access::kWrite) {
      StateLock lock(call.home);
      call.state = load_state(call.home, true);
      answer = verb->run(call);
      save_state(call.home, call.state);
    } else {
      if (verb->access == Access::kRead) call.state = load_state(call.home);
      answer = verb->run(call);
    }
  } catch (const Refusal& e) {
    answer = json{{"code", 1}, {"msg", e.what()}};
  }
  print(answer);
  return 0;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int rc = sim::run(args);
    // A failed flush gives exit 1, even after a successful command.
    if (std::fflush(stdout) != 0) return 1;
    return rc;
  } catch (const sim::UsageError& e) {
    std::fprintf(stderr, "zr-cmd: %s (zr-cmd help shows the usage)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zr-cmd: %s\n", e.what());
    return 1;
  }
}
