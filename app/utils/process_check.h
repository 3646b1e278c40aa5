// Whether the guard process runs (`ps -C zrs -o cmd=` on Linux, `tasklist` on Windows), and the
// commands that start and stop it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrs {

struct ProcessCheck {
  bool exists = false;
  std::string listing;  // the listing the decision was made on, or the failure's text
};

// Runs the lister of this system (found on PATH, no shell, exit status ignored) and applies its
// rule. Never fails: a lister that cannot be run gives false with the failure's text. On Linux the
// guard's name "zrs" is always asked for; `name` serves the Windows rule. Writes no trace line.
ProcessCheck check_process_exists(std::string_view name);

// The decision rules, as pure functions of the lister's output.
// Linux: the bytes `ps -C zrs -o cmd=` printed; output that is not UTF-8 is a failure (false).
ProcessCheck check_linux_listing(std::string_view ps_output);
// Windows: the listing already decoded from GBK; one case-insensitive substring test.
ProcessCheck check_windows_listing(std::string_view decoded_tasklist, std::string_view name);
// Any other system: false with "Unsupported OS: <name>".
ProcessCheck check_unsupported_os(std::string_view os_name);

// The guard's start or stop command on the system named `os`: `zrs` / `zrs --quit` on Linux,
// `zrs-mng start` / `zrs-mng stop` on Windows, none elsewhere. The program is a bare name, to be
// looked up on PATH and started under that name (so that the guard's command line reads "zrs").
struct GuardCommand {
  std::string program;
  std::vector<std::string> args;
};
std::optional<GuardCommand> guard_command(std::string_view os, bool start);

// The operating system's name as the system reports it ("Linux", "Windows", ...).
std::string os_name();

}  // namespace zrs
