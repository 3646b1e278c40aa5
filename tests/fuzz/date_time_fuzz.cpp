// parse_date_time: every text it reads is exactly "YYYY-MM-DD HH:MM:SS" and names that date-time:
// the C library, converting the number back (gmtime_r, proleptic Gregorian), writes the same text.
// A text of the right shape that it refuses is not a real date-time: its year is 0, or the C
// library normalises its fields into another date-time.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "utils/match.h"

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool has_shape(std::string_view text) {
  if (text.size() != 19) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i == 4 || i == 7     ? c == '-'
                    : i == 10            ? c == ' '
                    : i == 13 || i == 16 ? c == ':'
                                         : is_digit(c);
    if (!ok) return false;
  }
  return true;
}

int number(std::string_view text, std::size_t at, std::size_t length) {
  int value = 0;
  for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

std::string format_utc(std::int64_t key) {
  const time_t seconds = static_cast<time_t>(key);
  tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return "";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zrs::fuzz::as_text(data, size);
  const auto key = zrs::parse_date_time(text);
  if (key) {
    FUZZ_CHECK(has_shape(text), "only the exact form reads");
    FUZZ_CHECK(format_utc(*key) == text, "the number names the same date-time");
    return 0;
  }
  if (!has_shape(text)) return 0;
  tm parts{};
  parts.tm_year = number(text, 0, 4) - 1900;
  parts.tm_mon = number(text, 5, 2) - 1;
  parts.tm_mday = number(text, 8, 2);
  parts.tm_hour = number(text, 11, 2);
  parts.tm_min = number(text, 14, 2);
  parts.tm_sec = number(text, 17, 2);
  const std::int64_t normalised = timegm(&parts);
  FUZZ_CHECK(number(text, 0, 4) == 0 || format_utc(normalised) != text,
             "a real date-time in the exact form reads");
  return 0;
}
