// The one way the service writes JSON, and the strict reading of JSON that a program printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zrs {

// `value` written compact, with the members of every object sorted by name in code-point order,
// every character outside ASCII as a lower-case \u escape (surrogate pairs beyond U+FFFF), and
// whole numbers exact, followed by one newline.
std::string write_json(const nlohmann::json& value);

// The same without the final newline, appended to `out`; for answers written piece by piece.
void append_json(std::string& out, const nlohmann::json& value);

// One JSON document with optional white space around it, or nothing: empty text, trailing text and
// a leading byte-order mark are refused. A member named twice keeps its last value.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace zrs
