/*
 * Shared helpers for the route groups' request handling: a strict date-time reader, a substring
 * test over JSON arrays, an emptiness test and a text form for JSON values. parse_date_time checks
 * the shape first, then the digits, then the ranges, and only then converts through
 * days_from_civil, so the arithmetic never sees an invalid date. element_text and to_word both
 * check for a big integer before falling back to append_json, so such values take
 * big_integer_text.
 */
#include "utils/match.h"

#include <charconv>

#include "utils/json_writer.h"

namespace zrs {
namespace {

// Two ASCII digits at text[at], or -1.
int two_digits(std::string_view text, std::size_t at) {
  // Reads text[at + 1] unchecked, so the caller must ensure at + 1 < text.size();
  // parse_date_time's fixed length of 19 covers every offset it uses.
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs month in 1 to 12; parse_date_time's short-circuit tests month before calling this.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February's leap day falls at the end of the year; January and
  // February belong to the previous year. Tracing 1970-01-01: y = 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years; y reaches 0 here for dates in January or February of
  // year 1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The text form of an array element for the substring match; nothing for kinds without one.
std::optional<std::string> element_text(const nlohmann::json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_number_integer()) return std::to_string(element.get<std::int64_t>());
  if (element.is_number_unsigned()) return std::to_string(element.get<std::uint64_t>());
  if (is_big_integer(element)) return big_integer_text(element);
  // A float or boolean takes the same text as to_word gives it.
  if (element.is_number_float() || element.is_boolean()) return to_word(element);
  return std::nullopt;
}

}  // namespace

bool match_array_field(const nlohmann::json& array, std::string_view keyword) {
  if (!array.is_array()) return false;
  for (const auto& element : array) {
    const auto text = element_text(element);
    // An empty keyword matches the first element that has a text form.
    if (text && text->find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::int64_t> parse_date_time(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS": every field with all its digits, nothing around it.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int century = two_digits(text, 0);
  const int year_in_century = two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  const int hour = two_digits(text, 11);
  const int minute = two_digits(text, 14);
  const int second = two_digits(text, 17);
  if (century < 0 || year_in_century < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 ||
      second < 0) {
    return std::nullopt;
  }
  const int year = century * 100 + year_in_century;
  // Short-circuit order matters: day is checked against days_in_month only after month is known to
  // be in range.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // Example: "1970-01-02 00:00:01" gives 1 * 86400 + 1 = 86401; dates before 1970 give negative
  // keys.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::string query_param(const httplib::Request& req, const char* name) {
  return req.get_param_value(name);  // the first value when the parameter is repeated
}

std::string to_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool is_empty_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return value.empty();
    case nlohmann::json::value_t::boolean:
      return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() == 0.0;
    case nlohmann::json::value_t::binary:
      return false;  // a big integer is never 0
  }
  // Reached only for a type outside the listed cases.
  return false;
}

std::string to_word(const nlohmann::json& value) {
  // Null is checked first, so it yields empty text rather than JSON null.
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (is_big_integer(value)) return big_integer_text(value);
  std::string word;
  append_json(word, value);  // numbers in decimal, true/false, arrays and objects compact
  return word;
}

}  // namespace zrs
