// Query strings and the "Authorization" header on arbitrary bytes. The input is a request target
// ("/path?query"), a line feed, and the header's value.
//
// Query: parsed as the transport parses it; query_param gives the first value of a repeated
// parameter (empty when absent), and the filters read their values without failing.
// Authorization: token_required lets the handler run only for a token whose signature really is
// the HMAC-SHA256 of its first two parts under the key, whose header names HS256, whose `exp` is
// still ahead, whose `iat` and `nbf` (if any) are not, and whose `username` is the non-empty name
// the handler gets; otherwise it answers 401 with one of its two messages ("Token is missing"
// exactly when the value is empty).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "utils/log_reader.h"
#include "utils/match.h"
#include "utils/token.h"

namespace {

// The key the seed tokens of corpus/request were signed with.
constexpr std::string_view kKey = "zrs-fuzz-token-key";

constexpr const char* kQueryNames[] = {
    "DeviceName", "LastOnlineIp", "DeviceState", "StartTime", "EndTime", "SrcIp",
    "DesIp",      "Protocol",     "Action",      "SrcPort",   "DesPort", "CenterName",
    "Addr",       "Domain",       "ConnState",   "protocol",  "port",    "whiteDev",
    "blackDev",   "whiteIp",      "blackIp",     "",
};

std::optional<std::string> unbase64url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  const std::size_t pad = (4 - standard.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  standard.append(pad, '=');
  std::string out(standard.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string without_bearer(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value.substr(i, 7) == "Bearer ") {
      i += 7;
    } else {
      out += value[i++];
    }
  }
  return out;
}

// The independent reading of an accepted token.
void check_accepted(const std::string& token, const std::string& username) {
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  FUZZ_CHECK(first != std::string::npos && second != std::string::npos &&
                 token.find('.', second + 1) == std::string::npos,
             "an accepted token has three parts");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(token.data()), second, mac, &mac_size);
  const auto signature = unbase64url(std::string_view(token).substr(second + 1));
  FUZZ_CHECK(signature && *signature == std::string(reinterpret_cast<char*>(mac), mac_size),
             "an accepted token carries the HMAC of its first two parts");
  const auto header = unbase64url(std::string_view(token).substr(0, first));
  FUZZ_CHECK(header.has_value(), "an accepted header decodes");
  const auto header_json = nlohmann::json::parse(*header, nullptr, false);
  FUZZ_CHECK(header_json.is_object() && header_json.value("alg", "") == "HS256",
             "an accepted token names HS256");
  const auto payload = unbase64url(std::string_view(token).substr(first + 1, second - first - 1));
  FUZZ_CHECK(payload.has_value(), "an accepted payload decodes");
  const auto claims = nlohmann::json::parse(*payload, nullptr, false);
  FUZZ_CHECK(claims.is_object() && claims.contains("exp") && claims["exp"].is_number_integer(),
             "an accepted token has an integer exp");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  FUZZ_CHECK(claims["exp"].is_number_unsigned() || claims["exp"].get<std::int64_t>() > now,
             "an accepted token has not expired");
  for (const char* name : {"iat", "nbf"}) {
    if (!claims.contains(name)) continue;
    FUZZ_CHECK(claims[name].is_number_integer() &&
                   (claims[name].is_number_unsigned()
                        ? claims[name].get<std::uint64_t>() <= static_cast<std::uint64_t>(now)
                        : claims[name].get<std::int64_t>() <= now),
               "an accepted token was issued and is valid no later than now (iat, nbf)");
  }
  FUZZ_CHECK(claims.value("username", nlohmann::json()) == username && !username.empty(),
             "the handler gets the token's non-empty user name");
}

void check_query(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return;
  httplib::Request req;
  httplib::detail::parse_query_text(std::string(target.substr(q + 1)), req.params);
  for (const char* name : kQueryNames) {
    const std::string value = zrs::query_param(req, name);
    const auto range = req.params.equal_range(name);
    FUZZ_CHECK(value == (range.first == range.second ? "" : range.first->second),
               "query_param gives the first value, or empty text");
    (void)zrs::parse_date_time(value);
    (void)zrs::parse_whole_number(value);
    FUZZ_CHECK(zrs::to_lower(value).size() == value.size(), "to_lower keeps the length");
    (void)zrs::match_array_field(nlohmann::json::array({value, 7, 1.5, nullptr}), value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zrs::set_token_key(std::string(kKey));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zrs::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  const std::string_view raw_value =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  // The transport hands header values over as C strings: a NUL ends the value.
  const std::string_view value = raw_value.substr(0, raw_value.find('\0'));
  check_query(target);

  (void)zrs::verify_token(raw_value);

  std::optional<std::string> seen;
  const auto guarded =
      zrs::token_required([&seen](const httplib::Request&, httplib::Response& res,
                                  const std::string& username, const zrs::http::Params&) {
        seen = username;
        res.status = 200;
      });
  httplib::Request req;
  if (newline != std::string_view::npos) {
    req.headers.emplace("Authorization", std::string(raw_value));
  }
  httplib::Response res;
  guarded(req, res, {});
  if (seen) {
    FUZZ_CHECK(res.status == 200, "the handler answered");
    check_accepted(without_bearer(value), *seen);
    return 0;
  }
  FUZZ_CHECK(res.status == 401, "refused with 401");
  const std::string expected = value.empty()
                                   ? "{\"code\":401,\"message\":\"Token is missing\"}\n"
                                   : "{\"code\":401,\"message\":\"Token is invalid or expired\"}\n";
  FUZZ_CHECK(res.body == expected, "with the check's own message");
  return 0;
}
