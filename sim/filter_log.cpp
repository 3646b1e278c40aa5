/*
 * Simulates the filter log file: a generator turns a state's devices and rules into bracketed
 * lines, and free functions append to the file, trim it and stream it. LogGenerator reads the
 * state once in its constructor, and append_line then draws each field from the caller's Rng in a
 * fixed order, so one seed reproduces the same lines. append_log and trim_log expect the caller's
 * StateLock, and trim_log keeps state["log_lines"] in step with the file. stream_log takes the
 * lock itself, only long enough to fix how many bytes it will copy.
 */
#include "filter_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "values.h"

namespace sim {
namespace {

constexpr std::size_t kDefaultMaxLines = 1'000'000;

constexpr const char* kProcesses[] = {
    "/usr/bin/curl",
    "/usr/lib/firefox/firefox",
    "/usr/bin/ssh",
    "/usr/sbin/sshd",
    "/usr/bin/git",
    "/opt/app/bin/agent",
    "C:\\Windows\\System32\\svchost.exe",
    "C:\\Program Files\\Google\\Chrome\\chrome.exe",
    "/usr/bin/python3",
    "/usr/sbin/ntpd",
    "/usr/bin/wget",
    "C:\\Program Files\\WeChat\\WeChat.exe",
};
constexpr const char* kUsers[] = {"root", "admin", "zhangwei", "lina", "wangfang", "SYSTEM"};
constexpr int kCommonPorts[] = {22, 53, 80, 123, 443, 3306, 3389, 5432, 6379, 8080, 8443};
constexpr std::uint32_t kServers[] = {0xAC10000A, 0xAC100014, 0xAC10001E, 0xC0A80105,
                                      0xC0A80164, 0x0A000002, 0x72727272, 0x08080808};

template <std::size_t N, typename T>
const T& pick(const T (&items)[N], Rng& rng) {
  // Uses rng.next() % N, so each call takes exactly one draw from the generator.
  return items[rng.next() % N];
}

void put_field(std::string& out, std::string_view text) {
  out += '[';
  out += text;
  out += ']';
}

void put_field(std::string& out, std::int64_t value) {
  // 24 bytes hold any int64 (at most 20 characters with the sign), so to_chars cannot run out of
  // room and its error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out += '[';
  out.append(buf, end);
  out += ']';
}

void put_ip(std::string& out, std::uint32_t addr) {
  char buf[20];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, buf + sizeof buf, (addr >> shift) & 255).ptr;
    if (shift) *p++ = '.';
  }
  out += '[';
  out.append(buf, p);
  out += ']';
}

int proto_number(const std::string& name) {
  if (name == "tcp") return 6;
  if (name == "udp") return 17;
  if (name == "icmp") return 1;
  // "all" and any unknown name give 0, which append_line takes to mean "pick a random protocol".
  return 0;
}

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The string "all" sets the flag, integers are collected, and any other item is skipped; anything
// that is not an array leaves both outputs untouched.
void read_devices(const json& list, std::vector<std::int64_t>& ids, bool& all) {
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (item.is_string() && item == "all") all = true;
    if (item.is_number_integer()) ids.push_back(item.get<std::int64_t>());
  }
}

void read_ranges(const json& list, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    if (auto range = parse_range(item.get<std::string>())) out.push_back(*range);
  }
}

// The width is computed in 64 bits, so a full range from 0 to 0xFFFFFFFF gives 2^32 and not 0. For
// the range (10, 12), next() % 3 gives 10, 11 or 12.
std::uint32_t in_range(const std::pair<std::uint32_t, std::uint32_t>& range, Rng& rng) {
  return range.first +
         static_cast<std::uint32_t>(rng.next() % (std::uint64_t{range.second} - range.first + 1));
}

}  // namespace

// A value that parse_int rejects or that falls outside 1 to INT64_MAX/2 is ignored, the same as an
// unset variable.
std::size_t log_max_lines() {
  const char* env = std::getenv("ZR_SIM_LOG_MAX_LINES");
  if (env != nullptr) {
    if (auto n = parse_int(env, 1, INT64_MAX / 2)) return static_cast<std::size_t>(*n);
  }
  return kDefaultMaxLines;
}

// Only devices in state "normal" can appear in lines. A missing or unparsable LastOnlineIp falls
// back to a fixed address.
LogGenerator::LogGenerator(const json& state) {
  for (const auto& dev : state.at("devices")) {
    if (dev.value("DeviceState", "") != "normal") continue;
    auto ip = parse_ipv4(dev.value("LastOnlineIp", ""));
    devices_.push_back({dev.value("DeviceID", std::int64_t{0}), ip ? *ip : 0x0A000101u});
  }
  for (const auto& r : state.at("rules")) {
    Rule rule;
    rule.id = r.value("RuleID", std::int64_t{0});
    rule.proto = proto_number(r.value("Protocol", "all"));
    for (const auto& p : r.value("Port", json::array())) {
      if (p.is_number_integer()) rule.ports.push_back(p.get<int>());
    }
    read_devices(r.value("WhiteDev", json::array()), rule.white_dev, rule.white_all);
    read_devices(r.value("BlackDev", json::array()), rule.black_dev, rule.black_all);
    read_ranges(r.value("WhiteIP", json::array()), rule.white_ip);
    read_ranges(r.value("BlackIP", json::array()), rule.black_ip);
    rules_.push_back(std::move(rule));
  }
  // Any value other than "DENY", including a missing one, makes the default a pass.
  default_permit_ = state.value("default_action", "PERMIT") != "DENY";
}

bool LogGenerator::append_line(std::time_t t, Rng& rng, std::string& out) const {
  // This draw happens even when a real device replaces it, so the number of draws per line does
  // not depend on whether devices_ is empty.
  Device dev{0, 0x0A000000u | static_cast<std::uint32_t>(rng.between(0x0101, 0xFFFE))};
  if (!devices_.empty()) dev = devices_[rng.next() % devices_.size()];

  int proto = 0;
  int dst_port = pick(kCommonPorts, rng);
  std::uint32_t dst_ip = pick(kServers, rng);
  bool permit = default_permit_;
  const char* kind = "GR";
  std::int64_t rule_id = 0;

  // When rules exist, 70% of lines take a rule. Its tests run in order: black device, white
  // device, black IP range, white IP range. A rule that matches none of them becomes UK with rule
  // id 0. Lines without a rule keep the default action, and 10% of them are marked UK instead of
  // GR.
  if (!rules_.empty() && rng.chance(0.7)) {
    const Rule& rule = rules_[rng.next() % rules_.size()];
    rule_id = rule.id;
    proto = rule.proto;
    if (!rule.ports.empty()) dst_port = rule.ports[rng.next() % rule.ports.size()];
    if (rule.black_all || contains(rule.black_dev, dev.id)) {
      permit = false;
      kind = "TL";
    } else if (rule.white_all || contains(rule.white_dev, dev.id)) {
      permit = true;
      kind = "TL";
    } else if (!rule.black_ip.empty()) {
      permit = false;
      kind = "UD";
      dst_ip = in_range(rule.black_ip[rng.next() % rule.black_ip.size()], rng);
    } else if (!rule.white_ip.empty()) {
      permit = true;
      kind = "UD";
      dst_ip = in_range(rule.white_ip[rng.next() % rule.white_ip.size()], rng);
    } else {
      kind = "UK";
      rule_id = 0;
    }
  } else if (rng.chance(0.1)) {
    kind = "UK";
  }
  // Rules for "all", and lines without a rule, draw 6, 17 or 1 with weights 7, 2 and 1.
  if (proto == 0) {
    auto r = rng.next() % 10;
    proto = r < 7 ? 6 : (r < 9 ? 17 : 1);
  }
  if (proto == 17 && rng.chance(0.5)) dst_port = 53;
  int src_port = static_cast<int>(rng.between(1024, 65535));
  if (proto == 1) {
    src_port = 0;
    dst_port = 0;
  }

  // Fields are written in the order of the layout in filter_log.h; the random fields drawn here
  // come after the routing draws, so moving a line changes every generated log for a given seed.
  put_field(out, static_cast<std::int64_t>(t));
  put_field(out, dev.id);
  put_field(out, rng.chance(0.12) ? std::string_view() : std::string_view(pick(kProcesses, rng)));
  put_field(out, rng.between(300, 65000));
  put_field(out, pick(kUsers, rng));
  put_field(out, "OUT");
  put_field(out, permit ? "P" : "D");
  put_field(out, kind);
  put_field(out, rule_id);
  put_field(out, proto);
  put_ip(out, dev.ip);
  put_field(out, src_port);
  put_ip(out, dst_ip);
  put_field(out, dst_port);
  out += '\n';
  return permit;
}

void append_log(const std::string& home, const std::string& text) {
  std::string path = log_path(home);
  // O_APPEND places every write at the current end of the file. The loop resumes after short
  // writes and retries on EINTR; any other error closes the descriptor and throws with the errno
  // text.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw StateError("open " + path + ": " + std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      throw StateError("write " + path + ": " + std::strerror(saved));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::size_t count_lines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t lines = 0;
  // The 1 MiB buffer is static, so every call uses the same storage. A missing file counts as 0,
  // and a read error ends the count with the lines seen so far.
  static char buf[1 << 20];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(fd);
  return lines;
}

void trim_log(const std::string& home, json& state, std::size_t max_lines) {
  std::size_t lines = state.value("log_lines", std::size_t{0});
  // Trimming waits for a 10% excess: with max_lines 1,000,000 the file is rewritten only once it
  // passes 1,100,000 lines.
  if (lines <= max_lines + max_lines / 10) return;
  std::string path = log_path(home);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state["log_lines"] = 0;
    return;
  }
  struct stat st {};
  ::fstat(fd, &st);
  auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    state["log_lines"] = 0;
    return;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw StateError("mmap " + path + ": " + std::strerror(errno));
  const char* data = static_cast<const char*>(map);
  // Walk back from the end over max_lines line ends (the last one ends the file).
  std::size_t pos = size;
  std::size_t kept = 0;
  // Trace for "a\nb\nc\n" with max_lines 2: pos goes from 6 to 5; the newline at 3 gives kept 1
  // and pos 3; the newline at 1 gives kept 2, so pos becomes 2 and "b\nc\n" is kept. With fewer
  // lines than max_lines, pos reaches 0 and the whole file is kept.
  if (data[pos - 1] == '\n') --pos;
  while (pos > 0) {
    const char* nl = static_cast<const char*>(::memrchr(data, '\n', pos));
    if (nl == nullptr) {
      pos = 0;
      break;
    }
    if (++kept == max_lines) {
      pos = static_cast<std::size_t>(nl - data) + 1;
      break;
    }
    pos = static_cast<std::size_t>(nl - data);
  }
  // The mapping is released on both the success and the throwing path; the count is then read back
  // from the new file, not assumed to be max_lines.
  try {
    write_file_atomically(path, std::string_view(data + pos, size - pos));
  } catch (...) {
    ::munmap(map, size);
    throw;
  }
  ::munmap(map, size);
  state["log_lines"] = count_lines(path);
}

// A missing file returns true with nothing printed, while any other open failure returns false.
// The size is read under the lock, and only that many bytes are copied afterwards, without the
// lock.
bool stream_log(const std::string& home) {
  std::string path = log_path(home);
  int fd = -1;
  struct stat st {};
  {
    // Under the lock the file ends with a whole line; only that much is copied, however much the
    // daemon appends meanwhile (a trim renames a new file in and leaves this one whole).
    StateLock lock(home);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    ::fstat(fd, &st);
  }
  auto left = static_cast<std::size_t>(st.st_size);
  bool use_sendfile = true;
  static char buf[1 << 20];
  while (left > 0) {
    ssize_t n;
    if (use_sendfile) {
      n = ::sendfile(STDOUT_FILENO, fd, nullptr, left);
      // EINVAL and ENOSYS switch to read/write for the rest of the copy, so an output that
      // sendfile cannot write to still gets the log.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
    } else {
      n = ::read(fd, buf, std::min(left, sizeof buf));
      if (n > 0) {
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
          ssize_t w = ::write(STDOUT_FILENO, chunk.data(), chunk.size());
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            ::close(fd);
            return false;
          }
          chunk.remove_prefix(static_cast<std::size_t>(w));
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;  // the file shrank (trimmed) under us
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace sim
