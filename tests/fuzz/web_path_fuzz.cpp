// The router with the service's route table and the real web client routes, over a request path
// as it arrives on the wire (percent-decoded the way the transport decodes it). The web client
// directory sits in a scratch resource directory beside files and links that lie outside it:
// whatever the path, no answer ever carries a file from outside. A matched route's parameters put
// back into its pattern give the path again. resolve_inside, on the raw text, yields only
// a clean relative path (no ".", "..", empty segment, leading slash or NUL) and is idempotent.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <httplib.h>

#include "fuzz_check.h"
#include "http/router.h"
#include "routes/routes.h"
#include "routes/web_path.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecret = "OUTSIDE-THE-WEB-CLIENT";

zrs::http::Router& router() {
  static zrs::http::Router table;
  return table;
}

fs::path& scratch() {
  static fs::path dir;
  return dir;
}

void remove_scratch() {
  std::error_code ec;
  fs::remove_all(scratch(), ec);
}

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void noop(const httplib::Request&, httplib::Response& res, const zrs::http::Params&) {
  res.status = 299;
}

// root/frontend/dist is the web client; everything else under root (and root's parent) is not.
void set_up_resource_directory() {
  char pattern[] = "/tmp/zrs-fuzz-web-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  scratch() = made;
  std::atexit(remove_scratch);
  const fs::path root = fs::path(made) / "work";
  const fs::path dist = root / "frontend/dist";
  write(dist / "index.html", "<!doctype html>index");
  write(dist / "app.js", "console.log(1)");
  write(dist / "assets/logo.svg", "<svg/>");
  write(dist / "...", "three dots");
  write(root / "frontend/secret.txt", kSecret);
  write(root / "app/script/zr-cmd", kSecret);
  write(fs::path(made) / "secret.txt", kSecret);
  fs::create_symlink("../secret.txt", dist / "link-out");
  fs::create_symlink("../../app", dist / "dir-out");
  fs::create_symlink("app.js", dist / "link-in");
  fs::current_path(root);
  (void)zrs::get_resource_path("");  // fixes the resource directory, as start-up does
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_resource_directory();
  // The web route's trace lines go to standard output; keep the fuzzer's terminal readable.
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);

  auto& table = router();
  zrs::register_static_route(table);
  for (const char* pattern : {"/api/login", "/api/change_password"}) table.post(pattern, noop);
  table.get("/api/server/status", noop);
  table.put("/api/server/status", noop);
  table.get("/api/server", noop);
  table.put("/api/server", noop);
  table.put("/api/server/authcode", noop);
  table.put("/api/server/register", noop);
  table.get("/api/dev", noop);
  table.post("/api/dev", noop);
  table.del("/api/dev/<device_id>", noop);
  table.put("/api/dev/<device_id>/status", noop);
  table.get("/api/rule", noop);
  table.post("/api/rule", noop);
  table.put("/api/rule/<rule_id>", noop);
  table.put("/api/rule/global", noop);
  table.del("/api/rule/<rule_id>", noop);
  table.get("/api/log", noop);
  table.get("/api/center", noop);
  table.post("/api/center", noop);
  table.put("/api/center/<center_id>", noop);
  table.del("/api/center/<center_id>", noop);
  table.post("/api/center/connect/<center_id>", noop);
  zrs::register_web_routes(table);
  return 0;
}

namespace {

void check_resolution(std::string_view raw) {
  const auto inside = zrs::resolve_inside(raw);
  if (!inside) return;
  FUZZ_CHECK(inside->empty() || inside->front() != '/', "never absolute");
  FUZZ_CHECK(inside->find('\0') == std::string::npos, "never a NUL byte");
  std::size_t pos = 0;
  while (!inside->empty() && pos <= inside->size()) {
    std::size_t end = inside->find('/', pos);
    if (end == std::string::npos) end = inside->size();
    const std::string_view piece = std::string_view(*inside).substr(pos, end - pos);
    FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..", "only plain segments are left");
    pos = end + 1;
  }
  FUZZ_CHECK(zrs::resolve_inside(*inside) == inside, "resolving twice changes nothing");
  const fs::path joined = (fs::path("/base") / *inside).lexically_normal();
  FUZZ_CHECK(joined.string().starts_with("/base"), "the result stays below its base");
}

// The pattern with the match's parameters filled in.
std::string fill(const zrs::http::Route& route, const zrs::http::Params& params) {
  std::string out;
  for (const auto& segment : route.segments) {
    out += '/';
    if (segment.kind == zrs::http::Segment::Kind::literal) {
      out += segment.text;
    } else {
      out += params.at(segment.text);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = zrs::fuzz::as_text(data, size);
  check_resolution(raw);

  // As the transport hands it over: the part before "?", percent-decoded ("+" kept).
  std::string target(raw.substr(0, raw.find('?')));
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  const std::string path = httplib::detail::decode_url(target, false);

  for (const char* method : {"GET", "HEAD", "PUT"}) {
    const zrs::http::Match match = router().match(method, path);
    if (match.kind == zrs::http::Match::Kind::redirect) {
      FUZZ_CHECK(match.location == path + "/", "a redirect only adds the final slash");
      continue;
    }
    if (match.kind != zrs::http::Match::Kind::found) continue;
    FUZZ_CHECK(fill(*match.route, match.params) == path, "the parameters give the path back");
    httplib::Request req;
    req.method = method;
    req.path = path;
    httplib::Response res;
    match.route->handler(req, res, match.params);
    FUZZ_CHECK(res.body.find(kSecret) == std::string::npos, "nothing from outside is answered");
    if (res.status == 200 && match.route->pattern != "/__health") {
      FUZZ_CHECK(res.body.find("index") != std::string::npos || res.body == "console.log(1)" ||
                     res.body == "<svg/>" || res.body == "three dots",
                 "a 200 answer is a file of the web client");
    }
  }
  return 0;
}
