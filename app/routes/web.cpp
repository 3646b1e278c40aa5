// The web client's files, the redirect to it, and the health route.
//
// Request paths name files of the web client directory. A path is resolved lexically first ("."
// and ".." segments); one that would climb out of the directory, is absolute or holds a NUL byte
// is refused before anything is looked up. What exists is then checked by its real location, so
// a symbolic link inside the directory never leads a request out of it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/routes.h"
#include "routes/web_path.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/trace.h"

namespace zrs {
namespace {

namespace fs = std::filesystem;

fs::path web_dir() {
  return get_resource_path("frontend/dist");
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  const auto [stop, unused] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return stop == outer.end();
}

struct Lookup {
  enum class Kind { missing, outside, file, other } kind = Kind::missing;
  fs::path real;  // the real location, when it exists inside
};

// What lies at `inside` (already resolved) in the web client directory; "" is the directory.
Lookup look_up(const std::string& inside) {
  const fs::path dir = web_dir();
  const fs::path target = inside.empty() ? dir : dir / inside;
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return {};
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return {};
  fs::path real = fs::canonical(target, ec);
  if (ec) return {};
  if (!lies_within(real, real_dir)) return {Lookup::Kind::outside, {}};
  return {fs::is_regular_file(status) ? Lookup::Kind::file : Lookup::Kind::other, std::move(real)};
}

std::string content_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

// Answers with the file at `real`, typed by `name`; 404 if it cannot be read after all.
void send_file(httplib::Response& res, const fs::path& real, std::string_view name) {
  std::ifstream in(real, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(std::move(bytes), content_type(name));
}

void trace_web_route(std::string_view path, bool exists) {
  trace(std::string("[WEB ROUTE] 请求路径: ") + std::string(path) +
        ", 静态文件存在: " + (exists ? "True" : "False"));
}

// GET /<path:filename>   a file of the web client directory, else 404
void send_static_file(const httplib::Request&, httplib::Response& res, const http::Params& params) {
  const auto it = params.find("filename");
  const auto inside = resolve_inside(it == params.end() ? "" : it->second);
  if (!inside || inside->empty()) {
    res.status = 404;
    return;
  }
  const Lookup found = look_up(*inside);
  if (found.kind != Lookup::Kind::file) {
    res.status = 404;
    return;
  }
  send_file(res, found.real, *inside);
}

// GET /web/ and /web/<path:path>   the web client, index.html for what is not a file there
void serve_web_client(const httplib::Request&, httplib::Response& res, const http::Params& params) {
  const auto it = params.find("path");
  const std::string path = it == params.end() ? "" : it->second;
  const auto inside = resolve_inside(path);
  const Lookup found = inside ? look_up(*inside) : Lookup{Lookup::Kind::outside, {}};
  if (found.kind == Lookup::Kind::outside) {
    trace_web_route(path, false);
    res.status = 404;
    return;
  }
  const bool exists = found.kind != Lookup::Kind::missing;
  trace_web_route(path, exists);
  if (!path.empty() && exists) {
    if (found.kind == Lookup::Kind::file) {
      send_file(res, found.real, *inside);
    } else {
      res.status = 404;
    }
    return;
  }
  const Lookup index = look_up("index.html");
  if (index.kind != Lookup::Kind::file) {
    res.status = 404;
    return;
  }
  send_file(res, index.real, "index.html");
}

// GET /   redirect to the web client
void redirect_to_web(const httplib::Request&, httplib::Response& res, const http::Params&) {
  res.status = 302;
  res.set_header("Location", "/web/");
}

// GET /__health   the route table and whether the web client directory exists
void get_health(const http::Router& router, httplib::Response& res) {
  const std::vector<std::string> patterns = router.patterns();
  std::string listed = "[";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += "'" + patterns[i] + "'";
  }
  listed += "]";
  trace("[HEALTH] 当前路由表: " + listed);
  std::error_code ec;
  const bool exists = fs::is_directory(web_dir(), ec);
  const nlohmann::json body = {{"routes", patterns}, {"static_folder_exists", exists}};
  res.status = 200;
  res.set_content(write_json(body), "application/json");
}

}  // namespace

void register_static_route(http::Router& router) {
  router.get("/<path:filename>", send_static_file);
}

void register_web_routes(http::Router& router) {
  router.get("/", redirect_to_web);
  router.get("/web/<path:path>", serve_web_client);
  router.get("/web/", serve_web_client);
  router.get("/__health", [&router](const httplib::Request&, httplib::Response& res,
                                    const http::Params&) { get_health(router, res); });
}

}  // namespace zrs
