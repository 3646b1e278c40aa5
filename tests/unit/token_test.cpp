/*
 * Tests the token helpers from outside, building and checking tokens with OpenSSL's own base64 and
 * HMAC instead of the code under test. generate_token's output is taken apart and recomputed.
 * verify_token is fed a table of tokens, each differing from a valid one in a single detail.
 * get_user_from_token and the token_required wrapper are checked on claims and on forms of the
 * Authorization header. A fixture sets the signing key before every test, and a derived fixture
 * runs PyJWT scripts so tokens are checked in both directions, skipping when Python or its jwt
 * module is absent.
 */
#include "utils/token.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zrs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Every fixture's SetUp installs this key and PyJWT gets it through ZRS_KEY; forge signs with it
// by default, so a forged token differs from a genuine one only where a case says so.
constexpr const char* kKey = "unit-test-key-0123456789";
constexpr const char* kPython = "/usr/bin/python3";

// An independent base64url (OpenSSL's base64, then the URL alphabet without padding).
std::string b64url(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // extra byte; for 32 bytes that is 4*11+1 = 45, and the returned n = 44 excludes the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Only these two characters differ between standard base64 and base64url.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string unb64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Restores a multiple of 4 characters: a 43-character signature gets one '=', a 44-character
  // text none.
  std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding positions as zero bytes, so the pad is taken off again (44
  // characters with one '=' give 33, then 32 bytes); a failed decode returns -1 and yields an
  // empty string.
  out.resize(n > 0 ? n - pad : 0);
  return out;
}

std::string mac(const EVP_MD* md, const std::string& key, const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  // HMAC reports the digest length through size: 32 bytes for SHA-256, 64 for SHA-512.
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// A token made outside the code under test: header and payload as given, signed with `md`.
std::string forge(const std::string& header, const std::string& payload,
                  const std::string& key = kKey, const EVP_MD* md = EVP_sha256()) {
  // The signing input is the two encoded parts joined by '.', and the signature covers exactly
  // that text.
  const std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(mac(md, key, input));
}

// The exact header text generate_token must emit, key order included, since the test compares it
// as text rather than as parsed JSON.
const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

std::string claims(long long exp, const std::string& username = "admin") {
  // Puts exp before username, the order expected from generate_token; the name goes in unescaped,
  // so callers pass only plain names.
  return R"({"exp":)" + std::to_string(exp) + R"(,"username":")" + username + R"("})";
}

long long seconds(Clock::time_point t) {
  // Flooring makes an instant 700 ms past a second count as that second.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { set_token_key(kKey); }
};

TEST_F(TokenTest, IssuesExactlyTheTwoClaims) {
  // The 700 ms fraction shows that exp is built from whole seconds: 1700000000 + 3600 =
  // 1700003600.
  const Clock::time_point issued = Clock::time_point(1700000000s) + 700ms;
  const std::string token = generate_token("管理员", issued);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  ASSERT_NE(std::string::npos, second) << token;
  EXPECT_EQ(kHs256, unb64url(token.substr(0, first)));
  EXPECT_EQ(R"({"exp":1700003600,"username":"\u7ba1\u7406\u5458"})",
            unb64url(token.substr(first + 1, second - first - 1)));
  // The signature is recomputed independently over everything before the second dot.
  EXPECT_EQ(token.substr(second + 1), b64url(mac(EVP_sha256(), kKey, token.substr(0, second))));
  // No '=' anywhere, so every part is unpadded.
  EXPECT_EQ(std::string::npos, token.find('=')) << token;
}

TEST_F(TokenTest, ValidUpToTheSecondBeforeExp) {
  const Clock::time_point issued = Clock::time_point(1700000000s);
  const std::string token = generate_token("admin", issued);
  struct Case {
    const char* name;
    Clock::time_point now;
    bool valid;
  };
  // The boundary: the token is valid at any instant before exp, even 1 ms before, and refused from
  // exp on.
  const std::vector<Case> cases = {
      {"at issue", issued, true},
      {"last second before exp", issued + 3599s, true},
      {"last instant before exp", issued + 3600s - 1ms, true},
      {"at exp", issued + 3600s, false},
      {"after exp", issued + 7200s, false},
  };
  for (const Case& c : cases) {
    const auto result = verify_token(token, c.now);
    EXPECT_EQ(c.valid, result.has_value()) << c.name;
    if (result) {
      // verify_token hands back the payload claims as JSON, compared with claims built separately.
      EXPECT_EQ(nlohmann::json::parse(claims(1700003600)), *result) << c.name;
    }
  }
}

TEST_F(TokenTest, RefusesEverythingElse) {
  // verify_token without a time argument uses the real clock, so exp is set an hour past now.
  const long long exp = seconds(Clock::now()) + 3600;
  const std::string good = forge(kHs256, claims(exp));
  // The control shows that the forged token is accepted, so each refusal below comes from the one
  // detail that case changes.
  ASSERT_TRUE(verify_token(good)) << "control";
  const std::string input = good.substr(0, good.rfind('.'));
  const std::string signature = good.substr(good.rfind('.') + 1);

  // The signature's last character carries 2 unused bits; setting one gives a second spelling of
  // the same bytes.
  std::string loose = good;
  // An HS256 signature is 32 bytes in 43 characters, leaving 2 spare bits, so its last character
  // stands for a multiple of 4, such as 'E' (4); one higher, 'F' (5), differs only in a spare bit.
  loose.back() = static_cast<char>(loose.back() == 'A' ? 'B' : loose.back() + 1);

  struct Case {
    const char* name;
    std::string token;
  };
  // Groups of cases: the number and emptiness of parts, the header's alg (none, another algorithm,
  // wrong case or type, crit), the payload's form and exp, and the encoding (padding, alphabet,
  // blanks, a non-canonical or shortened signature, excess length).
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one part", b64url(kHs256)},
      {"two parts", input},
      {"four parts", good + ".x"},
      {"empty signature", input + "."},
      {"other key", forge(kHs256, claims(exp), "another-key")},
      {"alg none, no signature",
       b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims(exp)) + "."},
      {"alg none, HS256 signature", forge(R"({"alg":"none","typ":"JWT"})", claims(exp))},
      {"HS512", forge(R"({"alg":"HS512","typ":"JWT"})", claims(exp), kKey, EVP_sha512())},
      {"RS256 named, HS256 signed", forge(R"({"alg":"RS256","typ":"JWT"})", claims(exp))},
      {"alg missing", forge(R"({"typ":"JWT"})", claims(exp))},
      {"alg in lower case", forge(R"({"alg":"hs256"})", claims(exp))},
      {"alg not text", forge(R"({"alg":["HS256"]})", claims(exp))},
      {"crit header", forge(R"({"alg":"HS256","crit":["exp"]})", claims(exp))},
      {"header not an object", forge(R"(["HS256"])", claims(exp))},
      {"header not JSON", forge("alg=HS256", claims(exp))},
      {"payload not an object", forge(kHs256, R"("admin")")},
      {"payload not JSON", forge(kHs256, "exp=1")},
      {"exp missing", forge(kHs256, R"({"username":"admin"})")},
      {"exp as text", forge(kHs256, R"({"exp":")" + std::to_string(exp) + R"(","username":"a"})")},
      {"exp fractional",
       forge(kHs256, R"({"exp":)" + std::to_string(exp) + R"(.5,"username":"a"})")},
      {"exp null", forge(kHs256, R"({"exp":null,"username":"admin"})")},
      {"exp in the past", forge(kHs256, claims(exp - 7200))},
      {"padding", good + "="},
      {"padding inside", b64url(kHs256) + "=." + b64url(claims(exp)) + "." + signature},
      {"standard base64 character", input + "." + signature.substr(1) + "+"},
      {"blank ahead", " " + good},
      {"blank behind", good + " "},
      {"second spelling of the signature", loose},
      {"signature cut short", input + "." + signature.substr(0, 40)},
      {"too long", forge(kHs256, R"({"exp":)" + std::to_string(exp) + R"(,"pad":")" +
                                     std::string(7000, 'x') + R"(","username":"admin"})")},
  };
  // The token is printed with the case name, so a failure shows what was accepted.
  for (const Case& c : cases) EXPECT_FALSE(verify_token(c.token)) << c.name << ": " << c.token;
}

TEST_F(TokenTest, UserName) {
  const long long exp = seconds(Clock::now()) + 3600;
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> user;
  };
  // Only a non-empty string username is returned; an empty, missing or numeric one gives nullopt
  // rather than an error.
  const std::vector<Case> cases = {
      {"user name", claims(exp, "admin"), "admin"},
      {"empty user name", claims(exp, ""), std::nullopt},
      {"no user name", R"({"exp":)" + std::to_string(exp) + "}", std::nullopt},
      {"user name a number", R"({"exp":)" + std::to_string(exp) + R"(,"username":7})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.user, get_user_from_token(forge(kHs256, c.payload))) << c.name;
  }
  // Round trip through generate_token with its default issue time.
  EXPECT_EQ(std::optional<std::string>("ops"), get_user_from_token(generate_token("ops")));
}

// The token check in front of a handler, for each form of the header "Authorization".
TEST_F(TokenTest, TokenRequired) {
  const std::string valid = generate_token("admin");
  const long long now = seconds(Clock::now());
  // The status is put in front of the body so a single string compares both; both 401 bodies end
  // in a newline.
  const std::string missing = "401 {\"code\":401,\"message\":\"Token is missing\"}\n";
  const std::string invalid = "401 {\"code\":401,\"message\":\"Token is invalid or expired\"}\n";
  const std::string passed = "200 admin/7";
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::string expected;
  };
  // An empty or absent header reports a missing token and any other failure reports an invalid
  // one. The exact text "Bearer " with its blank is removed, and the passing cases with the prefix
  // doubled or placed inside the token show that this holds for every occurrence. For "expired
  // exactly at exp", exp is floor(now - 3600) + 3600, which is at or before now, so it is refused.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, missing},
      {"empty", "", missing},
      {"Bearer and a valid token", "Bearer " + valid, passed},
      {"bare valid token", valid, passed},
      {"prefix twice", "Bearer Bearer " + valid, passed},
      {"prefix inside the token", valid.substr(0, 10) + "Bearer " + valid.substr(10), passed},
      {"lower-case prefix", "bearer " + valid, invalid},
      {"prefix without blank", "Bearer" + valid, invalid},
      {"Bearer alone", "Bearer ", invalid},
      {"expired exactly at exp", "Bearer " + generate_token("admin", Clock::now() - 3600s),
       invalid},
      {"other key", "Bearer " + forge(kHs256, claims(now + 60), "other"), invalid},
      {"alg none", "Bearer " + b64url(R"({"alg":"none"})") + "." + b64url(claims(now + 60)) + ".",
       invalid},
      {"HS512",
       "Bearer " + forge(R"({"alg":"HS512","typ":"JWT"})", claims(now + 60), kKey, EVP_sha512()),
       invalid},
      {"missing username", "Bearer " + forge(kHs256, R"({"exp":)" + std::to_string(now + 60) + "}"),
       invalid},
      {"empty username", "Bearer " + forge(kHs256, claims(now + 60, "")), invalid},
  };
  // The wrapped handler writes the user name and the "id" parameter, so a 200 body of "admin/7"
  // shows both reached it; on refusal the wrapper writes the 401 and the handler is not run.
  const http::Handler guarded =
      token_required([](const httplib::Request&, httplib::Response& res,
                        const std::string& username, const http::Params& params) {
        res.status = 200;
        res.body = username + "/" + params.at("id");
      });
  for (const Case& c : cases) {
    httplib::Request req;
    // An absent header and an empty one are separate cases.
    if (c.header) req.headers.emplace("Authorization", *c.header);
    httplib::Response res;
    guarded(req, res, http::Params{{"id", "7"}});
    EXPECT_EQ(c.expected, std::to_string(res.status) + " " + res.body) << c.name;
  }
}

// Tokens made by PyJWT (Debian's python3-jwt) verify here, and ours verify there.
class PythonJwtTest : public TokenTest {
 protected:
  // GTEST_SKIP in SetUp skips the test body, so these tests pass without Python instead of
  // failing.
  void SetUp() override {
    TokenTest::SetUp();
    if (access(kPython, X_OK) != 0 ||
        std::system((std::string(kPython) + " -c 'import jwt' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "python3-jwt is not installed for " << kPython
                   << "; interoperability not checked";
    }
  }

  // Runs a Python script with ZRS_KEY and ZRS_ARG in its environment; its standard output.
  static std::string python(const std::string& script, const std::string& arg) {
    // mkstemp fills in the XXXXXX in place and creates the file; the descriptor is closed at once
    // because ofstream reopens the file by name.
    char path[] = "/tmp/token_test_py.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << script;
    // setenv changes this process's environment, which the child started by popen inherits; each
    // call overwrites both variables.
    setenv("ZRS_KEY", kKey, 1);
    setenv("ZRS_ARG", arg.c_str(), 1);
    std::string out;
    if (FILE* pipe = popen((std::string(kPython) + " " + path).c_str(), "r")) {
      std::array<char, 512> buffer{};
      std::size_t n = 0;
      while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
      pclose(pipe);
    }
    std::filesystem::remove(path);
    return out;
  }
};

TEST_F(PythonJwtTest, TheirTokensVerifyHere) {
  const std::string make = R"(
import jwt, os, sys
alg = os.environ["ZRS_ARG"]
key = None if alg == "none" else os.environ["ZRS_KEY"]
token = jwt.encode({"username": "py-user", "exp": int(__import__("time").time()) + 600}, key,
                   algorithm=alg)
sys.stdout.write(token if isinstance(token, str) else token.decode())
)";
  const std::string hs256 = python(make, "HS256");
  // Requires output first, so a broken script is not mistaken for a refused token.
  ASSERT_FALSE(hs256.empty());
  EXPECT_EQ(std::optional<std::string>("py-user"), get_user_from_token(hs256)) << hs256;
  // PyJWT tokens signed with HS512, or with alg none and no key, must both be refused.
  EXPECT_FALSE(get_user_from_token(python(make, "HS512"))) << "HS512";
  EXPECT_FALSE(get_user_from_token(python(make, "none"))) << "none";
}

TEST_F(PythonJwtTest, OurTokensVerifyThere) {
  const std::string check = R"(
import jwt, os, sys
claims = jwt.decode(os.environ["ZRS_ARG"], os.environ["ZRS_KEY"], algorithms=["HS256"])
header = jwt.get_unverified_header(os.environ["ZRS_ARG"])
sys.stdout.write("%s %s %s %s" % (header["alg"], header["typ"], sorted(claims), claims["username"]))
)";
  // PyJWT's decode with algorithms=["HS256"] checks the signature and exp; the output pins alg,
  // typ, exactly the two claim names, and the user name.
  EXPECT_EQ("HS256 JWT ['exp', 'username'] admin", python(check, generate_token("admin")));
}

}  // namespace
}  // namespace zrs
