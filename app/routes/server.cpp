// Route group `server`: the guard's status, start and stop (these work while the guard is down, so
// they carry the token check only), and the guard's settings behind the running gate.
#include <chrono>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "globals.h"
#include "routes/routes.h"
#include "utils/envelope.h"
#include "utils/match.h"
#include "utils/paths.h"
#include "utils/process_check.h"
#include "utils/runner.h"
#include "utils/token.h"
#include "utils/trace.h"

namespace zrs {
namespace {

using nlohmann::json;

// Fixed by setup_server_group before the command line is read; read-only afterwards.
std::string cmd_path;

constexpr std::string_view kStatusQueried = "查询成功";
constexpr std::string_view kInvalidAction = "无效的动作";
constexpr std::string_view kNoCommandForOs = "无效的动作！";
constexpr int kPollAttempts = 10;
constexpr auto kPollPause = std::chrono::seconds(2);

const char* true_false(bool value) {
  return value ? "True" : "False";
}

// GET /api/server/status
void get_server_status(const httplib::Request&, httplib::Response& res, const std::string&,
                       const http::Params&) {
  const bool running = ZRS_RUNNING.load();
  trace(std::string("进程存在: ") + true_false(running));
  reply(res, 200, kStatusQueried, json{{"status", running}});
}

// PUT /api/server/status   {"status": "start" | "stop"}
//
// Runs the guard's start or stop command, then checks up to ten times, two seconds apart, whether
// the guard's process appeared (start) or vanished (stop). The flag is written only when the wanted
// state is seen. The sleeps block only this request's thread.
void update_server_status(const httplib::Request& req, httplib::Response& res, const std::string&,
                          const http::Params&) {
  const auto body = read_json_object_or_reply(req, res);
  if (!body) return;
  const auto status = body->find("status");
  if (status == body->end() || !status->is_string() || (*status != "start" && *status != "stop")) {
    reply_refusal(res, 400, kInvalidAction);
    return;
  }
  const bool start = *status == "start";
  const std::string action = start ? "启动" : "停止";

  int code = 500;
  std::string message;
  try {
    const auto command = guard_command(os_name(), start);
    if (!command) {
      code = 400;
      message = kNoCommandForOs;
    } else if (const CommandResult run = run_command(command->program, command->args);
               run.code == 200) {
      code = 200;
      message = "请等待服务" + action + "...";
    } else {
      code = run.code;
      message = "服务" + action + "失败...";
    }

    // Whatever the command's outcome: the guard may already be in the wanted state.
    for (int attempt = 1; attempt <= kPollAttempts; ++attempt) {
      trace("第 " + std::to_string(attempt) + " 次执行");
      const bool exists = check_process_exists("zrs").exists;
      if (start && exists) {
        ZRS_RUNNING.store(true);
        break;
      }
      if (!start && !exists) {
        ZRS_RUNNING.store(false);
        break;
      }
      std::this_thread::sleep_for(kPollPause);
    }
  } catch (const std::exception& e) {
    code = 500;
    message = "服务" + action + "异常：" + e.what();
  }
  reply(res, code, message, json::object());
}

// --- The guard's settings: GET/PUT "/api/server", PUT "/api/server/authcode",
// --- PUT "/api/server/register", all behind the running gate.

constexpr std::string_view kServerQueried = "查询成功！";
constexpr std::string_view kServerShowPrefix = "查询服务器基本信息异常：";
constexpr std::string_view kVersionPrefix = "查询版本信息异常：";
constexpr std::string_view kRecordNotObject = "服务器基本信息不是 JSON 对象";
constexpr std::string_view kVersionNotObject = "版本信息不是 JSON 对象";
constexpr std::string_view kNameSuccess = "编辑成功！";
constexpr std::string_view kNamePrefix = "编辑异常：";
constexpr std::string_view kSettingSuccess = "设置成功！";
constexpr std::string_view kSettingPrefix = "设置异常：";
constexpr std::string_view kInvalidMode = "无效的模式";
constexpr std::string_view kInvalidRegisterStatus = "无效的状态";

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return message;
}

// The argument word of body member `name`: an absent or null member is the empty word, a number
// its decimal text, a text itself.
std::string member_word(const json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? std::string() : to_word(*it);
}

// Whether body member `name` is one of `allowed`, exactly.
bool member_is_one_of(const json& body, const char* name,
                      std::initializer_list<std::string_view> allowed) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return false;
  const auto& value = it->get_ref<const std::string&>();
  for (std::string_view word : allowed) {
    if (value == word) return true;
  }
  return false;
}

// GET /api/server
//
// Two runs, always both: `server show` gives the record, `sys version` adds CmdVersion and
// ZrVersion to it. The code and message are those of the last step that failed.
void get_server_info(const httplib::Request&, httplib::Response& res, const std::string&,
                     const http::Params&) {
  int code = 200;
  json message = kServerQueried;
  json record = json::object();

  CommandResult show = run_command_json(cmd_path, {"server", "show", "-j"});
  try {
    if (show.code != 200) {
      code = show.code;
      message = show.message;
    } else {
      record = std::move(show.data);
    }
  } catch (const std::exception& e) {
    code = 500;
    message = with_prefix(kServerShowPrefix, e.what());
  }

  const CommandResult version = run_command_json(cmd_path, {"sys", "version", "-j"});
  try {
    if (version.code != 200) {
      code = version.code;
      message = version.message;
    } else if (!record.is_object()) {
      code = 500;
      message = with_prefix(kVersionPrefix, kRecordNotObject);
    } else if (!version.data.is_object()) {
      code = 500;
      message = with_prefix(kVersionPrefix, kVersionNotObject);
    } else {
      const auto cmd = version.data.find("cmd");
      const auto zr = version.data.find("zr");
      record["CmdVersion"] = cmd == version.data.end() ? json("") : *cmd;
      record["ZrVersion"] = zr == version.data.end() ? json("") : *zr;
    }
  } catch (const std::exception& e) {
    code = 500;
    message = with_prefix(kVersionPrefix, e.what());
  }

  reply_json(res, code, json{{"code", code}, {"message", message}, {"basic", std::move(record)}});
}

// The three changes share their end: one run, the mapping with the refusal check, data {}.
void run_setting(httplib::Response& res, const std::vector<std::string>& args,
                 std::string_view success, std::string_view prefix) {
  const CommandResult result = run_command_json(cmd_path, args);
  const ToolOutcome outcome = map_tool_outcome(result, success, prefix);
  reply(res, outcome.code, outcome.message, json::object());
}

// PUT /api/server   {"name": ...}
void update_server(const httplib::Request& req, httplib::Response& res, const std::string&,
                   const http::Params&) {
  const auto body = read_json_object_or_reply(req, res);
  if (!body) return;
  run_setting(res, {"server", "name", "-u", member_word(*body, "name"), "-j"}, kNameSuccess,
              kNamePrefix);
}

// PUT /api/server/authcode   {"mode": "fix" | "interval", "minute": ...}
void update_authcode_mode(const httplib::Request& req, httplib::Response& res, const std::string&,
                          const http::Params&) {
  const auto body = read_json_object_or_reply(req, res);
  if (!body) return;
  if (!member_is_one_of(*body, "mode", {"fix", "interval"})) {
    reply_refusal(res, 400, kInvalidMode);
    return;
  }
  if (body->at("mode") == "fix") {
    run_setting(res, {"server", "authcode", "-f", "-j"}, kSettingSuccess, kSettingPrefix);
  } else {
    run_setting(res, {"server", "authcode", "-i", member_word(*body, "minute"), "-j"},
                kSettingSuccess, kSettingPrefix);
  }
}

// PUT /api/server/register   {"status": "normal" | "disable" | "unique-code"}
void update_register_status(const httplib::Request& req, httplib::Response& res,
                            const std::string&, const http::Params&) {
  const auto body = read_json_object_or_reply(req, res);
  if (!body) return;
  if (!member_is_one_of(*body, "status", {"normal", "disable", "unique-code"})) {
    reply_refusal(res, 400, kInvalidRegisterStatus);
    return;
  }
  run_setting(res, {"server", "register", "-s", member_word(*body, "status"), "-j"},
              kSettingSuccess, kSettingPrefix);
}

}  // namespace

void setup_server_group() {
  trace("os is: " + os_name());
  cmd_path = get_resource_path("app/script/zr-cmd").string();
}

void register_server_routes(http::Router& router) {
  // The guard's status, start and stop: token check only, they work while the guard is down.
  router.get("/api/server/status", token_required(get_server_status));
  router.put("/api/server/status", token_required(update_server_status));

  // The guard's settings, behind the running gate.
  router.get("/api/server", token_required(check_api_enabled(get_server_info)));
  router.put("/api/server", token_required(check_api_enabled(update_server)));
  router.put("/api/server/authcode", token_required(check_api_enabled(update_authcode_mode)));
  router.put("/api/server/register", token_required(check_api_enabled(update_register_status)));
}

}  // namespace zrs
