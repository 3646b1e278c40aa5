// Small helpers that the route groups share: path parameters, messages built from two parts, and
// the trace line of a request body.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "utils/json_writer.h"
#include "utils/trace.h"

namespace zrs {

// The path parameter `name`; empty when the route has none of that name.
inline const std::string& path_param(const http::Params& params, std::string_view name) {
  static const std::string kNone;
  auto it = params.find(name);
  return it == params.end() ? kNone : it->second;
}

// `a` directly followed by `b`: a fixed message and what it reports.
inline std::string concat(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  return text;
}

// The trace line of a request body: `label`, a space and the body written compact, with every
// registration code masked.
inline void trace_body(std::string_view label, const nlohmann::json& body) {
  std::string line(label);
  line += ' ';
  append_json(line, mask_auth_codes(body));
  trace(line);
}

}  // namespace zrs
