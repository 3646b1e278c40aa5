// users.db: one SQLite table `users` (id, username, password, usercode) in a configuration directory.
// Shared by zrctl, which creates it, and the service, which reads and changes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zrs::userdb {

inline constexpr std::string_view DB_FILE = "users.db";
inline constexpr std::string_view SALT = "@tivkar";

struct Digest {
  std::string digest;  // 32 lower-case hexadecimal digits
  std::string salt;
};

// MD5 over the UTF-8 bytes of password + salt.
Digest make_md5_password(std::string_view password, std::string_view salt = SALT);

// `length` characters drawn uniformly from a-z A-Z 0-9 with the system's secure random source.
std::string generate_simple_pwd(std::size_t length = 8);

struct InitOutcome {
  bool created = false;   // false: something already existed at the path; nothing changed
  std::string password;   // the password used, when created
};

// Creates <dir>/users.db with the admin row unless anything exists at that path. Creates `dir`
// (mode 0700) when missing and the file with mode 0600. Throws std::runtime_error on failure,
// leaving no file behind.
InitOutcome init_db(const std::filesystem::path& dir, std::optional<std::string> password);

}  // namespace zrs::userdb
