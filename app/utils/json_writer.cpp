/*
 * Writes nlohmann values by hand and reads text through nlohmann's SAX parser into a
 * StrictBuilder. append_value walks a value recursively, sending every string and member name
 * through append_json_string and every number through the to_chars helpers. StrictBuilder keeps a
 * stack of pointers to the open containers and a slot for the next object member. Whole numbers
 * too long for 64 bits come back as binary values made by make_big_integer, which append_value
 * writes back as their digits.
 */
#include "utils/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "utils/utf8.h"

namespace zrs {
namespace {

using json = nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xf],
                          kHex[(unit >> 8) & 0xf],
                          kHex[(unit >> 4) & 0xf],
                          kHex[unit & 0xf]};
  out.append(escape, sizeof escape);
}

// Printable ASCII other than '"' and '\\' is copied as it stands.
constexpr bool is_plain(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // 24 bytes hold the longest 64-bit form, 20 characters for both the lowest signed and the
  // highest unsigned value, so to_chars cannot run short.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  // to_chars with no format gives the shortest text that reads back to the same double: 2.0 gives
  // "2", which the next step turns into "2.0", while 1e20 gives "1e+20" and is kept as it is.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  // "2" would come back as a whole number; keep the value fractional as the tool wrote it.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::binary:
      // Only big integers are ever stored as binary; anything else has no JSON form.
      if (is_big_integer(value)) {
        // The binary bytes are the literal's ASCII digits, so they are copied without quotes or
        // escaping.
        const auto& bytes = value.get_binary();
        out.append(bytes.begin(), bytes.end());
      } else {
        out += "null";
      }
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // The object's std::map orders names by bytes, which for UTF-8 is code-point order.
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
  }
}

// Builds the document from the parser's events. Unlike nlohmann's own builder it keeps a whole
// number that does not fit 64 bits as its literal, and it bounds the nesting depth.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictBuilder(json& root) : root_(root) {}

  // Each callback returns true to let the parse go on; a false return makes sax_parse stop and
  // report failure.
  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  // nlohmann hands an integer literal that overflows 64 bits to number_float; a literal with no
  // '.', 'e' or 'E' is such an integer, e.g. 18446744073709551616, and is kept as its digits.
  bool number_float(number_float_t value, const string_t& literal) {
    if (literal.find_first_of(".eE") == string_t::npos) {
      return put(make_big_integer(literal)) != nullptr;  // an integer too long for 64 bits
    }
    return put(value) != nullptr;
  }
  bool string(string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(json::object()); }
  // slot_ points into the object's map, whose entries stay in place as later members are added, so
  // the next value callback can fill it.
  bool key(string_t& name) {
    // operator[] finds a name given before, so a repeated member keeps its last value.
    slot_ = &(*stack_.back())[name];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Places a value where the innermost open container expects it: as the root when none is open,
  // appended to an array, or into the member slot that the last key callback chose.
  json* put(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      // The returned pointer stays on the stack only while this element is the innermost open
      // container, and the parent array gains its next element only after this one closes, so no
      // growth of the array moves a stacked element.
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool open(json&& container) {
    // The check runs before placing, so 512 nested containers are accepted and the 513th makes the
    // parse fail.
    if (stack_.size() >= kMaxJsonDepth) return false;
    json* placed = put(std::move(container));
    stack_.push_back(placed);
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

}  // namespace

// Copies each run of plain bytes in one append, then handles the single byte or UTF-8 sequence
// that stopped the run.
void append_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && is_plain(p[run])) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_u_escape(out, c);
          break;
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const int length = utf8::read_sequence(p + i, n - i, code_point);
    if (length < 0) {
      i += static_cast<std::size_t>(-length);  // not UTF-8: left out
      continue;
    }
    if (code_point >= 0x10000) {
      const char32_t v = code_point - 0x10000;
      append_u_escape(out, 0xd800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
    } else {
      append_u_escape(out, static_cast<unsigned>(code_point));
    }
    i += static_cast<std::size_t>(length);
  }
  out += '"';
}

void append_json(std::string& out, const nlohmann::json& value) {
  append_value(out, value);
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  out += '\n';
  return out;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  // nlohmann's reader skips a byte-order mark of its own accord; a document must not start with
  // one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json root;
  StrictBuilder builder(root);
  try {
    // With strict=true any text after the document is a failure, and comments are not accepted.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

// The digits are stored as the binary value's bytes, tagged with kBigIntegerSubtype so they are
// not taken for other binary data.
nlohmann::json make_big_integer(std::string_view literal) {
  return json::binary(json::binary_t::container_type(literal.begin(), literal.end()),
                      kBigIntegerSubtype);
}

bool is_big_integer(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_text(const nlohmann::json& value) {
  if (!is_big_integer(value)) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zrs
