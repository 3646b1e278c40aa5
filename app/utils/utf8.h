// Reading UTF-8 one sequence at a time, as the runner's decoding and the JSON writer need it.
#pragma once

#include <cstddef>

namespace zrs::utf8 {

// The sequence at the start of p[0..n) (n > 0). A valid sequence gives its length (1 to 4) and
// sets `code_point`. An invalid one gives minus the length of its maximal ill-formed prefix (at
// least one byte): the bytes to drop before reading on, so that dropping matches the usual
// "ignore errors" decoding. Overlong forms, surrogates and values past U+10FFFF are invalid.
inline int read_sequence(const unsigned char* p, std::size_t n, char32_t& code_point) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -i;
    const unsigned char byte = p[i];
    if (byte < low || byte > high) return -i;
    low = 0x80;
    high = 0xbf;
    code_point = (code_point << 6) | (byte & 0x3f);
  }
  return length;
}

}  // namespace zrs::utf8
