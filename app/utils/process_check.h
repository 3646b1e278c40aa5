// Whether the guard process runs: `ps -C zrs -o cmd=` on Linux, `tasklist` on Windows.
#pragma once

#include <string>
#include <string_view>

namespace zrs {

struct ProcessCheck {
  bool exists = false;
  std::string listing;  // the listing the decision was made on, or the failure's text
};

// Never fails: a listing program that cannot be run gives false with the failure's text.
ProcessCheck check_process_exists(std::string_view name);

// The decision rules, as pure functions of the listing text.
ProcessCheck check_linux_listing(std::string_view ps_output);
ProcessCheck check_windows_listing(std::string_view decoded_tasklist, std::string_view name);
ProcessCheck check_unsupported_os(std::string_view os_name);

// The operating system's name as the system reports it ("Linux", "Windows", ...).
std::string os_name();

}  // namespace zrs
