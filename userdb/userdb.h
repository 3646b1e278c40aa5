// users.db: one SQLite table `users` (id, username, password, usercode) in a configuration
// directory. Shared by zrctl, which creates it, and the service, which reads and changes it.
//
// Every function opens a connection of its own and closes it before it returns; none is shared
// between threads. Every value reaches SQLite as a bound parameter. Database failures (a file that
// is not SQLite, no table `users`, a lock held longer than kBusyTimeout, a missing file where one
// must exist) are thrown as std::runtime_error; the message names no password.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zrs::userdb {

inline constexpr std::string_view DB_FILE = "users.db";
inline constexpr std::string_view SALT = "@tivkar";

// How long a connection waits for a lock held by another connection before it fails.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

struct Digest {
  std::string digest;  // 32 lower-case hexadecimal digits
  std::string salt;
};

// MD5 over the UTF-8 bytes of password + salt.
Digest make_md5_password(std::string_view password, std::string_view salt = SALT);

// `length` characters drawn uniformly from a-z A-Z 0-9 with the system's secure random source.
std::string generate_simple_pwd(std::size_t length = 8);

struct InitOutcome {
  bool created = false;  // false: something already existed at the path; nothing changed
  std::string password;  // the password used, when created
};

// Creates <dir>/users.db with the admin row unless anything exists at that path. Creates `dir`
// (mode 0700) when missing and the file with mode 0600. Throws std::runtime_error on failure,
// leaving no file behind.
InitOutcome init_db(const std::filesystem::path& dir, std::optional<std::string> password);

// The statements below work on an existing <dir>/users.db only: a missing file is an error and is
// never created (nor is a symbolic link at the path followed).

// Whether a row has exactly this `username` and this `password` (the digest), byte for byte.
bool find_account(const std::filesystem::path& dir, std::string_view username,
                  std::string_view password);

enum class ChangeOutcome { changed, no_match };

// In one transaction: finds the row with `username` and `old_password`; when there is one, sets
// its `password` to `new_password` and its `usercode` to `usercode`. On no_match and on any failure
// (thrown) the row is unchanged.
ChangeOutcome change_password(const std::filesystem::path& dir, std::string_view username,
                              std::string_view old_password, std::string_view new_password,
                              std::string_view usercode);

// The `usercode` of the row "admin", or nothing when there is no such row.
std::optional<std::string> read_admin_password(const std::filesystem::path& dir);

}  // namespace zrs::userdb
