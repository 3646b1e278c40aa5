// The route table of the service: patterns in registration order, matched the way the web client
// and the health route expect.
//
// A pattern is a path whose segments are literal text, "<name>" (one non-empty segment without "/")
// or, as the last segment, "<path:name>" (a non-empty rest of the path, slashes included). Matching
// prefers, among the routes whose pattern fits the path, the most specific one: literal segments
// before parameters, one-segment parameters before a rest-of-path parameter, so that
// "/api/rule/global" wins over "/api/rule/<rule_id>" and "/<path:filename>" is the last resort.
// A path that some route fits but not for the request's method is 405; a path without its final
// slash whose slash form is a route is redirected (308) to it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace zrs::http {

// Path parameters by name, already percent-decoded as the transport gives the path.
using Params = std::map<std::string, std::string, std::less<>>;

using Handler =
    std::function<void(const httplib::Request&, httplib::Response&, const Params& params)>;

struct Segment {
  enum class Kind { literal, param, path } kind = Kind::literal;
  std::string text;  // the literal text, or the parameter's name
};

struct Route {
  std::string method;   // "GET", "POST", "PUT", "DELETE"
  std::string pattern;  // as registered, e.g. "/api/dev/<device_id>"
  std::vector<Segment> segments;
  bool trailing_slash = false;  // the pattern ends in "/"
  Handler handler;
};

struct Match {
  enum class Kind { found, not_found, method_not_allowed, redirect } kind = Kind::not_found;
  const Route* route = nullptr;      // set when found
  Params params;                     // set when found
  std::string location;              // set when redirect: the path to go to (query not included)
  std::vector<std::string> allowed;  // set when method_not_allowed: the methods the path answers
};

class Router {
 public:
  // Registers one route; a pattern answered by two methods is registered twice. Throws
  // std::invalid_argument for a pattern that does not start with "/", has an empty or unclosed
  // parameter, or a "<path:name>" that is not the last segment.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler) { add("POST", pattern, std::move(handler)); }
  void put(std::string_view pattern, Handler handler) { add("PUT", pattern, std::move(handler)); }
  void del(std::string_view pattern, Handler handler) {
    add("DELETE", pattern, std::move(handler));
  }

  // Finds the route for a request. HEAD is matched as GET. Among the routes that fit the path and
  // answer the method, the most specific wins (compared segment by segment: literal, then
  // "<name>", then "<path:name>"; registration order breaks ties). A path without its final slash
  // is redirected when its slash form is answered by a more specific route for the method
  // ("/web" -> "/web/", although "/<path:filename>" fits "/web").
  Match match(std::string_view method, std::string_view path) const;

  // The patterns of every route in registration order (one entry per registration).
  std::vector<std::string> patterns() const;

 private:
  std::vector<Route> routes_;
};

}  // namespace zrs::http
