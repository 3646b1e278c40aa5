// Trace lines: the plain-text lines the service writes to standard output as it works.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zrs {

// What stands in a trace line instead of a registration code.
inline constexpr std::string_view kMask = "******";

// Writes `line` and a newline to standard output as one write and flushes it, so that lines of
// concurrent requests never interleave, whether standard output is a terminal, a pipe or a file.
void trace(std::string_view line);

// The same for a line given in pieces (written together, without joining them first): for lines
// that carry a program's whole output.
void trace_parts(std::initializer_list<std::string_view> pieces);

// A copy of `value` in which the value of every member named "AuthCode", at any depth, is kMask.
nlohmann::json mask_auth_codes(const nlohmann::json& value);

// Whether `value` has a member named "AuthCode" at any depth (mask_auth_codes would change it).
bool contains_auth_code(const nlohmann::json& value);

}  // namespace zrs
