// Strict JSON reading of a program's output together with the writer: whatever parse_json_strict
// accepts, write_json writes as pure ASCII ending in one newline, and that text reads back to the
// same value and writes again to the same bytes. Whatever it accepts the plain nlohmann reader
// accepts too (strict reading only ever refuses more). A string of arbitrary bytes written by
// append_json_string reads back as those bytes with the invalid UTF-8 left out.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "utils/json_writer.h"
#include "utils/utf8.h"

namespace {

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t code_point = 0;
    const int n = zrs::utf8::read_sequence(p + i, bytes.size() - i, code_point);
    if (n > 0) out.append(bytes.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zrs::fuzz::as_text(data, size);

  std::string literal;
  zrs::append_json_string(literal, text);
  const auto as_string = nlohmann::json::parse(literal, nullptr, false);
  FUZZ_CHECK(as_string.is_string(), "append_json_string writes a JSON string");
  FUZZ_CHECK(as_string.get<std::string>() == drop_invalid_utf8(text),
             "the string reads back with only the invalid bytes left out");

  const auto value = zrs::parse_json_strict(text);
  if (!value) return 0;
  FUZZ_CHECK(nlohmann::json::accept(text),
             "the strict reader accepts nothing the plain one refuses");

  const std::string written = zrs::write_json(*value);
  FUZZ_CHECK(!written.empty() && written.back() == '\n', "one final newline");
  FUZZ_CHECK(written.find('\n') == written.size() - 1, "compact: no other line break");
  for (const char c : written) {
    FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "the written text is ASCII");
  }
  const auto again = zrs::parse_json_strict(written);
  FUZZ_CHECK(again.has_value(), "what write_json writes reads back");
  FUZZ_CHECK(*again == *value, "and reads back to the same value");
  FUZZ_CHECK(zrs::write_json(*again) == written, "and writes again to the same bytes");
  return 0;
}
