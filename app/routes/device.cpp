// The route group `device`: the whitelist of client devices. Every route runs the command tool
// once (the listing: once, or once and then page by page) and answers through the tool outcome
// mapping; the listing filters the tool's records here, in the service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "globals.h"
#include "http/router.h"
#include "routes/routes.h"
#include "routes/route_util.h"
#include "utils/envelope.h"
#include "utils/json_writer.h"
#include "utils/match.h"
#include "utils/paths.h"
#include "utils/runner.h"
#include "utils/token.h"
#include "utils/trace.h"

namespace zrs {
namespace {

using nlohmann::json;

// Fixed by setup_device_group before serving; read-only afterwards.
std::string cmd_path;

// The tool's page size: a listing with more devices than this is fetched page by page.
constexpr std::int64_t kPageSize = 32;

constexpr std::string_view kListSuccess = "查询成功！";
constexpr std::string_view kListPrefix = "查询白名单设备信息异常：";
constexpr std::string_view kAddSuccess = "创建设备成功！";
constexpr std::string_view kAddPrefix = "创建白名单设备异常：";
constexpr std::string_view kDeleteSuccess = "删除设备成功！";
constexpr std::string_view kDeletePrefix = "删除设备异常：";
constexpr std::string_view kBadDeviceStatus = "无效的设备状态";
constexpr std::string_view kEnableWord = "启用";
constexpr std::string_view kDisableWord = "禁用";

// Descriptions that follow kListPrefix.
constexpr std::string_view kNotAnObject = "工具返回的不是 JSON 对象";
constexpr std::string_view kTotalNotInteger = "totalNums 不是整数";
constexpr std::string_view kListNotArray = "data_list 不是数组";

// The whole whitelist as the tool gives it, or the listing's failure: code and message, with the
// list then empty.
struct Whitelist {
  int code = 200;
  json message = kListSuccess;
  json list = json::array();
};

Whitelist listing_failure(int code, json message) {
  return Whitelist{code, std::move(message), json::array()};
}

// Takes the `data_list` out of a tool answer that is an object: an empty array when absent,
// nothing when it is not an array.
std::optional<json> take_records(json& answer) {
  auto it = answer.find("data_list");
  if (it == answer.end()) return json::array();
  if (!it->is_array()) return std::nullopt;
  return std::move(*it);
}

// Reads the whitelist. One run of `dev show -j` tells the number of devices (`totalNums`, 0 when
// absent); up to one page, that answer's `data_list` is the list. Above it, that list is set
// aside and the pages are fetched afresh with `dev show -s <start> -j`, start = 1, 33, 65, ...
// while start <= totalNums, stopping early at the first empty page. The start index advances by
// a page whatever the page held. A failing first run passes its code and message on; a failing
// page, an answer that is not an object, or a member of the wrong kind fails the whole listing
// with 500 and kListPrefix, and drops what was collected.
Whitelist read_whitelist() {
  CommandResult first = run_command_json(cmd_path, {"dev", "show", "-j"});
  if (first.code != 200) return listing_failure(first.code, first.message);
  if (!first.data.is_object()) return listing_failure(500, concat(kListPrefix, kNotAnObject));

  std::int64_t total_nums = 0;
  if (auto it = first.data.find("totalNums"); it != first.data.end()) {
    if (!it->is_number_integer())
      return listing_failure(500, concat(kListPrefix, kTotalNotInteger));
    total_nums = it->get<std::int64_t>();
  }

  Whitelist whitelist;
  if (total_nums <= kPageSize) {
    std::optional<json> records = take_records(first.data);
    if (!records) return listing_failure(500, concat(kListPrefix, kListNotArray));
    whitelist.list = std::move(*records);
    return whitelist;
  }

  for (std::int64_t start = 1; start <= total_nums; start += kPageSize) {
    CommandResult page =
        run_command_json(cmd_path, {"dev", "show", "-s", std::to_string(start), "-j"});
    if (page.code != 200) return listing_failure(500, concat(kListPrefix, page.message));
    if (!page.data.is_object()) return listing_failure(500, concat(kListPrefix, kNotAnObject));
    std::optional<json> records = take_records(page.data);
    if (!records) return listing_failure(500, concat(kListPrefix, kListNotArray));
    if (records->empty()) break;
    for (json& record : *records) whitelist.list.push_back(std::move(record));
  }
  return whitelist;
}

// The text member `name` of a device record; empty when it lacks one.
std::string_view text_member(const json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

template <typename Keep>
void keep_if(json& list, Keep keep) {
  json kept = json::array();
  for (json& record : list) {
    if (keep(record)) kept.push_back(std::move(record));
  }
  list = std::move(kept);
}

// A device's RegisterTime: a date-time followed by exactly one space, as the tool prints it.
std::optional<std::int64_t> read_register_time(const json& record) {
  std::string_view text = text_member(record, "RegisterTime");
  if (text.empty() || text.back() != ' ') return std::nullopt;
  text.remove_suffix(1);
  return parse_date_time(text);
}

enum class Bound { start, end };

// Keeps the devices registered at or after (Bound::start) or at or before (Bound::end) the
// date-time `value`. False, with `list` unchanged, when `value` or some device's RegisterTime
// does not read.
bool filter_register_time(json& list, std::string_view value, Bound bound) {
  std::optional<std::int64_t> limit = parse_date_time(value);
  if (!limit) return false;
  std::vector<std::int64_t> times;
  times.reserve(list.size());
  for (const json& record : list) {
    std::optional<std::int64_t> time = read_register_time(record);
    if (!time) return false;
    times.push_back(*time);
  }
  std::size_t index = 0;
  keep_if(list, [&](const json&) {
    std::int64_t time = times[index++];
    return bound == Bound::start ? time >= *limit : time <= *limit;
  });
  return true;
}

// GET /api/dev?DeviceName=&LastOnlineIp=&DeviceState=&StartTime=&EndTime=
void get_devices_info(const httplib::Request& req, httplib::Response& res, const std::string&,
                      const http::Params&) {
  const std::string device_name = query_param(req, "DeviceName");
  const std::string last_online_ip = query_param(req, "LastOnlineIp");
  const std::string device_state = query_param(req, "DeviceState");
  const std::string start_time = query_param(req, "StartTime");
  const std::string end_time = query_param(req, "EndTime");

  Whitelist whitelist = read_whitelist();
  json& list = whitelist.list;
  if (whitelist.code == 200) {
    if (!device_name.empty()) {
      const std::string wanted = to_lower(device_name);
      keep_if(list, [&](const json& device) {
        return to_lower(text_member(device, "DeviceName")).find(wanted) != std::string::npos;
      });
    }
    if (!last_online_ip.empty()) {
      keep_if(list, [&](const json& device) {
        return text_member(device, "LastOnlineIp") == last_online_ip;
      });
    }
    if (!device_state.empty()) {
      const std::string wanted = to_lower(device_state);
      keep_if(list, [&](const json& device) {
        return to_lower(text_member(device, "DeviceState")) == wanted;
      });
    }
    // A bad date-time fails its own filter only: the answer turns 400 and still carries the list
    // as the other filters left it.
    if (!start_time.empty() && !filter_register_time(list, start_time, Bound::start)) {
      whitelist.code = 400;
      whitelist.message = kTimeFormatError;
    }
    if (!end_time.empty() && !filter_register_time(list, end_time, Bound::end)) {
      whitelist.code = 400;
      whitelist.message = kTimeFormatError;
    }
  }
  json data = json::object();
  data["total"] = list.size();
  data["list"] = std::move(list);
  reply(res, whitelist.code, whitelist.message, std::move(data));
}

// POST /api/dev   {any JSON object; not used}
void add_device(const httplib::Request& req, httplib::Response& res, const std::string&,
                const http::Params&) {
  std::optional<json> body = read_json_object_or_reply(req, res);
  if (!body) return;
  trace_body("add dev params：", *body);
  CommandResult result = run_command_json(cmd_path, {"dev", "add", "-j"});
  ToolOutcome outcome = map_tool_outcome(result, kAddSuccess, kAddPrefix);
  reply(res, outcome.code, outcome.message, outcome.ok() ? std::move(result.data) : json::object());
}

// DELETE /api/dev/<device_id>
void delete_device(const httplib::Request&, httplib::Response& res, const std::string&,
                   const http::Params& params) {
  const std::string& device_id = path_param(params, "device_id");
  trace(concat("删除设备： ", device_id));
  CommandResult result = run_command_json(cmd_path, {"dev", "delete", "-d", device_id, "-j"});
  ToolOutcome outcome = map_tool_outcome(result, kDeleteSuccess, kDeletePrefix);
  reply(res, outcome.code, outcome.message, json::object());
}

// PUT /api/dev/<device_id>/status   {"status": "enable" | "disable"}
void update_status_device(const httplib::Request& req, httplib::Response& res, const std::string&,
                          const http::Params& params) {
  std::optional<json> body = read_json_object_or_reply(req, res);
  if (!body) return;
  auto status = body->find("status");
  std::string_view action;
  if (status != body->end() && *status == "enable") action = kEnableWord;
  if (status != body->end() && *status == "disable") action = kDisableWord;
  if (action.empty()) {
    reply_refusal(res, 400, kBadDeviceStatus);
    return;
  }

  const std::string& device_id = path_param(params, "device_id");
  trace(concat(action, concat("设备： ", device_id)));
  CommandResult result = run_command_json(
      cmd_path, {"dev", "update", "-d", device_id, "-s", status->get<std::string>(), "-j"});
  ToolOutcome outcome =
      map_tool_outcome(result, concat(action, "设备成功！"), concat(action, "设备异常："));
  reply(res, outcome.code, outcome.message, json::object());
}

}  // namespace

void setup_device_group() {
  cmd_path = IS_WIN ? get_executable_path("script/zr-cmd").string()
                    : get_resource_path("app/script/zr-cmd").string();
}

void register_device_routes(http::Router& router) {
  router.get("/api/dev", token_required(check_api_enabled(get_devices_info)));
  router.post("/api/dev", token_required(check_api_enabled(add_device)));
  router.del("/api/dev/<device_id>", token_required(check_api_enabled(delete_device)));
  router.put("/api/dev/<device_id>/status",
             token_required(check_api_enabled(update_status_device)));
}

}  // namespace zrs
