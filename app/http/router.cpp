/*
 * Turns each registered pattern into segments once, then answers a request by scoring every route
 * that fits the path. A fitting route yields one rank per segment, and the vectors compare
 * lexicographically: the first segment where two routes differ decides, and literal beats
 * parameter beats rest-of-path. match runs this search on the path and on its slash form, and
 * redirects when the slash form scores better. If nothing fits for the method, it collects the
 * methods of the routes that fit at all, for a 405.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zrs::http {
namespace {

// How specific a matched segment is; lower wins.
enum Rank : int { kLiteral = 0, kParam = 1, kPath = 2 };

// Splitting starts after the leading "/", so "/" gives one empty literal and "/web/" gives ["web",
// ""]. The empty last literal is what makes a trailing-slash pattern fit only a path that ends in
// "/".
std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> segments;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = pattern.find('/', pos);
    const std::string_view piece =
        pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    Segment segment;
    if (!piece.empty() && piece.front() == '<') {
      // A size of at least 3 rejects "<>". "<path:>" passes this check, but its name is empty
      // after the prefix is removed, so the check below throws.
      if (piece.size() < 3 || piece.back() != '>') {
        throw std::invalid_argument("bad parameter in route pattern: " + std::string(pattern));
      }
      std::string_view name = piece.substr(1, piece.size() - 2);
      segment.kind = Segment::Kind::param;
      if (name.starts_with("path:")) {
        name.remove_prefix(5);
        segment.kind = Segment::Kind::path;
        if (end != std::string_view::npos) {
          throw std::invalid_argument("<path:...> must be the last segment: " +
                                      std::string(pattern));
        }
      }
      if (name.empty()) {
        throw std::invalid_argument("empty parameter name in route pattern: " +
                                    std::string(pattern));
      }
      segment.text = std::string(name);
    } else {
      segment.text = std::string(piece);
    }
    segments.push_back(std::move(segment));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return segments;
}

// Whether `route` fits `path`; on success fills the parameters and the rank of each segment.
bool fits(const Route& route, std::string_view path, Params* params, std::vector<int>* ranks) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& segment = route.segments[i];
    if (segment.kind == Segment::Kind::path) {
      const std::string_view rest = path.substr(pos);
      // The rest must hold at least one character, so "/" does not fit "/<path:filename>".
      if (rest.empty()) return false;
      if (params) params->emplace(segment.text, std::string(rest));
      if (ranks) ranks->push_back(kPath);
      return true;
    }
    const std::size_t end = path.find('/', pos);
    const bool last = i + 1 == route.segments.size();
    // The path must end exactly at the pattern's last segment. For example, "/api/dev/<device_id>"
    // against "/api/dev/7/x" reaches the last segment with a "/" still ahead, so it fails. Against
    // "/api/dev", it runs out early and fails too.
    if (last != (end == std::string_view::npos)) return false;
    const std::string_view piece =
        path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (segment.kind == Segment::Kind::literal) {
      if (piece != segment.text) return false;
      if (ranks) ranks->push_back(kLiteral);
    } else {
      if (piece.empty()) return false;
      if (params) params->emplace(segment.text, std::string(piece));
      if (ranks) ranks->push_back(kParam);
    }
    if (!last) pos = end + 1;
  }
  return true;
}

struct Best {
  const Route* route = nullptr;
  std::vector<int> ranks;
  Params params;
};

// The most specific route that fits `path` and answers `method`.
Best find_best(const std::vector<Route>& routes, std::string_view method, std::string_view path) {
  Best best;
  for (const Route& route : routes) {
    if (route.method != method) continue;
    Params params;
    std::vector<int> ranks;
    if (!fits(route, path, &params, &ranks)) continue;
    // Strict less-than keeps the earlier registration on a tie. For example, "/api/rule/global"
    // ranks {0,0,0} and beats "/api/rule/<rule_id>" at {0,0,1}.
    if (best.route == nullptr || ranks < best.ranks) {
      best = Best{&route, std::move(ranks), std::move(params)};
    }
  }
  return best;
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  route.segments = parse_pattern(pattern);
  route.trailing_slash = pattern.size() > 1 && pattern.back() == '/';
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

Match Router::match(std::string_view method, std::string_view path) const {
  if (path.empty() || path.front() != '/') return Match{};
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  Best best = find_best(routes_, wanted, path);

  if (path.back() != '/') {
    std::string slashed(path);
    slashed += '/';
    const Best with_slash = find_best(routes_, wanted, slashed);
    // For example, with "/web" the best plain match is "/<path:filename>" at {2}. The slash form
    // fits "/web/" at {0,0}, which is lower, so the answer is a redirect to "/web/".
    if (with_slash.route != nullptr && (best.route == nullptr || with_slash.ranks < best.ranks)) {
      Match m;
      m.kind = Match::Kind::redirect;
      m.location = std::move(slashed);
      return m;
    }
  }

  Match m;
  if (best.route != nullptr) {
    m.kind = Match::Kind::found;
    m.route = best.route;
    m.params = std::move(best.params);
    return m;
  }
  // fits ignores the method here, and no route for the wanted method fitted. Any route found
  // therefore answers other methods, each listed once.
  for (const Route& route : routes_) {
    if (!fits(route, path, nullptr, nullptr)) continue;
    if (std::find(m.allowed.begin(), m.allowed.end(), route.method) == m.allowed.end()) {
      m.allowed.push_back(route.method);
    }
  }
  if (!m.allowed.empty()) {
    m.kind = Match::Kind::method_not_allowed;
    // HEAD is answered wherever GET is, so it joins the Allow list.
    if (std::find(m.allowed.begin(), m.allowed.end(), "GET") != m.allowed.end()) {
      m.allowed.push_back("HEAD");
    }
  }
  return m;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& route : routes_) out.push_back(route.pattern);
  return out;
}

}  // namespace zrs::http
