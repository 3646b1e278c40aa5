// zrs-stage-db <conf-dir> [<password>]: creates <conf-dir>/users.db with the admin row when it is
// missing (with the given password, else a generated one), for staging a service run on a
// development machine and for tests. Never installed.
//
// With --print-password it then prints the admin password in force, as `zrctl info` does for the
// installed database: the run command shows it to the person who started it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "userdb.h"

int main(int argc, char** argv) {
  bool print_password = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--print-password") == 0) {
    print_password = true;
    first = 2;
  }
  const int words = argc - first;
  if (words < 1 || words > 2) {
    std::fprintf(stderr, "usage: zrs-stage-db [--print-password] <conf-dir> [<password>]\n");
    return 2;
  }
  const char* dir = argv[first];
  std::optional<std::string> password;
  if (words == 2) password = argv[first + 1];
  try {
    const auto outcome = zrs::userdb::init_db(dir, password);
    if (!print_password) {
      std::printf("%s\n", outcome.created ? "users.db created" : "users.db already present");
      return 0;
    }
    const auto in_force = zrs::userdb::read_admin_password(dir);
    if (!in_force) {
      std::fprintf(stderr, "zrs-stage-db: %s/users.db has no admin account\n", dir);
      return 1;
    }
    std::printf("%s\n", in_force->c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrs-stage-db: %s\n", e.what());
    return 1;
  }
}
