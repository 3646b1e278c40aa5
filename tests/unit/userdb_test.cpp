/*
 * Tests the user database functions against real SQLite files in a fresh temporary directory for
 * each test, reading results back through the test's own connections. It checks the salted MD5
 * digest against known values and the length and spread of generated passwords. It also checks
 * that init_db creates the directory, file, modes and admin row and leaves anything already at the
 * path untouched. find_account, change_password and read_admin_password are run on matching,
 * failing and unusable files, and the last tests cover waiting on locks and close-on-exec
 * descriptors.
 */
#include "userdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zrs::userdb {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX inside the buffer, hence pattern.data() and the copy into tmp_
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "userdb_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // lstat reports a symbolic link's own mode; masking with 07777 keeps the permission and setuid,
  // setgid and sticky bits and drops the file type.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }

  static void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // The rows of users.db as "id|username|password|usercode", read with a connection of the test's.
  static std::vector<std::string> rows(const fs::path& dir) {
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK,
              sqlite3_open_v2((dir / DB_FILE).c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "SELECT id, username, password, usercode FROM users "
                                            "ORDER BY id",
                                            -1, &stmt, nullptr));
    std::vector<std::string> out;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 4; ++i) {
        if (i) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // An ASSERT failing here returns only from this helper, not from the test.
  static void exec(const fs::path& dir, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / DB_FILE).c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path tmp_;
};

// Expected digests from an independent MD5: printf '%s' '<password>@tivkar' | md5sum
TEST(DigestTest, MatchesIndependentMd5) {
  const std::map<std::string, std::string> cases = {
      {"admin123", "9fdd97f7f45f3a9bd5a276a51b27f4a6"},
      {"", "ac5e63a3b1f95a17bef0b290c011e87b"},
      {"pässwörd密码", "dbef88638eb3688af2cfceba337103c4"},
      {"Zr9kQ2xP", "10cef75e4f2c67e0ac2504fe80c36788"},
  };
  for (const auto& [password, expected] : cases) {
    // The digest is lower-case hex, and the salt is returned beside it, the same for every
    // password.
    const Digest d = make_md5_password(password);
    EXPECT_EQ(expected, d.digest) << "password '" << password << "'";
    EXPECT_EQ("@tivkar", d.salt) << "password '" << password << "'";
  }
  EXPECT_EQ(SALT, "@tivkar");
}

TEST(GeneratePasswordTest, LengthAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Default length 8; a length of zero gives an empty string.
  EXPECT_EQ(8u, generate_simple_pwd().size());
  EXPECT_EQ("", generate_simple_pwd(0));
  for (int i = 0; i < 50; ++i) {
    const std::string pwd = generate_simple_pwd();
    EXPECT_EQ(std::string::npos, pwd.find_first_not_of(alphabet)) << pwd;
  }
  // Two draws differ, so output is not from a fixed sequence.
  EXPECT_NE(generate_simple_pwd(), generate_simple_pwd());
}

// A byte taken modulo 62 favours the first 8 characters (a-h) by a quarter; 62000 draws tell that
// apart from a uniform draw by more than six standard deviations.
TEST(GeneratePasswordTest, NoModuloBias) {
  // 256 = 4·62 + 8, so a byte modulo 62 gives a–h 5 of 256 values against 4 for the rest: 10000
  // expected instead of 8000, well outside the allowed 600.
  const std::string sample = generate_simple_pwd(62000);
  std::map<char, int> counts;
  for (char c : sample) ++counts[c];
  // All 62 characters must appear at least once.
  EXPECT_EQ(62u, counts.size());
  int first_eight = 0;
  for (char c = 'a'; c <= 'h'; ++c) first_eight += counts[c];
  EXPECT_NEAR(8000, first_eight, 600);
}

TEST_F(UserDbTest, InitCreatesDirectoryFileAndAdminRow) {
  const fs::path dir = tmp_ / "etc" / "zrs-manage";
  const InitOutcome outcome = init_db(dir, std::string("s3cret"));
  EXPECT_TRUE(outcome.created);
  EXPECT_EQ("s3cret", outcome.password);
  // Both newly created levels get 0700, not only the last.
  EXPECT_EQ(0700u, mode_of(tmp_ / "etc"));
  EXPECT_EQ(0700u, mode_of(dir));
  EXPECT_EQ(0600u, mode_of(dir / "users.db"));
  // One row: id 1, name admin, the digest, and usercode holding the plain password.
  EXPECT_EQ(std::vector<std::string>{"1|admin|" + make_md5_password("s3cret").digest + "|s3cret"},
            rows(dir));

  // The table's layout, column by column.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / DB_FILE).c_str(), &db));
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'users'",
                                          -1, &stmt, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
  EXPECT_EQ(
      "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
      "password TEXT NOT NULL, usercode TEXT NOT NULL)",
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(UserDbTest, InitKeepsTheModeOfAnExistingDirectory) {
  ASSERT_EQ(0, chmod(tmp_.c_str(), 0755));
  // An existing directory keeps its mode; only the new file is made 0600.
  ASSERT_TRUE(init_db(tmp_, std::string("x")).created);
  EXPECT_EQ(0755u, mode_of(tmp_));
  EXPECT_EQ(0600u, mode_of(tmp_ / "users.db"));
}

TEST_F(UserDbTest, InitPasswordForms) {
  // An empty string counts as a given password, not a request to generate one.
  const InitOutcome empty = init_db(tmp_ / "empty", std::string());
  EXPECT_TRUE(empty.created);
  EXPECT_EQ("", empty.password);
  EXPECT_EQ(std::vector<std::string>{"1|admin|ac5e63a3b1f95a17bef0b290c011e87b|"},
            rows(tmp_ / "empty"));

  // nullopt makes init_db generate an 8-character password and return it so it can be shown.
  const InitOutcome generated = init_db(tmp_ / "generated", std::nullopt);
  EXPECT_TRUE(generated.created);
  EXPECT_EQ(8u, generated.password.size());
  EXPECT_EQ(std::vector<std::string>{"1|admin|" + make_md5_password(generated.password).digest +
                                     "|" + generated.password},
            rows(tmp_ / "generated"));
}

TEST_F(UserDbTest, InitLeavesAnythingAtThePathAlone) {
  // Any file at the path, even an empty one, means nothing is created: created is false, the
  // password empty and the file unchanged.
  write_file(tmp_ / "users.db", "");
  const InitOutcome outcome = init_db(tmp_, std::string("ignored"));
  EXPECT_FALSE(outcome.created);
  EXPECT_EQ("", outcome.password);
  EXPECT_EQ(0u, fs::file_size(tmp_ / "users.db"));

  const fs::path second = tmp_ / "second";
  ASSERT_TRUE(init_db(second, std::string("first")).created);
  const auto before = rows(second);
  // A second init on an existing database leaves its rows as they were.
  EXPECT_FALSE(init_db(second, std::string("other")).created);
  EXPECT_EQ(before, rows(second));

  // A dangling symbolic link counts as something at the path, and is not followed.
  const fs::path linked = tmp_ / "linked";
  fs::create_directory(linked);
  fs::create_symlink(tmp_ / "elsewhere.db", linked / "users.db");
  // The dangling link is neither followed nor replaced, so its target is never created.
  EXPECT_FALSE(init_db(linked, std::string("x")).created);
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere.db"));
}

TEST_F(UserDbTest, InitFailureLeavesNothingBehind) {
  write_file(tmp_ / "plain", "not a directory");
  // "plain" is a regular file, so creating a directory under it fails with runtime_error.
  EXPECT_THROW(init_db(tmp_ / "plain" / "conf", std::string("x")), std::runtime_error);
  EXPECT_EQ("not a directory", [&] {
    std::ifstream in(tmp_ / "plain");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // Only "plain" remains in tmp_: the failure left no partial directory or file.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
}

// SQLite cannot write its journal (a directory stands at its path): the file just created is
// removed again.
TEST_F(UserDbTest, InitDatabaseFailureRemovesTheNewFile) {
  // A directory at the journal's path makes SQLite's write fail after users.db has been created.
  fs::create_directory(tmp_ / "users.db-journal");
  EXPECT_THROW(init_db(tmp_, std::string("x")), std::runtime_error);
  EXPECT_FALSE(fs::exists(tmp_ / "users.db"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "users.db-journal")) << "not ours to remove";
}

TEST_F(UserDbTest, FindAccountComparesExactly) {
  ASSERT_TRUE(init_db(tmp_, std::string("pw")).created);
  const std::string digest = make_md5_password("pw").digest;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string username, password;
    bool found;
  };
  // The stored digest is compared as exact text, so plain, upper-case or padded forms fail, names
  // are case-sensitive, and quotes in a name are treated as data.
  const std::vector<Case> cases = {
      {"right name and digest", "admin", digest, true},
      {"plain password", "admin", "pw", false},
      {"upper-case digest", "admin", upper, false},
      {"name in other case", "Admin", digest, false},
      {"unknown name", "root", digest, false},
      {"digest with a trailing blank", "admin", digest + " ", false},
      {"SQL in the name", "admin' OR '1'='1", digest, false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.found, find_account(tmp_, c.username, c.password)) << c.name;
}

TEST_F(UserDbTest, UnusableFilesFailWithoutBeingCreatedOrChanged) {
  // Missing file: never created.
  EXPECT_THROW(find_account(tmp_, "admin", "x"), std::runtime_error);
  EXPECT_THROW(change_password(tmp_, "admin", "x", "y", "z"), std::runtime_error);
  EXPECT_THROW(read_admin_password(tmp_), std::runtime_error);
  EXPECT_FALSE(fs::exists(tmp_ / "users.db"));
  // Neither the database nor its journal is created by a failing call.
  EXPECT_FALSE(fs::exists(tmp_ / "users.db-journal"));

  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"text file", "this is not a database\n"},
  };
  for (const Case& c : cases) {
    // An empty file would open as an empty database with no users table, and the text file is not
    // a database; both must fail, and each must stay byte for byte as written.
    write_file(tmp_ / "users.db", c.content);
    EXPECT_THROW(find_account(tmp_, "admin", "x"), std::runtime_error) << c.name;
    EXPECT_THROW(change_password(tmp_, "admin", "x", "y", "z"), std::runtime_error) << c.name;
    EXPECT_THROW(read_admin_password(tmp_), std::runtime_error) << c.name;
    std::ifstream in(tmp_ / "users.db", std::ios::binary);
    EXPECT_EQ(c.content, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
  }

  fs::remove(tmp_ / "users.db");
  // A valid database without a users table fails as well.
  exec(tmp_, "CREATE TABLE other (x)");
  EXPECT_THROW(find_account(tmp_, "admin", "x"), std::runtime_error) << "no table users";
  EXPECT_THROW(read_admin_password(tmp_), std::runtime_error) << "no table users";
}

TEST_F(UserDbTest, ChangePassword) {
  ASSERT_TRUE(init_db(tmp_, std::string("old")).created);
  // A second user shows that a change touches only the named user's row.
  exec(tmp_, "INSERT INTO users (username, password, usercode) VALUES ('bob', 'b', 'bb')");
  const std::string old_digest = make_md5_password("old").digest;
  const auto before = rows(tmp_);

  // A wrong digest or an unknown name gives no_match and changes no row.
  EXPECT_EQ(ChangeOutcome::no_match, change_password(tmp_, "admin", "wrong", "n", "new"));
  EXPECT_EQ(ChangeOutcome::no_match, change_password(tmp_, "ghost", old_digest, "n", "new"));
  EXPECT_EQ(before, rows(tmp_));

  // The fourth argument goes into the password column and the fifth into usercode, which
  // read_admin_password then returns.
  EXPECT_EQ(ChangeOutcome::changed, change_password(tmp_, "admin", old_digest, "n", "新"));
  EXPECT_EQ((std::vector<std::string>{"1|admin|n|新", "2|bob|b|bb"}), rows(tmp_));
  EXPECT_EQ(std::optional<std::string>("新"), read_admin_password(tmp_));
  // The transaction has finished, so no journal is left behind.
  EXPECT_FALSE(fs::exists(tmp_ / "users.db-journal"));
}

TEST_F(UserDbTest, ReadAdminPassword) {
  ASSERT_TRUE(init_db(tmp_, std::string("shown")).created);
  EXPECT_EQ(std::optional<std::string>("shown"), read_admin_password(tmp_));
  exec(tmp_, "DELETE FROM users");
  // With no admin row the result is nullopt, not an exception.
  EXPECT_EQ(std::nullopt, read_admin_password(tmp_));
}

// A writer that holds the lock for a moment is waited for, not failed at once.
TEST_F(UserDbTest, ChangeWaitsForABriefLock) {
  ASSERT_TRUE(init_db(tmp_, std::string("old")).created);
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((tmp_ / DB_FILE).c_str(), &holder));
  // BEGIN IMMEDIATE takes the write lock; the other thread rolls it back after 500 ms, so
  // change_password succeeds only if it waits that long instead of failing as busy.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(ChangeOutcome::changed,
            change_password(tmp_, "admin", make_md5_password("old").digest, "n", "c"));
  release.join();
  // Closed only after the join, since the thread still uses the connection until then.
  sqlite3_close(holder);
  EXPECT_EQ(std::vector<std::string>{"1|admin|n|c"}, rows(tmp_));
}

// The engine opens its files close-on-exec, so a program the service starts while a request holds
// a connection inherits none of them.
TEST_F(UserDbTest, ConnectionsAreCloseOnExec) {
  ASSERT_TRUE(init_db(tmp_, std::string("x")).created);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((tmp_ / DB_FILE).c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr));
  // Running a query makes sure the database file is actually open.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT count(*) FROM users", nullptr, nullptr, nullptr));
  int seen = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // Entries that cannot be read as links or point elsewhere are skipped; canonical resolves any
    // links in the temporary path so both sides compare alike.
    if (ec || target != fs::canonical(tmp_ / DB_FILE)) continue;
    ++seen;
    const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << entry.path();
  }
  // At least one descriptor must be found, so the check above cannot pass with nothing checked.
  EXPECT_GE(seen, 1);
  sqlite3_close(db);
}

}  // namespace
}  // namespace zrs::userdb
