// zrctl: creates the user database of zrs-manage with its admin account (`init`) and shows that
// account's password (`info`). Works on /etc/zrs-manage/users.db only.
//
// Every outcome the administrator can act on is a line on standard output and exit status 0; a
// failure of the system (a directory or file that cannot be created, a file that is not a user
// database) is a line on standard error and exit status 1.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "userdb.h"

namespace {

namespace userdb = zrs::userdb;

constexpr std::string_view kConfDir = "/etc/zrs-manage";
constexpr std::string_view kUsage = "Usage: zrctl info";
constexpr int kFailure = 1;

using Words = std::span<const std::string>;

// zrctl init [password]
int run_init(Words words) {
  std::optional<std::string> password;
  if (words.size() >= 2) password = words[1];
  const userdb::InitOutcome outcome = userdb::init_db(std::filesystem::path(kConfDir), password);
  if (!outcome.created) {
    std::cout << "Data already loaded\n";
  } else {
    std::cout << "Data initialization finished. Default user: admin / " << outcome.password << '\n';
  }
  return 0;
}

// zrctl info
int run_info(Words) {
  const std::filesystem::path dir(kConfDir);
  struct stat st {};
  if (lstat((dir / userdb::DB_FILE).c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      throw std::runtime_error(std::string("cannot examine the user database: ") +
                               std::strerror(errno));
    }
    std::cout << "Database has not been initialized.\n";
    return 0;
  }
  const std::optional<std::string> usercode = userdb::read_admin_password(dir);
  if (!usercode) {
    std::cout << "Admin user not found.\n";
    return 0;
  }
  const std::string rule(60, '=');
  std::cout << rule << '\n'
            << std::string(24, ' ') << "SYSTEM INFO" << std::string(25, ' ') << '\n'
            << rule << '\n'
            << "Default user: admin / " << *usercode << '\n'
            << rule << '\n';
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(Words words);
};

constexpr Command kCommands[] = {
    {"init", run_init},
    {"info", run_info},
};

int dispatch(Words words) {
  if (words.empty()) {
    std::cout << kUsage << '\n';
    return 0;
  }
  for (const Command& command : kCommands) {
    if (words[0] == command.name) return command.run(words);
  }
  std::cout << "Unknown command: " << words[0] << '\n' << kUsage << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  int status = kFailure;
  try {
    status = dispatch(words);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zrctl: " << e.what() << '\n';
    return kFailure;
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "zrctl: cannot write to standard output\n";
    return kFailure;
  }
  return status;
}
