// Reading the option values of zr-cmd: numbers, IPv4 addresses and the multi-value lists.
//
// A list value is one argument word in either of two forms:
//   comma-separated   80,443        1,2 / all        10.0.0.1-10.0.0.9,192.168.1.1-192.168.1.5
//   JSON array text   [80,443]      [1,"2"] / ["all"] ["10.0.0.1-10.0.0.9"]
// Blanks around items are ignored. Each reader throws ValueError with a message for the user.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole decimal number without sign or blanks, within [lo, hi].
std::optional<std::int64_t> parse_int(std::string_view text, std::int64_t lo, std::int64_t hi);

// Dotted quad a.b.c.d, each part 0-255 in decimal without leading zeros (except "0").
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t addr);

// The items of a list value as texts (numbers of a JSON array in decimal). Throws ValueError
// for an empty list, an empty item or JSON that is not an array of texts and integers.
std::vector<std::string> split_list(std::string_view value, std::string_view option);

// Ports 1-65535, duplicates dropped, order kept.
nlohmann::json parse_port_list(std::string_view value, std::string_view option);

// Device ids (integers) or ["all"]; `exists` tells whether an id names a device.
template <typename Exists>
nlohmann::json parse_device_list(std::string_view value, std::string_view option, Exists exists);

// Address ranges "a.b.c.d-e.f.g.h" with first <= last; a single address becomes "a-a".
nlohmann::json parse_range_list(std::string_view value, std::string_view option);

// First and last address of a stored range text; nullopt when it does not read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_range(std::string_view text);

// A host name (letters, digits, '-', '.') or an IPv4 address, at most 253 characters.
bool is_host_name(std::string_view text);

// ---- template definition ----

template <typename Exists>
nlohmann::json parse_device_list(std::string_view value, std::string_view option, Exists exists) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& item : split_list(value, option)) {
    if (item == "all") return nlohmann::json::array({"all"});
    auto id = parse_int(item, 1, INT32_MAX);
    if (!id) throw ValueError(std::string(option) + " 的设备ID无效：" + item);
    if (!exists(*id)) throw ValueError(std::string(option) + " 中的设备不存在：" + item);
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

}  // namespace sim
