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
//
// Text is expected to be UTF-8; bytes that are not are left out (never an exception). Control
// characters are escaped (\b \f \n \r \t, others and DEL as \u00xx). A fractional number is
// written in the shortest form that reads back to the same double, with ".0" added when that form
// would read as a whole number; infinities and NaN (which no parse produces) are written as null.
std::string write_json(const nlohmann::json& value);

// The same without the final newline, appended to `out`; for answers written piece by piece.
void append_json(std::string& out, const nlohmann::json& value);

// `text` as a JSON string literal (quotes included, escaped as write_json does), appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// One JSON document with optional white space around it, or nothing: empty text, trailing text and
// a leading byte-order mark are refused. A member named twice keeps its last value.
//
// Whole numbers keep their exact value: those that fit 64 bits are integers as usual; a longer
// one is kept as its literal digits in a "big integer" value (see below) and written back digit
// for digit. A fractional number beyond the range of a double is refused, as is nesting deeper
// than kMaxJsonDepth (kept off the stack of the recursive walks over the document).
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

inline constexpr std::size_t kMaxJsonDepth = 512;

// A whole number too long for 64 bits, as parse_json_strict keeps it: a binary value with subtype
// kBigIntegerSubtype holding the literal's ASCII digits (with "-" for a negative one).
// write_json, to_word and match_array_field treat it as the number it spells.
inline constexpr std::uint64_t kBigIntegerSubtype = 0x7a72;  // "zr"
nlohmann::json make_big_integer(std::string_view literal);
bool is_big_integer(const nlohmann::json& value);
std::string big_integer_text(const nlohmann::json& value);  // empty if not a big integer

}  // namespace zrs
