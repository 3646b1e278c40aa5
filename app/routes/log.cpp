// Route group `log`: the guard's filter log. The one route runs `log show -t filter` in the plain
// form and turns the text into entries itself; the entries are written straight into a chunked
// answer (see utils/log_reader.h), so a log of millions of lines is never held twice.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "globals.h"
#include "http/router.h"
#include "routes/routes.h"
#include "utils/envelope.h"
#include "utils/log_reader.h"
#include "utils/match.h"
#include "utils/paths.h"
#include "utils/runner.h"
#include "utils/token.h"

namespace zrs {
namespace {

using nlohmann::json;

// Fixed by setup_log_group before serving; read-only afterwards.
std::string cmd_path;

constexpr std::string_view kLogQueried = "查询成功！";

// The answer is handed to the transport in pieces of about this size.
constexpr std::size_t kChunkBytes = std::size_t{1} << 17;

// The time filter `name`, or nothing after answering 400 when it does not read. An absent or
// empty parameter gives an empty optional in `bound`.
bool read_time_filter_or_reply(const httplib::Request& req, httplib::Response& res,
                               const char* name, std::optional<std::int64_t>& bound) {
  const std::string value = query_param(req, name);
  if (value.empty()) return true;
  bound = parse_date_time(value);
  if (bound) return true;
  reply_refusal(res, 400, kTimeFormatError);
  return false;
}

// A port filter: a whole number other than 0, else 0 (no filter).
std::int64_t port_filter(const httplib::Request& req, const char* name) {
  return parse_whole_number(query_param(req, name)).value_or(0);
}

// GET /api/log?StartTime=&EndTime=&SrcIp=&DesIp=&Protocol=&DeviceId=&Action=&SrcPort=&DesPort=
//
// The tool runs first, whatever the query holds; a time filter that does not read then answers
// 400 without data, before anything else. `DeviceId` is accepted and filters nothing: the log's
// lines carry no device id.
void get_log_info(const httplib::Request& req, httplib::Response& res, const std::string&,
                  const http::Params&) {
  CommandResult result = run_command(cmd_path, {"log", "show", "-t", "filter"});

  LogFilter filter;
  if (!read_time_filter_or_reply(req, res, "StartTime", filter.start)) return;
  if (!read_time_filter_or_reply(req, res, "EndTime", filter.end)) return;

  if (result.code != 200) {
    reply(res, result.code, result.message, json{{"total", 0}, {"list", json::array()}});
    return;
  }

  filter.src_ip = query_param(req, "SrcIp");
  filter.des_ip = query_param(req, "DesIp");
  filter.protocol = query_param(req, "Protocol");
  filter.action = query_param(req, "Action");
  filter.src_port = port_filter(req, "SrcPort");
  filter.des_port = port_filter(req, "DesPort");

  // The log text moves into the writer's state, which the transport keeps until the last chunk.
  struct Stream {
    std::string text;
    LogAnswerWriter writer;
    std::string chunk;
  };
  auto stream = std::make_shared<Stream>();
  if (result.data.is_string()) stream->text = std::move(result.data.get_ref<std::string&>());
  result.data = nullptr;
  stream->writer.text = stream->text;
  stream->writer.filter = std::move(filter);
  stream->writer.message = std::string(kLogQueried);

  res.status = 200;
  res.set_chunked_content_provider(
      "application/json", [stream](std::size_t, httplib::DataSink& sink) {
        stream->chunk.clear();
        const bool more = write_log_answer_chunk(stream->writer, stream->chunk, kChunkBytes);
        if (!stream->chunk.empty() && !sink.write(stream->chunk.data(), stream->chunk.size())) {
          return false;  // the client went away
        }
        if (!more) {
          sink.done();
          std::string().swap(stream->chunk);
        }
        return true;
      });
}

}  // namespace

void setup_log_group() {
  cmd_path = get_resource_path("app/script/zr-cmd").string();
}

void register_log_routes(http::Router& router) {
  router.get("/api/log", token_required(check_api_enabled(get_log_info)));
}

}  // namespace zrs
