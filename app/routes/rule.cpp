// The route group `rule`: the guard's access rules and its global default action. Every route runs
// the command tool once and answers through the tool outcome mapping; the listing filters the
// tool's rules here, in the service.
#include <array>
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

// Fixed by setup_rule_group before serving; read-only afterwards.
std::string cmd_path;

constexpr std::string_view kListSuccess = "查询成功！";
constexpr std::string_view kListPrefix = "查询策略信息异常：";
constexpr std::string_view kAddSuccess = "创建策略成功！";
constexpr std::string_view kAddPrefix = "创建策略异常：";
constexpr std::string_view kUpdateSuccess = "编辑策略成功！";
constexpr std::string_view kUpdatePrefix = "编辑策略异常：";
constexpr std::string_view kGlobalPrefix = "全局策略设置异常：";
constexpr std::string_view kDeleteSuccess = "删除策略成功！";
constexpr std::string_view kDeletePrefix = "删除策略异常：";
constexpr std::string_view kBadProtocol = "无效的协议";
constexpr std::string_view kBadStatus = "无效的状态";
constexpr std::string_view kPermitWord = "允许";
constexpr std::string_view kDenyWord = "禁止";
constexpr std::string_view kUnknownAction = "Unknown";

// Descriptions that follow kListPrefix.
constexpr std::string_view kNotAnObject = "工具返回的不是 JSON 对象";
constexpr std::string_view kRulesNotArray = "rules 不是数组";
constexpr std::string_view kActionNotText = "default_action 不是文本";

// The tool's word that clears a list of a rule.
constexpr std::string_view kClearWord = "del";

constexpr std::array<std::string_view, 4> kProtocols = {"tcp", "udp", "icmp", "all"};

// The optional members of a rule request body with their options, in the order the tool gets them.
struct RuleOption {
  const char* member;
  const char* option;
};
constexpr RuleOption kPortOption = {"port", "--port"};
constexpr std::array<RuleOption, 4> kListOptions = {{{"whiteDev", "--whiteDev"},
                                                     {"whiteIp", "--whiteIp"},
                                                     {"blackDev", "--blackDev"},
                                                     {"blackIp", "--blackIp"}}};

// The member `name` of a body, null when absent.
const json& member(const json& body, const char* name) {
  static const json kNull;
  auto it = body.find(name);
  return it == body.end() ? kNull : *it;
}

// The body's `protocol` when it is one of kProtocols, else answers 400 "无效的协议".
std::optional<std::string> read_protocol_or_reply(const json& body, httplib::Response& res) {
  const json& protocol = member(body, "protocol");
  if (protocol.is_string()) {
    for (std::string_view known : kProtocols) {
      if (protocol.get_ref<const std::string&>() == known) return std::string(known);
    }
  }
  reply_refusal(res, 400, kBadProtocol);
  return std::nullopt;
}

// Appends `option` and the member's word when the member is not empty.
void append_option(std::vector<std::string>& args, const json& body, const RuleOption& option) {
  const json& value = member(body, option.member);
  if (is_empty_value(value)) return;
  args.emplace_back(option.option);
  args.push_back(to_word(value));
}

// `rule add --protocol <p> [--port ..] [--whiteDev ..] [--whiteIp ..] [--blackDev ..]
// [--blackIp ..] -j`: every empty member is left out.
std::vector<std::string> build_add_args(const json& body, const std::string& protocol) {
  std::vector<std::string> args = {"rule", "add", "--protocol", protocol};
  append_option(args, body, kPortOption);
  for (const RuleOption& option : kListOptions) append_option(args, body, option);
  args.emplace_back("-j");
  return args;
}

// `rule update -r <id> --protocol <p> [--port ..] --whiteDev .. --whiteIp .. --blackDev ..
// --blackIp .. -j`: an empty port is left out, an empty list is cleared with "del".
std::vector<std::string> build_update_args(const json& body, const std::string& rule_id,
                                           const std::string& protocol) {
  std::vector<std::string> args = {"rule", "update", "-r", rule_id, "--protocol", protocol};
  append_option(args, body, kPortOption);
  for (const RuleOption& option : kListOptions) {
    const json& value = member(body, option.member);
    args.emplace_back(option.option);
    args.push_back(is_empty_value(value) ? std::string(kClearWord) : to_word(value));
  }
  args.emplace_back("-j");
  return args;
}

// Runs a create or edit and answers: on success the tool's answer as `data`, on every other
// outcome the request body, so that the client gets back what it sent.
void run_rule_change(httplib::Response& res, const std::vector<std::string>& args, json body,
                     std::string_view success, std::string_view prefix) {
  CommandResult result = run_command_json(cmd_path, args);
  ToolOutcome outcome = map_tool_outcome(result, success, prefix);
  reply(res, outcome.code, outcome.message,
        outcome.ok() ? std::move(result.data) : std::move(body));
}

// The rules and the default action as the tool gives them, or the listing's failure.
struct RuleListing {
  int code = 200;
  json message = kListSuccess;
  json rules = json::array();
  json default_action = kUnknownAction;
};

RuleListing listing_failure(int code, json message) {
  return RuleListing{code, std::move(message), json::array(), kUnknownAction};
}

RuleListing read_rules() {
  CommandResult result = run_command_json(cmd_path, {"rule", "show", "-j"});
  if (result.code != 200) return listing_failure(result.code, result.message);
  if (!result.data.is_object()) return listing_failure(500, concat(kListPrefix, kNotAnObject));
  RuleListing listing;
  if (auto it = result.data.find("rules"); it != result.data.end()) {
    if (!it->is_array()) return listing_failure(500, concat(kListPrefix, kRulesNotArray));
    listing.rules = std::move(*it);
  }
  if (auto it = result.data.find("default_action"); it != result.data.end()) {
    if (!it->is_string()) return listing_failure(500, concat(kListPrefix, kActionNotText));
    listing.default_action = std::move(*it);
  }
  return listing;
}

template <typename Keep>
void keep_if(json& list, Keep keep) {
  json kept = json::array();
  for (json& record : list) {
    if (keep(record)) kept.push_back(std::move(record));
  }
  list = std::move(kept);
}

// Keeps the rules whose array member `name` has an element containing `keyword`.
void filter_array_member(json& rules, const char* name, const std::string& keyword) {
  if (keyword.empty()) return;
  keep_if(rules, [&](const json& rule) {
    return rule.is_object() && rule.contains(name) && match_array_field(rule[name], keyword);
  });
}

// GET /api/rule?protocol=&port=&whiteDev=&blackDev=&whiteIp=&blackIp=
void get_rule_info(const httplib::Request& req, httplib::Response& res, const std::string&,
                   const http::Params&) {
  RuleListing listing = read_rules();
  json& rules = listing.rules;
  if (!rules.empty()) {
    if (const std::string protocol = query_param(req, "protocol"); !protocol.empty()) {
      keep_if(rules, [&](const json& rule) {
        return rule.is_object() && rule.contains("Protocol") && rule["Protocol"] == protocol;
      });
    }
    filter_array_member(rules, "Port", query_param(req, "port"));
    filter_array_member(rules, "WhiteDev", query_param(req, "whiteDev"));
    filter_array_member(rules, "BlackDev", query_param(req, "blackDev"));
    filter_array_member(rules, "WhiteIP", query_param(req, "whiteIp"));
    filter_array_member(rules, "BlackIP", query_param(req, "blackIp"));
  }
  json data = json::object();
  data["total"] = rules.size();
  data["list"] = std::move(rules);
  data["default_action"] = std::move(listing.default_action);
  reply(res, listing.code, listing.message, std::move(data));
}

// POST /api/rule   {"protocol": "tcp" | "udp" | "icmp" | "all", "port", "whiteDev", "whiteIp",
//                   "blackDev", "blackIp"}
void add_rule(const httplib::Request& req, httplib::Response& res, const std::string&,
              const http::Params&) {
  std::optional<json> body = read_json_object_or_reply(req, res);
  if (!body) return;
  trace_body("add rule params：", *body);
  std::optional<std::string> protocol = read_protocol_or_reply(*body, res);
  if (!protocol) return;
  std::vector<std::string> args = build_add_args(*body, *protocol);
  run_rule_change(res, args, std::move(*body), kAddSuccess, kAddPrefix);
}

// PUT /api/rule/<rule_id>   the body of POST /api/rule; an empty list is cleared
void update_rule(const httplib::Request& req, httplib::Response& res, const std::string&,
                 const http::Params& params) {
  std::optional<json> body = read_json_object_or_reply(req, res);
  if (!body) return;
  const std::string& rule_id = path_param(params, "rule_id");
  trace_body(concat("update rule ", concat(rule_id, " params：")), *body);
  std::optional<std::string> protocol = read_protocol_or_reply(*body, res);
  if (!protocol) return;
  trace(concat("更新策略： ", rule_id));
  std::vector<std::string> args = build_update_args(*body, rule_id, *protocol);
  run_rule_change(res, args, std::move(*body), kUpdateSuccess, kUpdatePrefix);
}

// PUT /api/rule/global   {"status": "permit" | "deny"}
void update_rule_global(const httplib::Request& req, httplib::Response& res, const std::string&,
                        const http::Params&) {
  std::optional<json> body = read_json_object_or_reply(req, res);
  if (!body) return;
  trace_body("global rule params：", *body);
  const json& status = member(*body, "status");
  std::string_view action;
  if (status == "permit") action = kPermitWord;
  if (status == "deny") action = kDenyWord;
  if (action.empty()) {
    reply_refusal(res, 400, kBadStatus);
    return;
  }
  CommandResult result =
      run_command_json(cmd_path, {"rule", "global", "-t", status.get<std::string>(), "-j"});
  ToolOutcome outcome =
      map_tool_outcome(result, concat("默认全局", concat(action, "访问！")), kGlobalPrefix);
  reply(res, outcome.code, outcome.message, json::object());
}

// DELETE /api/rule/<rule_id>
void delete_rule(const httplib::Request&, httplib::Response& res, const std::string&,
                 const http::Params& params) {
  const std::string& rule_id = path_param(params, "rule_id");
  trace(concat("删除策略： ", rule_id));
  CommandResult result = run_command_json(cmd_path, {"rule", "delete", "-r", rule_id, "-j"});
  ToolOutcome outcome = map_tool_outcome(result, kDeleteSuccess, kDeletePrefix);
  reply(res, outcome.code, outcome.message, json::object());
}

}  // namespace

void setup_rule_group() {
  cmd_path = get_resource_path("app/script/zr-cmd").string();
}

void register_rule_routes(http::Router& router) {
  router.get("/api/rule", token_required(check_api_enabled(get_rule_info)));
  router.post("/api/rule", token_required(check_api_enabled(add_rule)));
  router.put("/api/rule/<rule_id>", token_required(check_api_enabled(update_rule)));
  router.put("/api/rule/global", token_required(check_api_enabled(update_rule_global)));
  router.del("/api/rule/<rule_id>", token_required(check_api_enabled(delete_rule)));
}

}  // namespace zrs
