// Login and password change through the real service: every answer of the two routes, the
// bodies and databases they cannot use, and a database locked by another connection.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "http/server.h"
#include "userdb.h"

namespace zrs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The plain password given to create_users_db; requests send only its digest, and initial_rows
// expects the plain text in the usercode column.
constexpr const char* kPassword = "admin-pw";

// Expected answers are written as the status, one space and the JSON body, the form flat() is
// compared against. The messages stay as JSON escapes, which
// LoginIssuesATokenThatOpensGuardedRoutes shows is how the service writes them.
const std::string kLoginEmpty =
    R"(400 {"code":400,"message":"\u7528\u6237\u540d\u548c\u5bc6\u7801\u4e0d\u80fd\u4e3a\u7a7a"})";
const std::string kLoginWrong =
    R"(500 {"code":500,"message":"\u7528\u6237\u540d\u6216\u5bc6\u7801\u9519\u8bef"})";
const std::string kChangeMissing =
    R"(400 {"code":400,"message":"\u7f3a\u5c11\u5fc5\u8981\u53c2\u6570"})";
const std::string kChangeWrongOld =
    R"(401 {"code":401,"message":"\u65e7\u5bc6\u7801\u9519\u8bef"})";
const std::string kChangeOk =
    R"(200 {"code":200,"message":"\u5bc6\u7801\u4fee\u6539\u6210\u529f"})";
const std::string kTokenMissing = R"(401 {"code":401,"message":"Token is missing"})";
const std::string kTokenInvalid = R"(401 {"code":401,"message":"Token is invalid or expired"})";

// Uses the userdb helper's digest, the form in which login expects the password and the form
// stored in the password column.
std::string digest(const std::string& password) {
  return userdb::make_md5_password(password).digest;
}

// Turns the shared error page for a status into the flat form; one trailing newline is dropped so
// it lines up with the other expected answers, which end at the closing brace.
std::string generic(int status) {
  std::string page = http::error_page(status);
  if (!page.empty() && page.back() == '\n') page.pop_back();
  return std::to_string(status) + " " + page;
}

// Maps '-' and '_' back to the standard base64 alphabet and pads to a multiple of four, because
// EVP_DecodeBlock accepts only padded input.
std::string unb64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // A length of 10 gives (4 - 2) % 4 = 2 pad characters; a length already divisible by four gives
  // (4 - 0) % 4 = 0, not 4.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so "YWI" padded to "YWI=" returns 3 and
  // the pad of 1 is taken off, leaving "ab". A failed decode returns -1 and yields an empty
  // string.
  out.resize(n > 0 ? n - pad : 0);
  return out;
}

class AuthTest : public ::testing::Test {
 protected:
  // The database is seeded before the service is constructed, so each test starts a fresh service
  // over the single admin row that initial_rows describes.
  void SetUp() override {
    sandbox_.create_users_db(kPassword);
    service_ = std::make_unique<Service>(sandbox_);
  }

  fs::path db() const { return sandbox_.conf / "users.db"; }

  Response login(const std::string& body) { return service_->call("POST", "/api/login", body); }

  Response change(const std::string& body, const std::string& authorization) {
    return service_->call("POST", "/api/change_password", body, {{"Authorization", authorization}});
  }
  // Signs a token for "admin" through the service, so a call without its own Authorization value
  // passes the token check and reaches the handler.
  Response change(const std::string& body) {
    return change(body, "Bearer " + service_->token("admin"));
  }

  static std::string change_body(const std::string& old_password, const std::string& new_password,
                                 const std::string& usercode) {
    return json{
        {"oldPassword", old_password}, {"newPassword", new_password}, {"usercode", usercode}}
        .dump();
  }

  // "id|username|password|usercode" for every row, read by a connection of the test's.
  std::vector<std::string> rows() const {
    sqlite3* handle = nullptr;
    // Opens its own read-only handle, so it sees what the service has committed and cannot change
    // the file it checks.
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT id, username, password, usercode FROM users ORDER BY id", -1,
                       &stmt, nullptr);
    std::vector<std::string> out;
    // If prepare fails, stmt stays null, the loop is skipped and the result is empty, which then
    // fails the comparison; sqlite3_finalize on null does nothing.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 4; ++i) {
        if (i) row += '|';
        row += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
  }

  std::vector<std::string> initial_rows() const {
    // The seeded row: id 1, user admin, the digest as password and the plain password as usercode.
    return {"1|admin|" + digest(kPassword) + "|" + kPassword};
  }

  Sandbox sandbox_;
  std::unique_ptr<Service> service_;
};

TEST_F(AuthTest, LoginAnswers) {
  const std::string d = digest(kPassword);
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Falsy values of any JSON type count as an absent username and get the empty-fields answer. A
  // truthy non-string such as 1 or true passes that check and ends in the wrong-credentials
  // answer.
  const std::vector<Case> cases = {
      {"empty object", "{}", kLoginEmpty},
      {"no password", R"({"username":"admin"})", kLoginEmpty},
      {"no username", R"({"password":")" + d + R"("})", kLoginEmpty},
      {"username null", R"({"username":null,"password":")" + d + R"("})", kLoginEmpty},
      {"username empty", R"({"username":"","password":")" + d + R"("})", kLoginEmpty},
      {"username false", R"({"username":false,"password":")" + d + R"("})", kLoginEmpty},
      {"username 0", R"({"username":0,"password":")" + d + R"("})", kLoginEmpty},
      {"username 0.0", R"({"username":0.0,"password":")" + d + R"("})", kLoginEmpty},
      {"username []", R"({"username":[],"password":")" + d + R"("})", kLoginEmpty},
      {"username {}", R"({"username":{},"password":")" + d + R"("})", kLoginEmpty},
      {"password empty", R"({"username":"admin","password":""})", kLoginEmpty},
      {"plain password", R"({"username":"admin","password":"admin-pw"})", kLoginWrong},
      {"upper-case digest",
       R"({"username":"admin","password":")" +
           [&] {
             std::string u = d;
             // Login compares the digest text exactly, so upper-casing the right digest makes it a
             // wrong password.
             for (char& c : u) c = static_cast<char>(std::toupper(c));
             return u;
           }() +
           R"("})",
       kLoginWrong},
      {"unknown user", R"({"username":"root","password":")" + d + R"("})", kLoginWrong},
      {"username a number", R"({"username":1,"password":")" + d + R"("})", kLoginWrong},
      {"password true", R"({"username":"admin","password":true})", kLoginWrong},
      {"password an array", R"({"username":"admin","password":[")" + d + R"("]})", kLoginWrong},
  };
  // The case name goes into the failure message so a mismatch shows which body produced it.
  for (const Case& c : cases) EXPECT_EQ(c.expected, login(c.body).flat()) << c.name;
}

TEST_F(AuthTest, LoginIssuesATokenThatOpensGuardedRoutes) {
  // before and after bracket the request, so the expiry claim is checked against a window rather
  // than one instant.
  const auto before = std::chrono::system_clock::now();
  const Response r = login(R"({"username":"admin","password":")" + digest(kPassword) + R"("})");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ("application/json", r.headers.find("Content-Type")->second);
  const json body = json::parse(r.body);
  // The token is the only part not fixed in advance; the whole body, trailing newline included,
  // must match byte for byte.
  const std::string token = body.at("token");
  EXPECT_EQ(R"({"code":200,"message":"\u767b\u5f55\u6210\u529f","token":")" + token + "\"}\n",
            r.body);

  // The token has dot-separated segments; the one between the first and second dot holds the JSON
  // claims.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  const json claims = json::parse(unb64url(token.substr(first + 1, second - first - 1)));
  // Floors to whole seconds because exp is an integer count of seconds. A before of 1000.7 s
  // floors to 1000, so exp must be at least 4600; the upper bound comes the same way from after.
  const auto seconds = [](auto t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  };
  EXPECT_EQ("admin", claims.at("username"));
  EXPECT_GE(claims.at("exp").get<long long>(), seconds(before) + 3600);
  EXPECT_LE(claims.at("exp").get<long long>(), seconds(after) + 3600);
  // Exactly the two claims checked above are present, so any added claim fails here.
  EXPECT_EQ(2u, claims.size());

  // The token passes the check (the answer is the handler's own) with and without the prefix.
  EXPECT_EQ(kChangeMissing, change("{}", "Bearer " + token).flat());
  EXPECT_EQ(kChangeMissing, change("{}", token).flat());
  // A lowercase "bearer " is not treated as the prefix, and the value is refused as an invalid
  // token.
  EXPECT_EQ(kTokenInvalid, change("{}", "bearer " + token).flat());
  // Only the absence of a 401 is checked, which shows the token opens this guarded route.
  EXPECT_NE(401,
            service_->call("GET", "/api/server/status", "", {{"Authorization", "Bearer " + token}})
                .status);
}

TEST_F(AuthTest, BodiesThatAreNotJsonObjects) {
  // A valid token, so these cases get past the token check and reach body parsing.
  const std::string authorization = "Bearer " + service_->token("admin");
  struct Case {
    const char* name;
    std::string body, content_type;
    std::string expected;
  };
  // A non-JSON content type gives 415 before parsing, malformed JSON gives 400, and well-formed
  // JSON that is not an object gets the generic 500 page rather than either route's own message.
  const std::vector<Case> cases = {
      {"not JSON content type", R"({"username":"admin"})", "text/plain", generic(415)},
      {"malformed JSON", R"({"username":)", "application/json", generic(400)},
      {"array", "[1]", "application/json", generic(500)},
      {"string", R"("admin")", "application/json", generic(500)},
      {"number", "3", "application/json", generic(500)},
      {"true", "true", "application/json", generic(500)},
      {"null", "null", "application/json", generic(500)},
  };
  // Both routes must answer each body the same way.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, service_->call("POST", "/api/login", c.body, {}, c.content_type).flat())
        << "login, " << c.name;
    EXPECT_EQ(c.expected, service_
                              ->call("POST", "/api/change_password", c.body,
                                     {{"Authorization", authorization}}, c.content_type)
                              .flat())
        << "change, " << c.name;
  }
  // The token check comes before the body.
  EXPECT_EQ(kTokenMissing,
            service_->call("POST", "/api/change_password", "x", {}, "text/plain").flat());
  // No refused body touched the stored row.
  EXPECT_EQ(initial_rows(), rows());
}

TEST_F(AuthTest, UnusableDatabases) {
  const std::string login_body =
      R"({"username":"admin","password":")" + digest(kPassword) + R"("})";
  // Built once, so every database case sends the same valid request and only the file under it
  // changes.
  const std::string change_request = change_body(digest(kPassword), digest("n"), "n");

  // With users.db gone, both routes fail with the generic 500 page.
  fs::remove(db());
  EXPECT_EQ(generic(500), login(login_body).flat()) << "missing file";
  EXPECT_EQ(generic(500), change(change_request).flat()) << "missing file";
  EXPECT_FALSE(fs::exists(db())) << "the service never creates users.db";
  EXPECT_FALSE(fs::exists(sandbox_.conf / "users.db-journal"));

  struct Case {
    const char* name;
    std::string content;
  };
  // SQLite opens an empty file as a database with no tables and rejects plain text as not a
  // database; both cases must end in the generic 500.
  for (const Case& c : std::vector<Case>{{"empty file", ""}, {"not SQLite", "hello\n"}}) {
    std::ofstream(db(), std::ios::binary) << c.content;
    EXPECT_EQ(generic(500), login(login_body).flat()) << c.name;
    EXPECT_EQ(generic(500), change(change_request).flat()) << c.name;
    // Reads the file back to show the failed calls left its bytes as they were, the empty file
    // included.
    std::ifstream in(db(), std::ios::binary);
    EXPECT_EQ(c.content, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
  }

  fs::remove(db());
  sqlite3* handle = nullptr;
  // sqlite3_open creates a fresh file whose table has the right columns but another name, so the
  // failure can only come from the missing users table.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db().c_str(), &handle));
  sqlite3_exec(handle, "CREATE TABLE accounts (username, password, usercode)", nullptr, nullptr,
               nullptr);
  sqlite3_close(handle);
  EXPECT_EQ(generic(500), login(login_body).flat()) << "no table users";
  EXPECT_EQ(generic(500), change(change_request).flat()) << "no table users";
}

TEST_F(AuthTest, ChangePasswordAnswers) {
  const std::string d = digest(kPassword);
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // An absent or empty oldPassword, a newPassword of 0, false or 5, and an absent, null or numeric
  // usercode all give the missing-parameter answer. An oldPassword of 7 passes that check and is
  // refused as the wrong old password.
  const std::vector<Case> cases = {
      {"empty object", "{}", kChangeMissing},
      {"no oldPassword", R"({"newPassword":"n","usercode":"n"})", kChangeMissing},
      {"no newPassword", R"({"oldPassword":")" + d + R"(","usercode":"n"})", kChangeMissing},
      {"oldPassword empty", R"({"oldPassword":"","newPassword":"n","usercode":"n"})",
       kChangeMissing},
      {"newPassword 0", R"({"oldPassword":")" + d + R"(","newPassword":0,"usercode":"n"})",
       kChangeMissing},
      {"newPassword false", R"({"oldPassword":")" + d + R"(","newPassword":false,"usercode":"n"})",
       kChangeMissing},
      {"newPassword a number", R"({"oldPassword":")" + d + R"(","newPassword":5,"usercode":"n"})",
       kChangeMissing},
      {"no usercode", R"({"oldPassword":")" + d + R"(","newPassword":"n"})", kChangeMissing},
      {"usercode null", R"({"oldPassword":")" + d + R"(","newPassword":"n","usercode":null})",
       kChangeMissing},
      {"usercode a number", R"({"oldPassword":")" + d + R"(","newPassword":"n","usercode":5})",
       kChangeMissing},
      {"wrong oldPassword", change_body(digest("wrong"), "n", "n"), kChangeWrongOld},
      {"plain oldPassword", change_body(kPassword, "n", "n"), kChangeWrongOld},
      {"oldPassword a number", R"({"oldPassword":7,"newPassword":"n","usercode":"n"})",
       kChangeWrongOld},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, change(c.body).flat()) << c.name;
    // Every refusal leaves the seeded row as it was.
    EXPECT_EQ(initial_rows(), rows()) << c.name << ": the row is unchanged";
  }

  // The account is always the token's user.
  EXPECT_EQ(kChangeWrongOld,
            change(change_body(d, "n", "n"), "Bearer " + service_->token("ghost")).flat());
  // An empty Authorization value counts as no token, while "Bearer " with nothing after it counts
  // as an invalid one.
  EXPECT_EQ(kTokenMissing, change(change_body(d, "n", "n"), "").flat());
  EXPECT_EQ(kTokenInvalid, change(change_body(d, "n", "n"), "Bearer ").flat());
  EXPECT_EQ(initial_rows(), rows());
}

TEST_F(AuthTest, ChangePasswordThenLogin) {
  // The token comes from a real login rather than service_->token, so the rest of the test uses
  // what a client would hold.
  const std::string token =
      json::parse(login(R"({"username":"admin","password":")" + digest(kPassword) + R"("})").body)
          .at("token");
  EXPECT_EQ(
      kChangeOk,
      change(change_body(digest(kPassword), digest("新密码"), "新密码"), "Bearer " + token).flat());
  // newPassword is stored as sent (here a digest) and usercode as plain text; the id and username
  // stay.
  EXPECT_EQ(std::vector<std::string>{"1|admin|" + digest("新密码") + "|新密码"}, rows());

  // The old digest stops working once the change is committed.
  EXPECT_EQ(kLoginWrong,
            login(R"({"username":"admin","password":")" + digest(kPassword) + R"("})").flat());
  EXPECT_EQ(200, login(R"({"username":"admin","password":")" + digest("新密码") + R"("})").status);

  // The token used for the change stays valid until it expires.
  EXPECT_EQ(kChangeOk, change(change_body(digest("新密码"), digest("third"), ""), token).flat());
  EXPECT_EQ(std::vector<std::string>{"1|admin|" + digest("third") + "|"}, rows());

  // Nothing secret reaches the service's output.
  for (const std::string& secret :
       {std::string(kPassword), digest(kPassword), digest("third"), std::string("新密码"), token}) {
    // Checked on both streams after every request above, so any of them writing a secret fails
    // here.
    EXPECT_EQ(std::string::npos, service_->out().find(secret)) << "stdout shows " << secret;
    EXPECT_EQ(std::string::npos, service_->err().find(secret)) << "stderr shows " << secret;
  }
}

// Another connection holds the write lock: the change waits for it, then either goes through
// (lock released in time) or fails with the generic 500 after the busy timeout, the row intact.
TEST_F(AuthTest, LockedDatabase) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db().c_str(), &holder));
  // BEGIN IMMEDIATE takes SQLite's reserved lock: other connections may still read, but none can
  // start writing.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const auto start = std::chrono::steady_clock::now();
  // The change needs the write lock, and the holder keeps it for the whole call, so the answer can
  // only be the failure.
  EXPECT_EQ(generic(500), change(change_body(digest(kPassword), digest("n"), "n")).flat());
  // The four-second floor shows the service waited rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "answered before the busy timeout";
  // Releasing the lock first lets rows() read the file and confirm nothing was written.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr));
  EXPECT_EQ(initial_rows(), rows());

  // Outside WAL mode, BEGIN EXCLUSIVE also shuts out readers, so login's read has to wait for the
  // commit a second later.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  // The lambda takes the handle by value, and the main thread does not touch holder again until
  // join, so the two threads never use it at once.
  std::thread release([holder] {
    std::this_thread::sleep_for(1s);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(200, login(R"({"username":"admin","password":")" + digest(kPassword) + R"("})").status)
      << "login waits for an exclusive lock held briefly";
  // Joined before the next BEGIN, since the commit must finish before the handle starts another
  // transaction.
  release.join();

  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  std::thread release_again([holder] {
    std::this_thread::sleep_for(1s);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  // With the lock released after about a second, the same change now succeeds within the wait,
  // unlike the first attempt.
  EXPECT_EQ(kChangeOk, change(change_body(digest(kPassword), digest("n"), "n")).flat());
  release_again.join();

  sqlite3_stmt* stmt = nullptr;
  // Run on the holder's connection after all three rounds, to show the waits and commits left the
  // file without damage.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(holder, "PRAGMA integrity_check", -1, &stmt, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(holder);
  // Only the one successful change is visible: digest("n") as password and "n" as usercode.
  EXPECT_EQ(std::vector<std::string>{"1|admin|" + digest("n") + "|n"}, rows());
}

}  // namespace
}  // namespace zrs::test
