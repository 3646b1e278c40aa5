// Trace lines: the plain-text lines the service writes to standard output as it works.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace zrs {

// What stands in a trace line instead of a registration code.
inline constexpr std::string_view kMask = "******";

// Writes `line` and a newline to standard output as one write and flushes it, so that lines of
// concurrent requests never interleave, whether standard output is a terminal, a pipe or a file.
void trace(std::string_view line);

// A copy of `value` in which the value of every member named "AuthCode", at any depth, is kMask.
nlohmann::json mask_auth_codes(const nlohmann::json& value);

}  // namespace zrs
