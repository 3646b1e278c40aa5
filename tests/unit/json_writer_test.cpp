#include "utils/json_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zrs {
namespace {

using json = nlohmann::json;

// Reads `text` strictly and writes it back without the final newline; "<invalid>" when refused.
std::string round_trip(std::string_view text) {
  // Any refusal maps to the one marker text, so table rows compare strings only.
  auto parsed = parse_json_strict(text);
  if (!parsed) return "<invalid>";
  std::string out;
  append_json(out, *parsed);
  return out;
}

TEST(JsonWriterTest, WritesCompactSortedEscaped) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"booleans", json::array({true, false}), "[true,false]"},
      {"empty containers", json::array({json::object(), json::array()}), "[{},[]]"},
      {"sorted at every depth", json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":0,"B":1})"),
       R"({"B":1,"a":0,"b":{"a":[{"x":3,"y":2}],"z":1}})"},
      {"names sorted by code point", json::parse(R"({"é":1,"z":2,"中":3,"Z":4})"),
       R"({"Z":4,"z":2,"\u00e9":1,"\u4e2d":3})"},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other control characters", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'),
       R"("\u0001\u001f\u007f\u0000")"},
      {"slash unescaped", "a/b", R"("a/b")"},
      {"non-ASCII lower-case hex", "é中文", R"("\u00e9\u4e2d\u6587")"},
      {"beyond U+FFFF as surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"highest code point", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"invalid UTF-8 dropped",
       "a\xFF"
       "b\xC3"
       "c\xE4\xB8"
       "d\xED\xA0\x80"
       "e",
       R"("abcde")"},
      {"non-ASCII member name escaped", json{{"名", "值"}}, R"({"\u540d":"\u503c"})"},
      {"integers", json::array({0, -1, 42, INT64_MIN, UINT64_MAX}),
       "[0,-1,42,-9223372036854775808,18446744073709551615]"},
      {"fractions shortest", json::array({0.1, -2.5, 1e-7, 1e300, 2.0, 100.0}),
       "[0.1,-2.5,1e-07,1e+300,2.0,100.0]"},
      {"non-finite as null", json::array({std::numeric_limits<double>::infinity()}), "[null]"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Both entry points are checked on each value: write_json must equal append_json plus a
    // newline.
    append_json(out, c.value);
    EXPECT_EQ(c.expected, out) << c.name;
    EXPECT_EQ(c.expected + "\n", write_json(c.value)) << c.name;
  }
}

TEST(JsonWriterTest, AppendsToWhatIsThere) {
  // append_json and append_json_string add to the end of the buffer without clearing what is
  // there.
  std::string out = "prefix:";
  append_json(out, json{{"a", 1}});
  append_json_string(out, "\xE2\x82\xAC");
  EXPECT_EQ(R"(prefix:{"a":1}"\u20ac")", out);
}

TEST(ParseJsonStrictTest, AcceptsOneDocumentOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // written back, or "<invalid>"
  };
  // Empty or white-space-only text is refused, while a value of any kind is a valid document. A
  // byte-order mark is refused even after white space, and so are comments, single quotes and
  // trailing commas. Integers beyond 64 bits round-trip exactly, "-0" reads as integer 0, and a
  // fraction that overflows a double is refused instead of becoming infinite. kMaxJsonDepth + 1
  // nested arrays are refused.
  const std::vector<Case> cases = {
      {"empty", "", "<invalid>"},
      {"white space only", " \n\t\r ", "<invalid>"},
      {"white space around", " \r\n\t{\"a\":1}\n\n ", R"({"a":1})"},
      {"scalar document", "\"text\"", R"("text")"},
      {"null document", "null", "null"},
      {"array document", "[1,2]", "[1,2]"},
      {"trailing text", "{\"a\":1} x", "<invalid>"},
      {"second document", "{}{}", "<invalid>"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", "<invalid>"},
      {"byte-order mark after white space", " \xEF\xBB\xBF{}", "<invalid>"},
      {"duplicate member keeps last", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"duplicate nested member", R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
      {"duplicate in inner object", R"([{"k":"first","k":"last"}])", R"([{"k":"last"}])"},
      {"comment refused", "{} // note", "<invalid>"},
      {"single quotes refused", "{'a':1}", "<invalid>"},
      {"trailing comma refused", "[1,]", "<invalid>"},
      {"escaped NUL kept", R"("a\u0000b")", R"("a\u0000b")"},
      {"escaped surrogate pair", R"("\uD83D\uDE00")", R"("\ud83d\ude00")"},
      {"big positive integer exact", "[123456789012345678901234567890]",
       "[123456789012345678901234567890]"},
      {"big negative integer exact", "-99999999999999999999", "-99999999999999999999"},
      {"largest 64-bit unsigned", "18446744073709551615", "18446744073709551615"},
      {"one past 64 bits", "18446744073709551616", "18446744073709551616"},
      {"smallest 64-bit signed", "-9223372036854775808", "-9223372036854775808"},
      {"negative zero integer", "-0", "0"},
      {"fraction shortest", "[0.30000000000000004,1.5e3,1E2]",
       "[0.30000000000000004,1500.0,100.0]"},
      {"fraction too large", "1e400", "<invalid>"},
      {"deep nesting refused",
       std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), "<invalid>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, round_trip(c.text)) << c.name;

  // Exactly kMaxJsonDepth nested arrays are still accepted, so the limit counts levels
  // inclusively.
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_EQ(deepest, round_trip(deepest)) << "nesting at the limit";
}

TEST(ParseJsonStrictTest, BigIntegersAreMarked) {
  // The big integer stays reachable as an ordinary member; the small one is a plain number that
  // get<int> converts.
  auto parsed = parse_json_strict(R"({"big":123456789012345678901234567890,"small":7})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(is_big_integer((*parsed)["big"]));
  EXPECT_EQ("123456789012345678901234567890", big_integer_text((*parsed)["big"]));
  EXPECT_FALSE(is_big_integer((*parsed)["small"]));
  // big_integer_text gives empty text for a value that is not marked.
  EXPECT_EQ("", big_integer_text((*parsed)["small"]));
  EXPECT_EQ(7, (*parsed)["small"].get<int>());
}

}  // namespace
}  // namespace zrs
