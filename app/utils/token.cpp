// HS256 JSON Web Tokens in the compact form header.payload.signature, each part base64url without
// padding. Only what this service issues is accepted: the algorithm HS256 and nothing else, a
// signature checked in constant time, an integer `exp` still in the future.
#include "utils/token.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/envelope.h"
#include "utils/json_writer.h"

namespace zrs {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlgorithm = "HS256";
constexpr std::chrono::seconds kLifetime{3600};
constexpr std::size_t kSignatureBytes = 32;
// Far above any token this service issues; longer texts are refused before any decoding.
constexpr std::size_t kMaxTokenBytes = 8192;

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kTokenMissing = "Token is missing";
constexpr std::string_view kTokenInvalid = "Token is invalid or expired";

constexpr std::string_view kBase64url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Written once at start-up, before any request thread exists; read-only afterwards.
std::string& token_key() {
  static std::string key;
  return key;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64url[(acc >> bits) & 0x3f]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kBase64url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict decoding: the base64url alphabet only, no padding, and the unused low bits of the last
// character zero, so that every byte string has exactly one accepted text.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return std::nullopt;
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &size) == nullptr ||
      size != kSignatureBytes) {
    throw std::runtime_error("HMAC-SHA256 unavailable");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), size);
}

std::optional<Json> decode_json_part(std::string_view part) {
  const std::optional<std::string> bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  std::optional<Json> value = parse_json_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// `exp` must be a JSON integer (a fraction or a number written with an exponent is refused); the
// token is valid while the current second is before it.
bool before_expiry(const Json& exp, std::chrono::system_clock::time_point now) {
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (exp.is_number_unsigned()) {
    const auto value = exp.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
           now_seconds < static_cast<std::int64_t>(value);
  }
  if (exp.is_number_integer()) return now_seconds < exp.get<std::int64_t>();
  return false;
}

// `iat` and `nbf`, where present, must be JSON integers not after the current second: a token
// that claims to be issued, or to become valid, only later is not valid now. This service issues
// neither claim.
bool not_in_future(const Json& time, std::chrono::system_clock::time_point now) {
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (time.is_number_unsigned()) {
    return time.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::max<std::int64_t>(now_seconds, 0));
  }
  if (time.is_number_integer()) return time.get<std::int64_t>() <= now_seconds;
  return false;
}

std::string remove_every(std::string_view text, std::string_view word) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, from)) {
    out.append(text.substr(from, at - from));
    from = at + word.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

void set_token_key(std::string key) {
  token_key() = std::move(key);
}

std::string generate_token(std::string_view username, std::chrono::system_clock::time_point now) {
  const std::string& key = token_key();
  if (key.empty()) throw std::logic_error("no token signing key set");
  const auto exp = std::chrono::floor<std::chrono::seconds>(now + kLifetime);
  Json claims = Json::object();
  claims["exp"] = static_cast<std::int64_t>(exp.time_since_epoch().count());
  claims["username"] = std::string(username);
  std::string payload;
  append_json(payload, claims);
  std::string token = base64url_encode(kHeader);
  token.push_back('.');
  token += base64url_encode(payload);
  const std::string signature = hmac_sha256(key, token);
  token.push_back('.');
  token += base64url_encode(signature);
  return token;
}

std::optional<Json> verify_token(std::string_view token,
                                 std::chrono::system_clock::time_point now) {
  const std::string& key = token_key();
  if (key.empty() || token.size() > kMaxTokenBytes) return std::nullopt;
  const std::size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::size_t second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }

  const std::optional<Json> header = decode_json_part(token.substr(0, first_dot));
  if (!header) return std::nullopt;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() ||
      alg->get_ref<const std::string&>() != kAlgorithm) {
    return std::nullopt;
  }
  // A header that names extensions the reader must understand (RFC 7515 "crit") is not ours.
  if (header->contains("crit")) return std::nullopt;

  const std::optional<std::string> signature = base64url_decode(token.substr(second_dot + 1));
  if (!signature || signature->size() != kSignatureBytes) return std::nullopt;
  const std::string expected = hmac_sha256(key, token.substr(0, second_dot));
  if (CRYPTO_memcmp(signature->data(), expected.data(), kSignatureBytes) != 0) return std::nullopt;

  std::optional<Json> claims =
      decode_json_part(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) return std::nullopt;
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !before_expiry(*exp, now)) return std::nullopt;
  for (const char* name : {"iat", "nbf"}) {
    const auto time = claims->find(name);
    if (time != claims->end() && !not_in_future(*time, now)) return std::nullopt;
  }
  return claims;
}

std::optional<std::string> get_user_from_token(std::string_view token) {
  const std::optional<Json> claims = verify_token(token);
  if (!claims) return std::nullopt;
  const auto username = claims->find("username");
  if (username == claims->end() || !username->is_string()) return std::nullopt;
  std::string name = username->get<std::string>();
  if (name.empty()) return std::nullopt;
  return name;
}

http::Handler token_required(RouteHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const http::Params& params) {
    const std::string value = req.get_header_value("Authorization");
    if (value.empty()) {
      reply_refusal(res, 401, kTokenMissing);
      return;
    }
    // The header may carry the token with or without the prefix; every occurrence is removed.
    const std::optional<std::string> username = get_user_from_token(remove_every(value, kBearer));
    if (!username) {
      reply_refusal(res, 401, kTokenInvalid);
      return;
    }
    handler(req, res, *username, params);
  };
}

}  // namespace zrs
