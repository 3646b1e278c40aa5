/*
 * Tests the HTTP router against the service's full route table. Routes are registered with null
 * handlers, since only matching is checked. describe turns each Match into one line so that table
 * rows compare outcomes as plain strings. The rows fix the priorities: literal segments beat
 * parameters, the root catch-all serves unknown GET paths, and a path known to other methods
 * yields 405. "/web" redirects to "/web/", and malformed patterns are rejected with
 * std::invalid_argument when they are added.
 */
#include "http/router.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zrs::http {
namespace {

// The service's route table, in registration order.
const std::vector<std::pair<std::string, std::string>> kTable = {
    {"GET", "/<path:filename>"},
    {"POST", "/api/login"},
    {"POST", "/api/change_password"},
    {"GET", "/api/server/status"},
    {"PUT", "/api/server/status"},
    {"GET", "/api/server"},
    {"PUT", "/api/server"},
    {"PUT", "/api/server/authcode"},
    {"PUT", "/api/server/register"},
    {"GET", "/api/dev"},
    {"POST", "/api/dev"},
    {"DELETE", "/api/dev/<device_id>"},
    {"PUT", "/api/dev/<device_id>/status"},
    {"GET", "/api/rule"},
    {"POST", "/api/rule"},
    {"PUT", "/api/rule/<rule_id>"},
    {"PUT", "/api/rule/global"},
    {"DELETE", "/api/rule/<rule_id>"},
    {"GET", "/api/log"},
    {"GET", "/api/center"},
    {"POST", "/api/center"},
    {"PUT", "/api/center/<center_id>"},
    {"DELETE", "/api/center/<center_id>"},
    {"POST", "/api/center/connect/<center_id>"},
    {"GET", "/"},
    {"GET", "/web/<path:path>"},
    {"GET", "/web/"},
    {"GET", "/__health"},
};

// Registration order matters, because patterns() is expected to report routes in exactly this
// order.
Router make_router() {
  Router router;
  for (const auto& [method, pattern] : kTable) router.add(method, pattern, nullptr);
  return router;
}

// One line per outcome: "found <METHOD> <pattern> name=value ...", "redirect <location>",
// "405 <allowed methods>", "404".
std::string describe(const Match& m) {
  // All four kinds return inside the switch; the trailing "?" is reached only if kind holds a
  // value outside the enum.
  switch (m.kind) {
    case Match::Kind::found: {
      // route is dereferenced only in the found case, where the match carries the route it chose.
      std::string out = "found " + m.route->method + " " + m.route->pattern;
      for (const auto& [name, value] : m.params) out += " " + name + "=" + value;
      return out;
    }
    case Match::Kind::redirect:
      return "redirect " + m.location;
    case Match::Kind::method_not_allowed: {
      std::string out = "405";
      for (const auto& method : m.allowed) out += " " + method;
      return out;
    }
    case Match::Kind::not_found:
      return "404";
  }
  return "?";
}

// patterns() gives back each pattern as written, parameter syntax included, in the order routes
// were added.
TEST(RouterTest, PatternsKeepRegistrationOrderAndForm) {
  std::vector<std::string> expected;
  for (const auto& entry : kTable) expected.push_back(entry.second);
  EXPECT_EQ(expected, make_router().patterns());
}

TEST(RouterTest, MatchTable) {
  const Router router = make_router();
  struct Case {
    const char* method;
    const char* path;
    const char* outcome;
  };
  // In a 405 the allowed methods follow registration order, with HEAD added last wherever GET is
  // allowed, and HEAD requests are served by GET routes. For example, PUT "/api/dev//status" has
  // an empty segment that cannot fill <device_id>. Only the root GET route fits that path, so the
  // outcome is "405 GET HEAD". Path parameters keep ".." and a leading slash as given. Paths
  // without a leading slash match nothing, not even the catch-all.
  const Case cases[] = {
      // Literal before parameter, and the parameter when the literal lacks the method.
      {"PUT", "/api/rule/global", "found PUT /api/rule/global"},
      {"DELETE", "/api/rule/global", "found DELETE /api/rule/<rule_id> rule_id=global"},
      {"PUT", "/api/rule/17", "found PUT /api/rule/<rule_id> rule_id=17"},
      {"POST", "/api/rule/global", "405 GET PUT DELETE HEAD"},
      {"GET", "/api/rule/global", "found GET /<path:filename> filename=api/rule/global"},
      // Literal routes; a POST-only path is served to GET by the root static route.
      {"POST", "/api/login", "found POST /api/login"},
      {"GET", "/api/login", "found GET /<path:filename> filename=api/login"},
      {"HEAD", "/api/login", "found GET /<path:filename> filename=api/login"},
      {"PUT", "/api/login", "405 GET POST HEAD"},
      {"GET", "/api/server/status", "found GET /api/server/status"},
      {"PUT", "/api/server/status", "found PUT /api/server/status"},
      {"PUT", "/api/server", "found PUT /api/server"},
      {"PUT", "/api/server/authcode", "found PUT /api/server/authcode"},
      // One-segment parameters: non-empty, no slash.
      {"DELETE", "/api/dev/7", "found DELETE /api/dev/<device_id> device_id=7"},
      {"PUT", "/api/dev/a b/status", "found PUT /api/dev/<device_id>/status device_id=a b"},
      {"PUT", "/api/dev//status", "405 GET HEAD"},
      {"DELETE", "/api/dev/", "405 GET HEAD"},
      {"DELETE", "/api/dev/1/2", "405 GET HEAD"},
      {"PUT", "/api/center/x", "found PUT /api/center/<center_id> center_id=x"},
      {"POST", "/api/center/connect/9", "found POST /api/center/connect/<center_id> center_id=9"},
      {"DELETE", "/api/center/connect", "found DELETE /api/center/<center_id> center_id=connect"},
      {"POST", "/api/center/connect", "405 GET PUT DELETE HEAD"},
      // The web client routes, the redirect to the slash form, and the root static route.
      {"GET", "/", "found GET /"},
      {"HEAD", "/", "found GET /"},
      {"POST", "/", "405 GET HEAD"},
      {"GET", "/web/", "found GET /web/"},
      {"GET", "/web", "redirect /web/"},
      {"HEAD", "/web", "redirect /web/"},
      {"POST", "/web", "405 GET HEAD"},
      {"GET", "/web/a/b.js", "found GET /web/<path:path> path=a/b.js"},
      {"GET", "/web/a/", "found GET /web/<path:path> path=a/"},
      {"GET", "/web/../x", "found GET /web/<path:path> path=../x"},
      {"GET", "/web//etc/passwd", "found GET /web/<path:path> path=/etc/passwd"},
      {"GET", "/__health", "found GET /__health"},
      {"GET", "/__health/", "found GET /<path:filename> filename=__health/"},
      {"GET", "/index.html", "found GET /<path:filename> filename=index.html"},
      {"GET", "/assets/app.js", "found GET /<path:filename> filename=assets/app.js"},
      {"GET", "/api/dev/", "found GET /<path:filename> filename=api/dev/"},
      {"GET", "/api/dev", "found GET /api/dev"},
      {"PATCH", "/api/dev", "405 GET POST HEAD"},
      {"OPTIONS", "/anything", "405 GET HEAD"},
      {"GET", "", "404"},
      {"GET", "nothing", "404"},
  };
  // Each mismatch prints the method and path of the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome, describe(router.match(c.method, c.path))) << c.method << " " << c.path;
  }
}

// Without the catch-all, a path that no route matches is 404, not 405. "/a/" and "/a" fail the
// non-empty one-segment parameter, so they are 404 too. "/web" still redirects because "/web/" is
// registered.
TEST(RouterTest, WithoutRootStaticRouteUnknownPathsAre404) {
  Router router;
  router.get("/web/", nullptr);
  router.get("/a/<x>", nullptr);
  router.put("/a/<x>", nullptr);
  struct Case {
    const char* method;
    const char* path;
    const char* outcome;
  };
  const Case cases[] = {
      {"GET", "/nothing", "404"},
      {"GET", "/web", "redirect /web/"},
      {"GET", "/a/1", "found GET /a/<x> x=1"},
      {"DELETE", "/a/1", "405 GET PUT HEAD"},
      {"GET", "/a/", "404"},
      {"GET", "/a", "404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome, describe(router.match(c.method, c.path))) << c.method << " " << c.path;
  }
}

// Each pattern must fail: empty, no leading slash, a path parameter that is not last, an empty
// name, an unclosed bracket, and "path:" with no name.
TEST(RouterTest, RejectsMalformedPatterns) {
  for (const char* pattern : {"", "api", "/a/<path:x>/b", "/a/<>", "/a/<x", "/a/<path:>"}) {
    Router router;
    EXPECT_THROW(router.get(pattern, nullptr), std::invalid_argument) << pattern;
  }
}

}  // namespace
}  // namespace zrs::http
