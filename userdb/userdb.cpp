#include "userdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

namespace zrs::userdb {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kAdmin = "admin";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS users ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "username TEXT UNIQUE NOT NULL, "
    "password TEXT NOT NULL, "
    "usercode TEXT NOT NULL)";
constexpr const char* kInsertAdmin =
    "INSERT INTO users (username, password, usercode) "
    "SELECT ?1, ?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM users WHERE username = ?1)";
constexpr const char* kFindAccount = "SELECT id FROM users WHERE username = ?1 AND password = ?2";
constexpr const char* kChangePassword =
    "UPDATE users SET password = ?1, usercode = ?2 WHERE username = ?3";
constexpr const char* kReadAdminPassword = "SELECT usercode FROM users WHERE username = ?1";

[[noreturn]] void fail_errno(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// One SQLite connection, closed when it goes out of scope.
class Connection {
 public:
  explicit Connection(const fs::path& path) : path_(path.string()) {
    // Read-write without SQLITE_OPEN_CREATE: a missing file stays missing. SQLite's own files are
    // opened close-on-exec, so children started by the service inherit none of them.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
    sqlite3_extended_result_codes(db_, 1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close(db_); }

  sqlite3* get() const { return db_; }

  [[noreturn]] void fail(std::string_view what) const {
    throw std::runtime_error(path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_));
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("statement");
  }

  // Rolls back an open transaction; used on the way out of a failure, so it never throws.
  void rollback() noexcept {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// One prepared statement with text parameters.
class Statement {
 public:
  Statement(Connection& connection, const char* sql) : connection_(connection) {
    if (sqlite3_prepare_v2(connection.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      connection.fail("prepare");
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      connection_.fail("bind");
    }
    return *this;
  }

  // True while there is a row; false when the statement is done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.fail("step");
  }

  std::string column_text(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    return text ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
  }

 private:
  Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

fs::path db_path(const fs::path& dir) {
  return dir / DB_FILE;
}

// Whether anything at all (a file, a directory, a dangling link) exists at `path`.
bool anything_at(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail_errno("cannot examine " + path.string(), errno);
}

void remove_directories(const std::vector<fs::path>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

// Creates `dir` and its missing parents with mode 0700; returns those it made, outermost first.
// On failure removes what it made and throws.
std::vector<fs::path> make_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) fail_errno("cannot create directory " + dir.string(), errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) == 0) {
      made.push_back(*it);
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    remove_directories(made);
    fail_errno("cannot create directory " + it->string(), error);
  }
  return made;
}

void fill_new_database(const fs::path& path, const std::string& password) {
  const Digest digest = make_md5_password(password);
  Connection db(path);
  try {
    db.exec("BEGIN IMMEDIATE");
    db.exec(kCreateTable);
    Statement insert(db, kInsertAdmin);
    insert.bind(1, kAdmin).bind(2, digest.digest).bind(3, password).step();
    db.exec("COMMIT");
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

Digest make_md5_password(std::string_view password, std::string_view salt) {
  std::string input;
  input.reserve(password.size() + salt.size());
  input.append(password).append(salt);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), md.data(), &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return {std::move(hex), std::string(salt)};
}

std::string generate_simple_pwd(std::size_t length) {
  // Bytes of 248 and above are drawn again: 248 is the largest multiple of 62 that fits in a byte,
  // so every character keeps the same chance.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 64> buffer{};
  while (out.size() < length) {
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
      throw std::runtime_error("secure random source unavailable");
    }
    for (unsigned char byte : buffer) {
      if (out.size() == length) break;
      if (byte < kLimit) out.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
  }
  return out;
}

InitOutcome init_db(const fs::path& dir, std::optional<std::string> password) {
  const fs::path path = db_path(dir);
  if (anything_at(path)) return {};
  const std::vector<fs::path> made = make_directories(dir);
  std::string used;
  int fd = -1;
  try {
    used = password ? std::move(*password) : generate_simple_pwd();
    // The file holds the password in plain text (`usercode`): it is created 0600 before SQLite
    // sees it, and exclusively, so an existing file is never taken over.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } catch (...) {
    remove_directories(made);
    throw;
  }
  if (fd < 0) {
    const int error = errno;
    remove_directories(made);
    if (error == EEXIST) return {};
    fail_errno("cannot create " + path.string(), error);
  }
  const bool mode_set = fchmod(fd, 0600) == 0;
  const int mode_error = errno;
  close(fd);
  try {
    if (!mode_set) fail_errno("cannot set the mode of " + path.string(), mode_error);
    fill_new_database(path, used);
  } catch (...) {
    unlink(path.c_str());
    unlink((path.string() + "-journal").c_str());
    remove_directories(made);
    throw;
  }
  return {true, std::move(used)};
}

bool find_account(const fs::path& dir, std::string_view username, std::string_view password) {
  Connection db(db_path(dir));
  Statement find(db, kFindAccount);
  return find.bind(1, username).bind(2, password).step();
}

ChangeOutcome change_password(const fs::path& dir, std::string_view username,
                              std::string_view old_password, std::string_view new_password,
                              std::string_view usercode) {
  Connection db(db_path(dir));
  try {
    // The write lock is taken first, so no other writer slips in between the check of the old
    // password and the update.
    db.exec("BEGIN IMMEDIATE");
    {
      Statement find(db, kFindAccount);
      if (!find.bind(1, username).bind(2, old_password).step()) {
        db.rollback();
        return ChangeOutcome::no_match;
      }
    }
    {
      Statement change(db, kChangePassword);
      change.bind(1, new_password).bind(2, usercode).bind(3, username).step();
      if (sqlite3_changes(db.get()) != 1)
        throw std::runtime_error("password change: no row updated");
    }
    db.exec("COMMIT");
  } catch (...) {
    db.rollback();
    throw;
  }
  return ChangeOutcome::changed;
}

std::optional<std::string> read_admin_password(const fs::path& dir) {
  Connection db(db_path(dir));
  Statement read(db, kReadAdminPassword);
  if (!read.bind(1, kAdmin).step()) return std::nullopt;
  return read.column_text(0);
}

}  // namespace zrs::userdb
