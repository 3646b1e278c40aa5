// Route group `center`: the registration servers this host is registered with. Every route runs
// the command tool once in its JSON form; the list is filtered here, the other four routes pass
// the tool's outcome on through the tool outcome mapping.
#include <string>
#include <string_view>
#include <utility>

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

// Fixed by setup_center_group before serving; read-only afterwards.
std::string cmd_path;

// Each success text and failure prefix below is passed as a pair to map_tool_outcome by one route.
constexpr std::string_view kListSuccess = "查询成功！";
constexpr std::string_view kListPrefix = "查询注册服务器信息异常：";
constexpr std::string_view kRegSuccess = "注册成功！";
constexpr std::string_view kRegPrefix = "注册异常：";
constexpr std::string_view kUpdateSuccess = "编辑成功！";
constexpr std::string_view kUpdatePrefix = "编辑异常：";
constexpr std::string_view kDeleteSuccess = "删除成功！";
constexpr std::string_view kDeletePrefix = "删除异常：";
constexpr std::string_view kConnectSuccess = "连接成功！";
constexpr std::string_view kConnectPrefix = "连接异常：";

// Descriptions that follow kListPrefix.
constexpr std::string_view kNotAnObject = "命令返回的内容不是 JSON 对象";
// Used only when data_list is present but not an array. An absent data_list gives an empty,
// successful list.
constexpr std::string_view kListNotArray = "data_list 不是数组";

// Trace line labels.
constexpr std::string_view kRegParams = "reg center params：";
constexpr std::string_view kUpdateTrace = "编辑注册服务器：";
constexpr std::string_view kDeleteTrace = "删除注册服务器：";
constexpr std::string_view kConnectTrace = "连接返回：";

// The argument word of body member `name`: an absent or null member is the empty word, a number
// its decimal text, a text itself.
std::string member_word(const json& body, const char* name) {
  auto it = body.find(name);
  // An absent member still produces an argument, so its flag is followed by an empty word rather
  // than shifting the ones after it.
  return it == body.end() ? std::string() : to_word(*it);
}

// The tool's member `data` on success; an empty object when the member is absent.
json tool_data(const CommandResult& result) {
  // A successful answer that is not an object, such as an array, also yields an empty object.
  if (!result.data.is_object()) return json::object();
  auto it = result.data.find("data");
  return it == result.data.end() ? json::object() : *it;
}

// The outcome message as plain text for a trace line. A JSON string is used unchanged; any other
// value, such as a number or object, is written out as JSON.
std::string message_text(const json& message) {
  if (message.is_string()) return message.get<std::string>();
  std::string text;
  append_json(text, message);
  return text;
}

// Every non-empty filter must match. The name matches case-insensitively as a substring
// (name_lower is already lowered), addr and domain match exactly, and connState must be a JSON
// number whose word equals the query: ConnState=1 matches 1 but not "1". With all filters empty,
// every entry is kept.
bool keeps_center(const json& entry, const std::string& name_lower, const std::string& addr,
                  const std::string& domain, const std::string& conn_state) {
  auto text_member = [&entry](const char* name) -> const std::string* {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(name);
    // The pointer refers into `entry` and is valid only while that entry is alive and unchanged.
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (!name_lower.empty()) {
    const std::string* server_name = text_member("serverName");
    if (server_name == nullptr || to_lower(*server_name).find(name_lower) == std::string::npos) {
      return false;
    }
  }
  if (!addr.empty()) {
    const std::string* value = text_member("addr");
    if (value == nullptr || *value != addr) return false;
  }
  if (!domain.empty()) {
    const std::string* value = text_member("domain");
    if (value == nullptr || *value != domain) return false;
  }
  if (!conn_state.empty()) {
    if (!entry.is_object()) return false;
    auto it = entry.find("connState");
    if (it == entry.end() || !it->is_number() || to_word(*it) != conn_state) return false;
  }
  return true;
}

// GET /api/center?CenterName=&Addr=&Domain=&ConnState=
void get_center_info(const httplib::Request& req, httplib::Response& res, const std::string&,
                     const http::Params&) {
  // The query is lowered once here, so each entry only needs its serverName lowered.
  const std::string name_lower = to_lower(query_param(req, "CenterName"));
  const std::string addr = query_param(req, "Addr");
  const std::string domain = query_param(req, "Domain");
  const std::string conn_state = query_param(req, "ConnState");

  CommandResult result = run_command_json(cmd_path, {"center", "show", "-j"});
  ToolOutcome outcome = map_tool_outcome(result, kListSuccess, kListPrefix, false);
  json entries = json::array();
  if (outcome.ok()) {
    // The tool reported success, but its answer cannot hold a list; this becomes a 500 with the
    // list prefix.
    if (!result.data.is_object()) {
      outcome = ToolOutcome{500, concat(kListPrefix, kNotAnObject)};
    } else if (auto it = result.data.find("data_list"); it != result.data.end()) {
      if (it->is_array()) {
        // The list is moved out of result.data, which is not read again in this handler.
        entries = std::move(*it);
      } else {
        outcome = ToolOutcome{500, concat(kListPrefix, kListNotArray)};
      }
    }
  }

  json list = json::array();
  // On any failure the list stays empty, and the reply still carries total 0 and an empty list.
  if (outcome.ok()) {
    for (auto& entry : entries) {
      if (keeps_center(entry, name_lower, addr, domain, conn_state)) {
        // Moving consumes `entries`; only the kept entries survive in `list`.
        list.push_back(std::move(entry));
      }
    }
  }
  // The total counts the entries left after filtering, not what the tool returned.
  const auto total = list.size();
  reply(res, outcome.code, outcome.message, json{{"total", total}, {"list", std::move(list)}});
}

// POST /api/center   {"name": ..., "authcode": ..., "rdns": ...}
void reg_center(const httplib::Request& req, httplib::Response& res, const std::string&,
                const http::Params&) {
  const auto body = read_json_object_or_reply(req, res);
  if (!body) return;

  // The trace shows a masked copy with authcode hidden as well. The tool still receives the body's
  // real values below.
  json shown = mask_auth_codes(*body);
  // The contains check keeps the masked copy from gaining an authcode member the request never
  // had.
  if (shown.contains("authcode")) shown["authcode"] = kMask;
  std::string line(kRegParams);
  line += ' ';
  append_json(line, shown);
  trace(line);

  // Each value follows its flag as a separate argument: -d name, -a authcode, -r rdns, then -j for
  // JSON output.
  const CommandResult result = run_command_json(
      cmd_path, {"center", "reg", "-d", member_word(*body, "name"), "-a",
                 member_word(*body, "authcode"), "-r", member_word(*body, "rdns"), "-j"});
  const ToolOutcome outcome = map_tool_outcome(result, kRegSuccess, kRegPrefix);
  reply(res, outcome.code, outcome.message, outcome.ok() ? tool_data(result) : json::object());
}

// PUT /api/center/<center_id>   {"ip": ..., "port": ...}
void update_center(const httplib::Request& req, httplib::Response& res, const std::string&,
                   const http::Params& params) {
  const auto body = read_json_object_or_reply(req, res);
  if (!body) return;
  const std::string& center_id = path_param(params, "center_id");
  // The trace is written before the tool runs, so the attempt is logged even when the tool fails.
  trace(concat(kUpdateTrace, " " + center_id));

  const CommandResult result = run_command_json(
      cmd_path, {"center", "update", "-c", center_id, "-i", member_word(*body, "ip"), "-p",
                 member_word(*body, "port"), "-j"});
  const ToolOutcome outcome = map_tool_outcome(result, kUpdateSuccess, kUpdatePrefix);
  // Update and delete answer with empty data whether the tool succeeded or not.
  reply(res, outcome.code, outcome.message, json::object());
}

// DELETE /api/center/<center_id>
void delete_center(const httplib::Request&, httplib::Response& res, const std::string&,
                   const http::Params& params) {
  const std::string& center_id = path_param(params, "center_id");
  trace(concat(kDeleteTrace, " " + center_id));

  const CommandResult result = run_command_json(cmd_path, {"center", "del", "-c", center_id, "-j"});
  const ToolOutcome outcome = map_tool_outcome(result, kDeleteSuccess, kDeletePrefix);
  reply(res, outcome.code, outcome.message, json::object());
}

// POST /api/center/connect/<center_id>
void connect_center(const httplib::Request&, httplib::Response& res, const std::string&,
                    const http::Params& params) {
  const std::string& center_id = path_param(params, "center_id");
  const CommandResult result =
      run_command_json(cmd_path, {"center", "connect", "-c", center_id, "-j"});
  const ToolOutcome outcome = map_tool_outcome(result, kConnectSuccess, kConnectPrefix);
  // This trace is written after the run and records the mapped message, whether the run succeeded
  // or failed.
  trace(concat(kConnectTrace, message_text(outcome.message)));
  reply(res, outcome.code, outcome.message, outcome.ok() ? tool_data(result) : json::object());
}

}  // namespace

void setup_center_group() {
  // The tool path is resolved once here. It must run before serving, since every handler in this
  // group reads cmd_path.
  cmd_path = get_resource_path("app/script/zr-cmd").string();
}

void register_center_routes(http::Router& router) {
  // check_api_enabled wraps each handler and token_required wraps both; the handler gets the
  // username token_required supplies.
  router.get("/api/center", token_required(check_api_enabled(get_center_info)));
  router.post("/api/center", token_required(check_api_enabled(reg_center)));
  router.put("/api/center/<center_id>", token_required(check_api_enabled(update_center)));
  router.del("/api/center/<center_id>", token_required(check_api_enabled(delete_center)));
  router.post("/api/center/connect/<center_id>", token_required(check_api_enabled(connect_center)));
}

}  // namespace zrs
