/*
 * Locates and creates the simulator's home directory, locks it, reads state.json and rewrites it
 * atomically, and supplies the time formatting, random codes and daily counter roll that the
 * commands share. A writer takes a StateLock, calls load_state with locked set, changes the json
 * and calls save_state. save_state turns the document into one record per line and hands the text
 * to AtomicFile, which writes a .tmp file, fsyncs it and renames it into place. Readers call
 * read_state or load_state without the lock. The device count and the device list are always
 * written last, so a page of devices can be cut out by text search.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

// File names inside the home directory; kStateFormat is stored as "format" in every fresh state.
constexpr const char* kStateFile = "state.json";
constexpr const char* kLockFile = "state.lock";
constexpr const char* kLogFile = "filter.log";
constexpr int kStateFormat = 1;

// Must run before anything else touches errno. Callers that close a descriptor first save errno
// and restore it before calling this.
std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// write() may accept fewer bytes than asked, so the loop drops what was written and retries the
// rest. For example, 100 bytes written 60 at a time go out in two calls. EINTR is retried and any
// other error throws.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StateError(errno_text("write " + path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The fstat size only reserves capacity. Reading goes on in 64 KiB chunks until read() returns 0,
// so the result holds whatever the file contains at end of file. EINTR is retried.
std::string read_all(int fd, const std::string& path) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StateError(errno_text("read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Flushes the directory entry that a rename changed, so the new name survives a crash. Only a
// failed open throws; the fsync result is not checked.
void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw StateError(errno_text("open " + dir));
  ::fsync(fd);
  ::close(fd);
}

// "state.json" gives ".", "/state.json" gives "/", and "/tmp/h/state.json" gives "/tmp/h".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// A relative $ZR_SIM_HOME is joined to the current directory. Trailing slashes are stripped,
// keeping a lone "/", so "/tmp/h//" becomes "/tmp/h".
std::string sim_home() {
  const char* env = std::getenv("ZR_SIM_HOME");
  std::string home;
  if (env != nullptr && *env != '\0') {
    home = env;
    if (home.front() != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) throw StateError(errno_text("getcwd"));
      home = std::string(cwd) + "/" + home;
    }
  } else {
    home = "/tmp/zr-sim-" + std::to_string(::getuid());
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Create every missing component, like mkdir -p.
  for (std::size_t pos = 1; pos <= home.size(); ++pos) {
    // Creates each prefix that ends just before a '/' or at the end of the path. For "/tmp/h" that
    // is "/tmp" and then "/tmp/h". EEXIST is accepted, so components that already exist pass
    // through with their mode unchanged.
    if (pos != home.size() && home[pos] != '/') continue;
    std::string part = home.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw StateError(errno_text("mkdir " + part));
  }
  return home;
}

std::string state_path(const std::string& home) {
  return home + "/" + kStateFile;
}
std::string log_path(const std::string& home) {
  return home + "/" + kLogFile;
}

// Creates the lock file if needed and blocks until every other holder has closed it. An
// interrupted flock is retried. Any other failure closes the descriptor, keeping errno for the
// message.
StateLock::StateLock(const std::string& home) {
  std::string path = home + "/" + kLockFile;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw StateError(errno_text("open " + path));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd_);
    errno = saved;
    throw StateError(errno_text("flock " + path));
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// Every call draws a new server AuthCode from secure_random. StartTm and counter_day come from the
// same `now`, and authcode_minute is `now` in whole minutes (now = 1200 gives 20).
json default_state() {
  std::time_t now = std::time(nullptr);
  json server = {
      {"ServerName", "zrs-sim"},
      {"ControlListenPort", 6689},
      {"RegisterListenPort", 6688},
      {"RegisterState", 1},
      {"ServerRegisterService", "normal"},
      {"AuthCode", make_auth_code(8, secure_random)},
      {"IntervalTm", 0},
      {"LeftTm", 0},
      {"StartTm", format_local_time(now)},
      {"todayPermitTimes", 0},
      {"todayDenyTimes", 0},
      {"yesterdayPermitTimes", 0},
      {"yesterdayDenyTimes", 0},
  };
  return json{
      {"format", kStateFormat},
      {"next_device_id", 1},
      {"next_rule_id", 1},
      {"next_center_id", 1},
      {"default_action", "PERMIT"},
      {"counter_day", format_local_date(now)},
      {"authcode_minute", static_cast<std::int64_t>(now / 60)},
      {"log_lines", 0},
      {"versions", {{"cmd", "2.3.1-sim"}, {"zr", "2.3.1-sim"}}},
      {"server", server},
      {"centers", json::array()},
      {"rules", json::array()},
      {"devices", json::array()},
  };
}

// Only ENOENT means "no state"; other open errors throw. The descriptor is closed whether read_all
// returns or throws. Parsing does not throw: unparsable text, a non-object or an object without
// "devices" all become StateError.
std::optional<json> read_state(const std::string& home) {
  std::string path = state_path(home);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw StateError(errno_text("open " + path));
  }
  std::string text;
  try {
    text = read_all(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  json state = json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object() || !state.contains("devices"))
    throw StateError("state file " + path + " is not a simulator state");
  return state;
}

// The first read takes no lock. If the file is missing and the caller holds no lock, it takes one
// and reads again, because another process may have created the file in between. Only then is a
// default state written. A caller passing locked=true already keeps writers out.
json load_state(const std::string& home, bool locked) {
  if (auto state = read_state(home)) return std::move(*state);
  std::optional<StateLock> lock;
  if (!locked) {
    lock.emplace(home);
    if (auto state = read_state(home)) return std::move(*state);  // created meanwhile
  }
  json state = default_state();
  save_state(home, state);
  return state;
}

// If write or commit throws, the AtomicFile destructor removes the .tmp file and the target is
// left as it was.
void write_file_atomically(const std::string& path, std::string_view data) {
  AtomicFile file(path);
  file.write(data);
  file.commit();
}

// The temporary name is fixed at path + ".tmp", so two writers of one path would share it; the
// state lock keeps them apart. O_TRUNC discards a .tmp left by a writer that was killed.
AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throw StateError(errno_text("open " + tmp_));
}

// fd_ is still open only when commit() was not reached or failed at fsync, so only an uncommitted
// temporary file is unlinked.
AtomicFile::~AtomicFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

void AtomicFile::write(std::string_view data) {
  write_all(fd_, data, tmp_);
}

void AtomicFile::commit() {
  // The data is flushed before the rename, so the final name never points at content that has not
  // reached disk. A failed fsync leaves fd_ open, and the destructor then removes the .tmp file.
  if (::fsync(fd_) != 0) throw StateError(errno_text("fsync " + tmp_));
  ::close(fd_);
  // Cleared before the rename so that the destructor neither closes the descriptor twice nor
  // unlinks a file that was renamed.
  fd_ = -1;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp_.c_str());
    errno = saved;
    throw StateError(errno_text("rename " + tmp_));
  }
  // Runs last, after the new name exists, so that the rename itself reaches disk.
  fsync_dir(dir_of(path_));
}

// The output looks like
// {\n"format":1,\n"rules":[\n{…},\n{…}],\n"device_count":2,\n"devices":[\n{…}]\n}, and an empty
// array is written as []. Object members come in the json object's key order. device_count is
// always recomputed from the list rather than copied from the input.
void save_state(const std::string& home, const json& state) {
  // One record per line keeps the file readable and cheap to diff by eye.
  // The device list comes last, so that a page can be read without parsing the whole file
  // (see read_device_page).
  std::string out = "{";
  bool first = true;
  auto put = [&](const std::string& key, const json& value) {
    if (!first) out += ",";
    first = false;
    // The key goes through dump, so it is quoted and escaped like any JSON string.
    out += "\n" + dump(json(key)) + ":";
    if (value.is_array()) {
      out += "[";
      bool first_item = true;
      for (const auto& item : value) {
        out += first_item ? "\n" : ",\n";
        first_item = false;
        out += dump(item);
      }
      out += "]";
    } else {
      out += dump(value);
    }
  };
  for (auto it = state.begin(); it != state.end(); ++it) {
    if (it.key() != "devices" && it.key() != "device_count") put(it.key(), *it);
  }
  const json& devices = state.at("devices");
  put("device_count", json(devices.size()));
  put("devices", devices);
  out += "\n}\n";
  write_file_atomically(state_path(home), out);
}

std::string dump(const json& value) {
  // Compact output with no indent and non-ASCII left unescaped. Invalid UTF-8 becomes U+FFFD
  // instead of making dump throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string format_local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // The 19-character stamp fits the 32-byte buffer; localtime_r avoids the shared static tm of
  // localtime.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string format_local_date(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::uint64_t secure_random() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    // getrandom may return fewer bytes than requested, so the loop keeps filling until all 8 bytes
    // are set. EINTR is retried.
    ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StateError(errno_text("getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::string make_auth_code(std::size_t length, const std::function<std::uint64_t()>& next) {
  // The alphabet has 32 characters, so each character takes 5 bits, low bits first.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  while (code.size() < length) {
    std::uint64_t r = next();
    // One 64-bit draw yields at most 12 characters (60 bits) and its top 4 bits are dropped. A
    // length of 8 needs one draw, and a length of 20 needs two.
    for (int i = 0; i < 12 && code.size() < length; ++i, r >>= 5) code += kAlphabet[r & 31];
  }
  return code;
}

// Each call advances state_ by a fixed odd increment and returns a scrambled copy, so one seed
// always gives the same sequence.
std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::int64_t Rng::between(std::int64_t lo, std::int64_t hi) {
  // The span is computed in unsigned arithmetic and includes both ends. With lo = 1 and hi = 6 the
  // span is 6, so next() % 6 yields 0..5 and the result is 1..6. lo must not exceed hi.
  auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(next() % span);
}

bool Rng::chance(double p) {
  // The top 53 bits scaled by 2^-53 give a double in [0, 1). As a result p = 0 is never true and p
  // >= 1 is always true.
  return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

bool roll_counters(json& state, std::time_t now) {
  std::string today = format_local_date(now);
  // A missing counter_day defaults to today, so such a state is never rolled.
  std::string last = state.value("counter_day", today);
  if (last == today) return false;
  std::string yesterday = format_local_date(now - 24 * 3600);
  // Counts move to yesterday only when the last counting day was the day before. After a longer
  // gap the yesterday fields are zeroed instead, since those counts belong to an older day.
  bool adjacent = (last == yesterday);
  auto roll = [adjacent](json& rec, const char* today_key, const char* yesterday_key) {
    rec[yesterday_key] = adjacent ? rec.value(today_key, 0) : 0;
    rec[today_key] = 0;
  };
  json& server = state["server"];
  roll(server, "todayPermitTimes", "yesterdayPermitTimes");
  roll(server, "todayDenyTimes", "yesterdayDenyTimes");
  // Centers keep a second pair of counters (todayTimes/yesterdayTimes) besides the permit counts.
  for (auto& center : state["centers"]) {
    roll(center, "todayPermitTimes", "yesterdayPermitTimes");
    roll(center, "todayTimes", "yesterdayTimes");
  }
  state["counter_day"] = today;
  return true;
}

}  // namespace sim
