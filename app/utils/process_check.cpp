// The process check runs the system's process lister and applies the rule of its platform:
//
//   Linux    `ps -C zrs -o cmd=`: the guard runs when one command line is exactly "zrs" or
//            "/usr/bin/zrs" (white space around it ignored, case-sensitive). A guard started with
//            arguments, such as the stop command "zrs --quit" while it runs, does not count.
//   Windows  `tasklist`: the guard runs when the lower-cased name occurs anywhere in the
//            lower-cased listing. The listing is GBK; this build decodes GBK only on Windows
//            itself (see decode_tasklist_output), so on other systems the branch reports a failure.
//   other    nothing runs; the guard counts as not running.
//
// The lister's exit status is not looked at, and no trace line is written: the callers write
// their own.
#include "utils/process_check.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "utils/runner.h"
#include "utils/utf8.h"

namespace zrs {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Lines split at LF, CR LF and a lone CR, the way a text reader sees them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The offset of the first byte that does not belong to well-formed UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const int length = utf8::read_sequence(bytes + i, text.size() - i, code_point);
    if (length < 0) return i;
    i += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// tasklist writes in the console's code page (GBK on the hosts the guard ships for). Decoding it
// needs the Windows code-page conversion, which is not part of this build; until the service is
// built for Windows this branch ends as a failure, which the check turns into "not running".
std::optional<std::string> decode_tasklist_output(std::string_view /*bytes*/, std::string& error) {
  error = "decoding GBK output is not supported on this platform";
  return std::nullopt;
}

}  // namespace

ProcessCheck check_linux_listing(std::string_view ps_output) {
  if (const auto bad = first_invalid_utf8(ps_output)) {
    return {false, "ps output is not valid UTF-8 at byte " + std::to_string(*bad)};
  }
  ProcessCheck result;
  const auto lines = split_lines(trim(ps_output));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result.listing += '\n';
    result.listing += lines[i];
    const auto line = trim(lines[i]);
    if (line == "zrs" || line == "/usr/bin/zrs") result.exists = true;
  }
  return result;
}

ProcessCheck check_windows_listing(std::string_view decoded_tasklist, std::string_view name) {
  ProcessCheck result;
  result.exists = ascii_lower(decoded_tasklist).find(ascii_lower(name)) != std::string::npos;
  result.listing = std::string(decoded_tasklist);
  return result;
}

ProcessCheck check_unsupported_os(std::string_view os_name) {
  return {false, "Unsupported OS: " + std::string(os_name)};
}

std::optional<GuardCommand> guard_command(std::string_view os, bool start) {
  if (os == "Linux") return start ? GuardCommand{"zrs", {}} : GuardCommand{"zrs", {"--quit"}};
  if (os == "Windows") return GuardCommand{"zrs-mng", {start ? "start" : "stop"}};
  return std::nullopt;
}

std::string os_name() {
#ifdef _WIN32
  return "Windows";
#else
  struct utsname info {};
  if (uname(&info) != 0) return "";
  return info.sysname;
#endif
}

ProcessCheck check_process_exists(std::string_view name) {
  const std::string os = os_name();
  if (os == "Linux") {
    // Always the guard's own name: the caller's name plays no part on Linux.
    const ProcessOutput run = run_process("ps", {"-C", "zrs", "-o", "cmd="});
    if (!run.started) return {false, run.error};
    return check_linux_listing(run.out);
  }
  if (os == "Windows") {
    const ProcessOutput run = run_process("tasklist", {});
    if (!run.started) return {false, run.error};
    std::string error;
    const auto decoded = decode_tasklist_output(run.out, error);
    if (!decoded) return {false, error};
    return check_windows_listing(*decoded, name);
  }
  return check_unsupported_os(os);
}

}  // namespace zrs
