// The simulated guard's state on disk, shared by zr-cmd and the zrs daemon.
//
// Everything but the filter log lives in one JSON document, <home>/state.json. Readers open it
// without a lock: writers never change the file in place, they write <home>/state.json.tmp, fsync
// it, rename it over state.json and fsync the directory, so a reader sees either the old or the
// new document and a writer killed at any moment leaves the old one intact. Writers serialise on
// an exclusive flock of <home>/state.lock, held from the read of the state to its rename, so no
// concurrent update is lost. The filter log (<home>/filter.log) is appended to and trimmed under
// the same lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

// A failure of the simulator's own machinery (unreadable state, I/O error).
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state directory: $ZR_SIM_HOME made absolute, or /tmp/zr-sim-<uid> when unset or empty.
// Created (mode 0700) when missing.
std::string sim_home();

std::string state_path(const std::string& home);
std::string log_path(const std::string& home);

// Exclusive flock of <home>/state.lock for the lifetime of the object.
class StateLock {
 public:
  explicit StateLock(const std::string& home);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// A fresh, empty guard: no devices, rules or centers, default action PERMIT.
json default_state();

// Reads state.json; a missing file gives nullopt. Throws StateError when it does not parse.
std::optional<json> read_state(const std::string& home);

// Reads state.json, creating it from default_state() when missing. Callers that change the state
// hold a StateLock and say so with `locked`; read-only callers need not lock.
json load_state(const std::string& home, bool locked = false);

// Replaces state.json atomically (temp file, fsync, rename, fsync of the directory). The caller
// holds a StateLock.
void save_state(const std::string& home, const json& state);

// Writes `data` to `path` atomically through `path`.tmp. The caller holds a StateLock.
void write_file_atomically(const std::string& path, std::string_view data);

// The streaming form of write_file_atomically, for files too large to build in memory: write()
// appends to `path`.tmp; commit() fsyncs and renames it over `path`. Destroyed without commit(),
// it removes the temporary file and leaves `path` as it was.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view data);
  void commit();

 private:
  std::string path_, tmp_;
  int fd_ = -1;
};

// The single-line JSON form that zr-cmd prints: compact, UTF-8, invalid bytes replaced.
std::string dump(const json& value);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string format_local_time(std::time_t t);
// "YYYY-MM-DD" in local time.
std::string format_local_date(std::time_t t);

// Random bytes from the kernel, for registration codes and ids the user can see.
std::uint64_t secure_random();
// A registration code of `length` characters from an alphabet without look-alike letters.
std::string make_auth_code(std::size_t length, const std::function<std::uint64_t()>& next);

// Small deterministic generator for seeding (splitmix64).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi);
  bool chance(double p);

 private:
  std::uint64_t state_;
};

// Moves today's counters to yesterday when the local date has changed since the state last
// counted. Returns true when it changed something.
bool roll_counters(json& state, std::time_t now);

}  // namespace sim
