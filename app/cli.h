// The command line of zrs-manage: --host, --port, --conf.
#pragma once

#include <ostream>
#include <string>
#include <variant>

namespace zrs {

struct Options {
  std::string host = "0.0.0.0";
  long long port = 5000;
  std::string conf = "/etc/zrs-manage";
};

// The options, or the exit status after the help (0, written to `out`) or a usage error
// (2, usage and the problem written to `err`).
std::variant<Options, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err);

}  // namespace zrs
