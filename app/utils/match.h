// What the route groups share for reading requests and filtering the tool's lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zrs {

// The message of a date-time that does not read.
inline constexpr std::string_view kTimeFormatError =
    "时间格式错误（正确格式：YYYY-MM-DD HH:MM:SS）";

// True when some element of `array`, as text (an integer as its decimal digits, a text as itself),
// contains `keyword`, case-sensitively. False for null, an empty array or anything not an array.
bool match_array_field(const nlohmann::json& array, std::string_view keyword);

// Reads exactly "YYYY-MM-DD HH:MM:SS" (a valid calendar date and 24-hour time, nothing before or
// after) into a number that orders date-times to the second. No time zone is involved.
// The number is whole days since 1970-01-01 times 86400 plus the seconds of the day. The year is
// 0001 to 9999; every other field has exactly two digits (a one-digit month, day, hour, minute or
// second does not read); February 29 only in leap years; seconds 00 to 59.
std::optional<std::int64_t> parse_date_time(std::string_view text);

// The first value of query parameter `name`; empty when absent.
std::string query_param(const httplib::Request& req, const char* name);

// ASCII lower case, as used by the case-insensitive filters.
std::string to_lower(std::string_view text);

// Absent (null), "", false, the number 0 (or 0.0), [] and {} count as empty.
bool is_empty_value(const nlohmann::json& value);

// A request value as one argument word: text unchanged, a number in decimal, true/false,
// an array or object as its compact JSON text (as write_json writes it), null as empty text.
// A fractional number is written as write_json writes it (1.5, 2.0).
std::string to_word(const nlohmann::json& value);

}  // namespace zrs
