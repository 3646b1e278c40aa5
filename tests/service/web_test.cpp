// The HTTP shell of the real zrs-manage: web client routes, the root static route, the health
// route, redirects, 405 and the body limit.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace zrs::test {
namespace {

// The health route must report exactly this list, in this order and with its repeats, because both
// builders below join it as it stands.
const std::vector<std::string> kRoutes = {
    "/<path:filename>",
    "/api/login",
    "/api/change_password",
    "/api/server/status",
    "/api/server/status",
    "/api/server",
    "/api/server",
    "/api/server/authcode",
    "/api/server/register",
    "/api/dev",
    "/api/dev",
    "/api/dev/<device_id>",
    "/api/dev/<device_id>/status",
    "/api/rule",
    "/api/rule",
    "/api/rule/<rule_id>",
    "/api/rule/global",
    "/api/rule/<rule_id>",
    "/api/log",
    "/api/center",
    "/api/center",
    "/api/center/<center_id>",
    "/api/center/<center_id>",
    "/api/center/connect/<center_id>",
    "/",
    "/web/<path:path>",
    "/web/",
    "/__health",
};

// Builds the exact /__health body: routes quoted and joined by a bare comma, then the flag, then a
// newline; for routes "/a" and "/b" with true this gives
// {"routes":["/a","/b"],"static_folder_exists":true} and "\n".
std::string health_body(bool static_folder_exists) {
  std::string body = "{\"routes\":[";
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (i > 0) body += ",";
    body += "\"" + kRoutes[i] + "\"";
  }
  return body + "],\"static_folder_exists\":" + (static_folder_exists ? "true" : "false") + "}\n";
}

// The trace form differs from the JSON body: routes are single-quoted and separated by ", ", so
// "/a" and "/b" give "[HEALTH] 当前路由表: ['/a', '/b']" and a newline.
std::string health_trace_line() {
  std::string line = "[HEALTH] 当前路由表: [";
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (i > 0) line += ", ";
    line += "'" + kRoutes[i] + "'";
  }
  return line + "]\n";
}

// A sandbox whose web client directory holds a few files, with things worth reaching for
// outside it: a secret beside it and symbolic links that lead out.
class WebTest : public testing::Test {
 protected:
  // The web directory is work/frontend/dist. link.txt resolves to work/frontend/secret.txt and
  // escape/secret.txt reaches work/secret.txt, both outside it, while inside.css stays inside and
  // must still be served.
  WebTest() {
    sandbox_.write_web_file("app.js", "console.log('app');\n");
    sandbox_.write_web_file("assets/style.css", "body{}\n");
    sandbox_.write_web_file("assets/logo.svg", "<svg/>");
    sandbox_.write_web_file("data.bin", "\x01\x02");
    sandbox_.write_file("work/frontend/secret.txt", "SECRET-1\n");
    sandbox_.write_file("work/secret.txt", "SECRET-2\n");
    const auto dist = sandbox_.work / "frontend/dist";
    std::filesystem::create_symlink("../secret.txt", dist / "link.txt");
    std::filesystem::create_symlink(sandbox_.work, dist / "escape");
    std::filesystem::create_symlink("assets/style.css", dist / "inside.css");
  }

  // Waits for `line` (a whole line) among the trace lines written since `mark`.
  bool traced_since(Service& service, std::size_t mark, const std::string& line) {
    // Trace lines may arrive after the response, so the output is polled every 10 ms for up to 5
    // s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = service.out();
      // Adding "\n" in front lets a line that starts right at `mark` match, and the trailing "\n"
      // requires a whole line, so a longer line that only begins with `line` does not count.
      if (out.size() >= mark &&
          ("\n" + out.substr(mark)).find("\n" + line + "\n") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Each test builds its Service from this sandbox, so the files above exist before the service
  // starts.
  Sandbox sandbox_;
};

TEST_F(WebTest, HealthAnswersTheRouteTable) {
  Service service(sandbox_);
  // The mark is taken before the request, so only trace lines from this call can match.
  const std::size_t mark = service.out().size();
  const Response res = service.call("GET", "/__health");
  EXPECT_EQ(200, res.status);
  EXPECT_EQ(health_body(true), res.body);
  EXPECT_EQ("application/json", res.header("Content-Type"));
  // The builder's trailing newline is cut off because traced_since supplies its own.
  EXPECT_TRUE(
      traced_since(service, mark, health_trace_line().substr(0, health_trace_line().size() - 1)))
      << service.out();
}

TEST_F(WebTest, WithoutTheWebDirectoryTheServiceStillServes) {
  // The directory is removed before the service starts, so the health body must report false.
  sandbox_.remove_web_dir();
  Service service(sandbox_);
  EXPECT_EQ(health_body(false), service.call("GET", "/__health").body);
  EXPECT_EQ(404, service.call("GET", "/web/").status);
  EXPECT_EQ(404, service.call("GET", "/web/some/page").status);
  EXPECT_EQ(404, service.call("GET", "/index.html").status);
  // The root redirect does not depend on the directory and stays 302.
  EXPECT_EQ(302, service.call("GET", "/").status);
}

TEST_F(WebTest, WebClientAndRootStaticRoutes) {
  Service service(sandbox_);
  const std::string index(kDefaultIndex);
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;          // exact body, or "" to skip (error pages are checked by type)
    std::string content_type;  // "" to skip
    const char* trace;         // the "[WEB ROUTE]" line's path and flag, or nullptr for none
  };
  // Percent-encoded paths show up decoded in the trace, so "%2E%2E%2Fsecret.txt" is traced as
  // "../secret.txt". Under /web/, a path with no file behind it falls back to the index page with
  // the flag False.
  const std::vector<Case> cases = {
      // The web client with its single-page fallback.
      {"GET", "/web/", 200, index, html, ", 静态文件存在: True"},
      {"GET", "/web/app.js", 200, "console.log('app');\n", "text/javascript; charset=utf-8",
       "app.js, 静态文件存在: True"},
      {"GET", "/web/app.js?v=3", 200, "console.log('app');\n", "", "app.js, 静态文件存在: True"},
      {"GET", "/web/assets/style.css", 200, "body{}\n", "text/css; charset=utf-8",
       "assets/style.css, 静态文件存在: True"},
      {"GET", "/web/assets/logo.svg", 200, "<svg/>", "image/svg+xml",
       "assets/logo.svg, 静态文件存在: True"},
      {"GET", "/web/data.bin", 200, "\x01\x02", "application/octet-stream",
       "data.bin, 静态文件存在: True"},
      {"GET", "/web/devices/list", 200, index, html, "devices/list, 静态文件存在: False"},
      {"GET", "/web/%E8%AE%BE%E5%A4%87", 200, index, html, "设备, 静态文件存在: False"},
      {"GET", "/web/a/../app.js", 200, "console.log('app');\n", "",
       "a/../app.js, 静态文件存在: True"},
      {"GET", "/web/inside.css", 200, "body{}\n", "", "inside.css, 静态文件存在: True"},
      // A directory is not a page.
      {"GET", "/web/assets", 404, "", html, "assets, 静态文件存在: True"},
      {"GET", "/web/assets/", 404, "", html, "assets/, 静态文件存在: True"},
      {"GET", "/web/assets/..", 404, "", html, "assets/.., 静态文件存在: True"},
      // Nothing outside the directory, however it is asked for.
      {"GET", "/web/../secret.txt", 404, "", html, "../secret.txt, 静态文件存在: False"},
      {"GET", "/web/%2e%2e/secret.txt", 404, "", html, "../secret.txt, 静态文件存在: False"},
      {"GET", "/web/%2E%2E%2Fsecret.txt", 404, "", html, "../secret.txt, 静态文件存在: False"},
      {"GET", "/web/assets/../../secret.txt", 404, "", html,
       "assets/../../secret.txt, 静态文件存在: False"},
      {"GET", "/web/../../secret.txt", 404, "", html, "../../secret.txt, 静态文件存在: False"},
      {"GET", "/web/../no-such-file", 404, "", html, "../no-such-file, 静态文件存在: False"},
      {"GET", "/web/%2Fetc%2Fpasswd", 404, "", html, "/etc/passwd, 静态文件存在: False"},
      {"GET", "/web/link.txt", 404, "", html, "link.txt, 静态文件存在: False"},
      {"GET", "/web/escape/secret.txt", 404, "", html, "escape/secret.txt, 静态文件存在: False"},
      // The root static route: files only, no fallback, no trace line.
      {"GET", "/app.js", 200, "console.log('app');\n", "text/javascript; charset=utf-8", nullptr},
      {"GET", "/index.html", 200, index, html, nullptr},
      {"GET", "/assets/style.css", 200, "body{}\n", "text/css; charset=utf-8", nullptr},
      {"HEAD", "/app.js", 200, "", "text/javascript; charset=utf-8", nullptr},
      {"GET", "/missing.js", 404, "", html, nullptr},
      {"GET", "/api/login", 404, "", html, nullptr},
      {"GET", "/assets", 404, "", html, nullptr},
      {"GET", "/../secret.txt", 404, "", html, nullptr},
      {"GET", "/%2e%2e/secret.txt", 404, "", html, nullptr},
      {"GET", "/assets/%2e%2e/%2e%2e/secret.txt", 404, "", html, nullptr},
      {"GET", "/link.txt", 404, "", html, nullptr},
      {"GET", "/escape/secret.txt", 404, "", html, nullptr},
      {"GET", "/%00", 404, "", html, nullptr},
      // Other methods: 405 with the plain page.
      {"POST", "/web/", 405, "", html, nullptr},
      {"PUT", "/app.js", 405, "", html, nullptr},
      {"DELETE", "/__health", 405, "", html, nullptr},
      {"PATCH", "/api/dev", 405, "", html, nullptr},
      {"POST", "/api/rule/global", 405, "", html, nullptr},
  };
  // Every case reads its own mark, so a trace line left by an earlier case cannot satisfy a later
  // one.
  for (const Case& c : cases) {
    const std::string label = std::string(c.method) + " " + c.path;
    const std::size_t mark = service.out().size();
    const Response res = service.call(c.method, c.path);
    EXPECT_EQ(c.status, res.status) << label;
    // Error pages give "" here and are checked by type only. A 200 always has its body compared,
    // so HEAD must return an empty body.
    if (!c.body.empty() || c.status == 200) {
      EXPECT_EQ(c.body, res.body) << label;
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(c.content_type, res.header("Content-Type")) << label;
    }
    // No answer may carry either secret marker, whatever its status.
    EXPECT_EQ(std::string::npos, res.body.find("SECRET")) << label;
    if (c.trace != nullptr) {
      EXPECT_TRUE(traced_since(service, mark, std::string("[WEB ROUTE] 请求路径: ") + c.trace))
          << label << "\n"
          << service.out().substr(mark);
    }
  }
  // The root static route never wrote a web route line; the web routes wrote one each.
  std::size_t lines = 0;
  const std::string out = service.out();
  // Searching again from at + 1 moves past each match, so every "[WEB ROUTE]" is counted once.
  for (std::size_t at = out.find("[WEB ROUTE]"); at != std::string::npos;
       at = out.find("[WEB ROUTE]", at + 1)) {
    ++lines;
  }
  // This is the 22 cases that expect a trace line, all under /web/; POST /web/ is answered 405 and
  // writes none.
  EXPECT_EQ(22u, lines) << out;
}

// "/" answers 302, while "/web" answers 308, which keeps the request method, and its query is
// carried into Location.
TEST_F(WebTest, Redirects) {
  Service service(sandbox_);
  const Response root = service.call("GET", "/");
  EXPECT_EQ(302, root.status);
  EXPECT_EQ("/web/", root.header("Location"));
  const Response web = service.call("GET", "/web");
  EXPECT_EQ(308, web.status);
  EXPECT_EQ("/web/", web.header("Location"));
  const Response with_query = service.call("GET", "/web?lang=zh");
  EXPECT_EQ(308, with_query.status);
  EXPECT_EQ("/web/?lang=zh", with_query.header("Location"));
}

TEST_F(WebTest, OversizedBodyIs413AndServingGoesOn) {
  Service service(sandbox_);
  // 2 << 20 is 2 MiB of 'x', sent to a route that otherwise takes small JSON.
  const std::string body(2 << 20, 'x');
  const Response res = service.call("POST", "/api/login", body);
  EXPECT_EQ(413, res.status);
  EXPECT_EQ("text/html; charset=utf-8", res.header("Content-Type"));
  // A refused oversized body must leave the service answering both the health route and static
  // files.
  EXPECT_EQ(200, service.call("GET", "/__health").status);
  EXPECT_EQ(200, service.call("GET", "/web/app.js").status);
}

TEST_F(WebTest, AccessLogOnStandardError) {
  Service service(sandbox_);
  // Both a query token and a bearer token are sent to show that neither reaches the log.
  service.call("GET", "/web/app.js?token=abc", "", {{"Authorization", "Bearer very-secret"}});
  // 20 is the body length of app.js: "console.log('app');\n" has 20 bytes. The path is logged
  // without its query.
  EXPECT_TRUE(service.wait_for_err("127.0.0.1 \"GET /web/app.js\" 200 20 ")) << service.err();
  EXPECT_EQ(std::string::npos, service.err().find("very-secret"));
  EXPECT_EQ(std::string::npos, service.err().find("token=abc"));
  // The access log goes to standard error only, never to the trace on standard output.
  EXPECT_EQ(std::string::npos, service.out().find("127.0.0.1 \"GET"));
}

}  // namespace
}  // namespace zrs::test
