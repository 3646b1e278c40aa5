/*
 * Parses the option values of zr-cmd: integers, dotted IPv4 addresses, address ranges and list
 * words, raising ValueError with messages meant for the user. split_list turns one word in comma
 * or JSON-array form into trimmed item texts. parse_port_list and parse_range_list, and the
 * header's parse_device_list, turn those items into JSON arrays with duplicates dropped in
 * first-seen order. parse_ipv4 builds on parse_int, and parse_range builds on parse_ipv4.
 */
#include "values.h"

#include <charconv>
#include <string>

namespace sim {
namespace {

// Only spaces and tabs count as blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text, std::int64_t lo, std::int64_t hi) {
  // At most 18 digits keeps every accepted text below the int64 maximum, so from_chars cannot
  // overflow. Signs and blanks fail the digit check, while leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = text.find('.');
    // The first three parts end at the next dot and the fourth takes the rest. In "1.2.3.4.5" the
    // fourth piece is "4.5", which is not all digits, so the address fails.
    std::string_view piece = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    // Refuses "01" and "00" but keeps "0".
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    auto value = parse_int(piece, 0, 255);
    if (!value) return std::nullopt;
    addr = (addr << 8) | static_cast<std::uint32_t>(*value);
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return addr;
}

std::string format_ipv4(std::uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::vector<std::string> split_list(std::string_view value, std::string_view option) {
  std::vector<std::string> items;
  // The word is taken as a JSON array only when its first non-blank character is '['.
  std::string_view text = trim(value);
  if (!text.empty() && text.front() == '[') {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
      throw ValueError(std::string(option) + " 的值不是有效的列表：" + std::string(value));
    for (const auto& item : parsed) {
      if (item.is_string()) {
        // String items are trimmed, and integer items become decimal text, so [1,"2"] gives
        // "1","2".
        items.push_back(std::string(trim(item.get<std::string>())));
      } else if (item.is_number_integer()) {
        items.push_back(std::to_string(item.get<std::int64_t>()));
      } else {
        throw ValueError(std::string(option) + " 的列表项无效：" + item.dump());
      }
    }
  } else {
    std::size_t start = 0;
    for (;;) {
      auto comma = text.find(',', start);
      // When no comma is left, comma - start is huge and substr takes the rest of the word. For
      // example, " 80, 443 " gives "80","443".
      items.push_back(std::string(trim(text.substr(start, comma - start))));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // "[]" is the only way to reach an empty list here. "" and "80,,443" reach the empty-item check
  // instead.
  if (items.empty()) throw ValueError(std::string(option) + " 的值为空");
  for (const auto& item : items) {
    if (item.empty())
      throw ValueError(std::string(option) + " 的值含有空项：" + std::string(value));
  }
  return items;
}

nlohmann::json parse_port_list(std::string_view value, std::string_view option) {
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& item : split_list(value, option)) {
    auto port = parse_int(item, 1, 65535);
    if (!port) throw ValueError("无效的端口：" + item + "（范围 1-65535）");
    // Duplicates are compared as numbers after parsing, so "443,80,443" gives [443,80].
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  return ports;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_range(std::string_view text) {
  // Splits at the first '-'. Text without a dash is a single address.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto addr = parse_ipv4(text);
    if (!addr) return std::nullopt;
    return std::make_pair(*addr, *addr);
  }
  auto first = parse_ipv4(text.substr(0, dash));
  auto last = parse_ipv4(text.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return std::make_pair(*first, *last);
}

nlohmann::json parse_range_list(std::string_view value, std::string_view option) {
  nlohmann::json ranges = nlohmann::json::array();
  for (const auto& item : split_list(value, option)) {
    auto range = parse_range(item);
    if (!range) throw ValueError("无效的地址段：" + item + "（格式 a.b.c.d-e.f.g.h）");
    if (range->first > range->second)
      throw ValueError("无效的地址段：" + item + "（起始地址大于结束地址）");
    std::string text = format_ipv4(range->first) + "-" + format_ipv4(range->second);
    if (std::find(ranges.begin(), ranges.end(), text) == ranges.end()) ranges.push_back(text);
  }
  return ranges;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // A valid dotted quad is accepted before the character rules are applied.
  if (parse_ipv4(text)) return true;
  if (text.front() == '.' || text.back() == '.' || text.front() == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return text.find("..") == std::string_view::npos;
}

}  // namespace sim
