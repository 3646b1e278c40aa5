// Abuse of authentication against the real service: forged tokens on guarded routes, and SQL in
// the login's user name and password.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "userdb.h"

namespace zrs::test {
namespace {

using nlohmann::json;

// The exact flat answer every forged token must get, on each of the guarded routes below.
const std::string kTokenInvalid = R"(401 {"code":401,"message":"Token is invalid or expired"})";
const std::string kLoginWrong =
    R"(500 {"code":500,"message":"\u7528\u6237\u540d\u6216\u5bc6\u7801\u9519\u8bef"})";
// The well-formed header used by the cases whose fault lies in the payload, the key or the time.
const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Unpadded base64url. EVP_EncodeBlock writes padded standard base64 plus a NUL, so the buffer
// holds 4*ceil(n/3)+1 bytes; for 5 bytes that is 8+1, the call returns 8, and the one trailing '='
// is then dropped, leaving 7 characters.
std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Turns the standard alphabet into the URL one: '+' becomes '-', '/' becomes '_'.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// HMAC of `input` under `key` with digest `md`; HMAC sets `size` to the digest length (32 bytes
// for SHA-256, 64 for SHA-512) before it is encoded.
std::string sign(std::string_view input, std::string_view key, const EVP_MD* md) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return b64url(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// header.payload.signature, signed with HMAC under `key` (by default the service's own key).
std::string forge(const std::string& header, const std::string& payload,
                  std::string_view key = kTestTokenKey, const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded header, the dot and the encoded payload, exactly as a JWT
  // signing input does.
  const std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + sign(input, key, md);
}

// Seconds since the Unix epoch, the unit of exp, iat and nbf.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `extra` is spliced between exp and username, so it must begin with a comma: claims(100,
// ",\"iat\":5") gives {"exp":100,"iat":5,"username":"admin"}.
std::string claims(std::int64_t exp, const std::string& extra = "") {
  return R"({"exp":)" + std::to_string(exp) + extra + R"(,"username":"admin"})";
}

TEST(AuthAbuse, ForgedTokensAreRefused) {
  Sandbox sandbox;
  sandbox.create_users_db("admin-pw");
  sandbox.set_guard_running(true);
  Service service(sandbox);
  ASSERT_TRUE(service.wait_gate_open());

  // An hour ahead, so a case fails only through its own fault and not through expiry.
  const std::int64_t exp = now_seconds() + 3600;
  const std::string good = service.token("admin");
  // The genuine header and signature, reused to build tokens whose other parts were changed.
  const std::string head = good.substr(0, good.find('.'));
  const std::string signature = good.substr(good.rfind('.') + 1);
  std::string flipped = good;
  // Changes the fifth character from the end, which lies inside the signature, to 'B' if it was
  // 'A' and to 'A' otherwise, so it always differs and stays in the base64url alphabet.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"alg none, no signature",
       b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims(exp)) + "."},
      {"alg none, HS256 signature", forge(R"({"alg":"none","typ":"JWT"})", claims(exp))},
      {"HS512 with the service's key",
       forge(R"({"alg":"HS512","typ":"JWT"})", claims(exp), kTestTokenKey, EVP_sha512())},
      {"RS256 named, signed with the key as an HMAC secret",
       forge(R"({"alg":"RS256","typ":"JWT"})", claims(exp))},
      {"payload tampered, signature kept",
       head + "." + b64url(R"({"exp":)" + std::to_string(exp) + R"(,"username":"root"})") + "." +
           signature},
      {"exp extended, signature kept",
       head + "." + b64url(claims(exp + 86400 * 365)) + "." + signature},
      {"signature tampered", flipped},
      {"signature of another key", forge(kHs256, claims(exp), "guessed-key")},
      {"signature of the empty key", forge(kHs256, claims(exp), "")},
      {"expired", forge(kHs256, claims(now_seconds() - 10))},
      {"expired long ago", forge(kHs256, claims(1))},
      {"issued in the future (iat)",
       forge(kHs256, claims(exp, R"(,"iat":)" + std::to_string(now_seconds() + 3000)))},
      {"not valid before a future time (nbf)",
       forge(kHs256, claims(exp, R"(,"nbf":)" + std::to_string(now_seconds() + 3000)))},
      {"huge token (7 KB)",
       forge(kHs256, claims(exp, R"(,"pad":")" + std::string(5200, 'x') + "\""), "guessed-key")},
      {"payload not JSON", forge(kHs256, "exp=" + std::to_string(exp) + "&username=admin")},
      {"payload a JSON array", forge(kHs256, R"(["admin"])")},
      {"header not JSON", forge("HS256", claims(exp))},
      {"bad base64 in the payload", head + ".e30*." + signature},
      {"standard base64 with padding", good + "=="},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + "." + signature},
      {"empty user name", forge(kHs256, R"({"exp":)" + std::to_string(exp) + R"(,"username":""})")},
      {"user name not text",
       forge(kHs256, R"({"exp":)" + std::to_string(exp) + R"(,"username":["admin"]})")},
      {"no exp", forge(kHs256, R"({"username":"admin"})")},
      {"exp as text",
       forge(kHs256, R"({"exp":")" + std::to_string(exp) + R"(","username":"admin"})")},
      {"lower-case prefix", "bearer " + good},
      {"NUL inside", good.substr(0, 10) + std::string(1, '\0') + good.substr(10)},
      {"only the prefix", "Bearer "},
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/server/status"}, {"GET", "/api/dev"}, {"POST", "/api/change_password"}};
  for (const Case& c : cases) {
    // Cases that already carry their own prefix (lower case, or "Bearer " alone) are sent
    // unchanged; every other token gets the proper "Bearer " prefix, so only the token itself is
    // at fault.
    const std::string value =
        c.token.starts_with("bearer ") || c.token == "Bearer " ? c.token : "Bearer " + c.token;
    for (const auto& [method, path] : routes) {
      // The POST gets a well-formed password-change body, so its refusal can only come from the
      // token check.
      const std::string body =
          method == "POST" ? R"({"oldPassword":"x","newPassword":"y","usercode":"y"})" : "";
      EXPECT_EQ(kTokenInvalid, service.call(method, path, body, {{"Authorization", value}}).flat())
          << c.name << " on " << method << " " << path;
    }
  }
  // Checked after all cases: none of them may have got past the guard to the tool.
  EXPECT_TRUE(sandbox.tool_calls().empty()) << "no forged token reached the tool";
  // The genuine token passes, on the same service.
  EXPECT_EQ(
      200,
      service.call("GET", "/api/server/status", "", {{"Authorization", "Bearer " + good}}).status);
}

// SQL in the user name or the password is just text that names no account.
TEST(AuthAbuse, SqlInTheLoginIsAWrongLogin) {
  Sandbox sandbox;
  sandbox.create_users_db("admin-pw");
  Service service(sandbox);
  // The digest of the real password, used so that some cases carry the right password and fail
  // only because of their user name.
  const std::string digest = userdb::make_md5_password("admin-pw").digest;

  struct Case {
    const char* name;
    std::string username, password;
  };
  const std::vector<Case> cases = {
      {"OR in the user name", "admin' OR '1'='1", "x"},
      {"OR in both", "admin' OR '1'='1", "x' OR '1'='1"},
      {"comment after the user name", "admin'--", "x"},
      {"comment, right digest", "admin' --", digest},
      {"double quotes", R"(admin" OR ""=")", R"(x" OR ""=")"},
      {"UNION", "x' UNION SELECT 1,'admin','p','p'--", "p"},
      {"stacked statement", "admin'; DROP TABLE users;--", "x"},
      {"LIKE wildcard", "%", "%"},
      {"GLOB wildcard", "*", "*"},
      {"user name with NUL", std::string("admin\0x", 7), digest},
      {"right user, SQL password", "admin", "' OR 1=1--"},
  };
  for (const Case& c : cases) {
    const std::string body = json{{"username", c.username}, {"password", c.password}}.dump();
    // Every case must get the same refusal as an ordinary wrong login.
    EXPECT_EQ(kLoginWrong, service.call("POST", "/api/login", body).flat()) << c.name;
  }
  // The table survived all of it.
  const std::string body = json{{"username", "admin"}, {"password", digest}}.dump();
  // The real account still logs in afterwards, which shows no case changed or dropped the users
  // table.
  EXPECT_EQ(200, service.call("POST", "/api/login", body).status);
}

}  // namespace
}  // namespace zrs::test
