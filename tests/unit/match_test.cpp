/*
 * Table-driven unit tests for the matching and value helpers. Each test builds a vector of cases,
 * runs the helper on every row and tags a failure with the row's name or text, so one bad row is
 * easy to find. The tests cover keyword search inside JSON arrays, strict date-time parsing to
 * epoch seconds, emptiness and word rendering of JSON values, query parameter lookup and ASCII
 * lowercasing. The tests share no state and can run in any order.
 */
#include "utils/match.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace zrs {
namespace {

using json = nlohmann::json;

// The expected results describe a case-sensitive substring search over each element. A number
// matches by its decimal digits, so 180 contains 80 and both 10 and 21 contain 1. Non-arrays, null
// elements and nested arrays never match.
TEST(MatchArrayFieldTest, Table) {
  struct Case {
    const char* name;
    // Kept as text and parsed per row, so rows can hold values that a C++ json literal cannot
    // write, such as the 30-digit integer.
    std::string array;  // JSON text
    const char* keyword;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"port substring", "[8080]", "80", true},
      {"port substring at the end", "[180]", "80", true},
      {"port no match", "[443, 22]", "80", false},
      {"device id 1 in 10 and 21", "[10, 21]", "1", true},
      {"exact text", R"(["192.168.1.0/24"])", "192.168.1.0/24", true},
      {"text substring", R"(["10.0.0.1-10.0.0.9"])", "0.0.9", true},
      {"case-sensitive", R"(["ALL"])", "all", false},
      {"part of all", R"(["all"])", "al", true},
      {"all not matched by other words", R"(["all"])", "1", false},
      {"second element", R"(["x", "abc"])", "bc", true},
      {"empty array", "[]", "80", false},
      {"null", "null", "80", false},
      {"not an array", "\"8080\"", "80", false},
      {"object", R"({"a":"80"})", "80", false},
      {"negative integer", "[-5]", "-5", true},
      {"big integer", "[123456789012345678901234567890]", "8901234", true},
      {"null element skipped", R"([null, "80"])", "80", true},
      {"nested array not text", R"([["80"]])", "80", false},
  };
  for (const auto& c : cases) {
    // ASSERT_TRUE ends the test on a row whose text fails to parse, so the dereference below is
    // reached only with a value.
    const auto array = parse_json_strict(c.array);
    ASSERT_TRUE(array) << c.name;
    EXPECT_EQ(c.expected, match_array_field(*array, c.keyword)) << c.name;
  }
}

// Results are seconds from 1970-01-01 00:00:00 with no zone offset. For example, "1970-01-02
// 00:00:01" is one day of 86400 seconds plus one, giving 86401. Only the exact form with a
// four-digit year from 0001, two-digit fields and one space is accepted. Impossible dates,
// out-of-range fields and any extra character give nullopt.
TEST(ParseDateTimeTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"1970-01-01 00:00:00", 0},
      {"1970-01-02 00:00:01", 86401},
      {"2024-02-29 23:59:59", 1709251199},
      {"2000-02-29 12:00:00", 951825600},
      {"2023-12-31 23:59:59", 1704067199},
      {"0001-01-01 00:00:00", -62135596800},
      {"9999-12-31 23:59:59", 253402300799},
      {"1969-12-31 23:59:59", -1},
      {"2023-02-29 00:00:00", std::nullopt},  // not a leap year
      {"1900-02-29 00:00:00", std::nullopt},  // century, not a leap year
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-00-10 00:00:00", std::nullopt},
      {"2024-04-31 00:00:00", std::nullopt},
      {"2024-01-00 00:00:00", std::nullopt},
      {"2024-01-01 24:00:00", std::nullopt},
      {"2024-01-01 23:60:00", std::nullopt},
      {"2024-01-01 23:59:60", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
      {"2024-1-01 00:00:00", std::nullopt},  // one-digit month
      {"2024-01-1 00:00:00", std::nullopt},  // one-digit day
      {"2024-01-01 0:00:00", std::nullopt},  // one-digit hour
      {"2024-01-01 00:0:00", std::nullopt},
      {"2024-01-01 00:00:0", std::nullopt},
      {"2024-01-01 00:00:00 ", std::nullopt},  // trailing space
      {" 2024-01-01 00:00:00", std::nullopt},
      {"2024-01-01", std::nullopt},  // date alone
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024/01/01 00:00:00", std::nullopt},
      {"+024-01-01 00:00:00", std::nullopt},
      {"2024-01-01 00:00:0x", std::nullopt},
      {"", std::nullopt},
      {"12024-01-01 00:00:00", std::nullopt},
  };
  // The text is quoted in the message so that leading or trailing spaces in a failing row are
  // visible.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, parse_date_time(c.text)) << "'" << c.text << "'";
}

// Null, "", false, 0, 0.0, [] and {} all count as empty. to_word returns a string's own text
// without quotes and renders every other value as compact JSON, with object keys sorted and
// non-ASCII characters escaped.
TEST(ValueHelpersTest, EmptyValuesAndWords) {
  struct Case {
    const char* name;
    json value;
    bool empty;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, true, ""},
      {"empty text", "", true, ""},
      {"text", "a b \"c\"", false, "a b \"c\""},
      {"text del", "del", false, "del"},
      {"false", false, true, "false"},
      {"true", true, false, "true"},
      {"zero", 0, true, "0"},
      {"zero fraction", 0.0, true, "0.0"},
      {"number", 8080, false, "8080"},
      {"negative", -3, false, "-3"},
      {"fraction", 1.5, false, "1.5"},
      {"empty array", json::array(), true, "[]"},
      {"empty object", json::object(), true, "{}"},
      {"array", json::array({1, "a"}), false, "[1,\"a\"]"},
      {"object sorted", json{{"b", 1}, {"a", "中"}}, false, R"({"a":"\u4e2d","b":1})"},
      {"big integer", make_big_integer("123456789012345678901"), false, "123456789012345678901"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.empty, is_empty_value(c.value)) << c.name;
    EXPECT_EQ(c.word, to_word(c.value)) << c.name;
  }
}

// params allows repeated keys, and the first value inserted is the one returned. An empty value
// and a missing key both read as "", so callers cannot tell them apart through this helper.
TEST(QueryParamTest, FirstValueAndAbsent) {
  httplib::Request req;
  req.params.emplace("DeviceName", "first");
  req.params.emplace("DeviceName", "second");
  req.params.emplace("Empty", "");
  EXPECT_EQ("first", query_param(req, "DeviceName")) << "repeated";
  EXPECT_EQ("", query_param(req, "Empty")) << "empty";
  EXPECT_EQ("", query_param(req, "Missing")) << "absent";
}

// Only ASCII letters are lowered, so non-ASCII text and raw multi-byte sequences come back byte
// for byte.
TEST(ToLowerTest, AsciiOnly) {
  EXPECT_EQ("tcp accept é", to_lower("TCP Accept é"));
  EXPECT_EQ("\xC3\x89", to_lower("\xC3\x89")) << "non-ASCII bytes untouched";
}

}  // namespace
}  // namespace zrs
