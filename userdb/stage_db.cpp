// zrs-stage-db <conf-dir> <password>: creates <conf-dir>/users.db with the admin row, for staging a
// service run and for tests. Prints whether it created the file; never the password.
#include <cstdio>
#include <exception>

#include "userdb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zrs-stage-db <conf-dir> <password>\n");
    return 2;
  }
  try {
    const auto outcome = zrs::userdb::init_db(argv[1], std::string(argv[2]));
    std::printf("%s\n", outcome.created ? "users.db created" : "users.db already present");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrs-stage-db: %s\n", e.what());
    return 1;
  }
}
