// The simulated filter log: <home>/filter.log, one access per line, fields in brackets.
//
//   [time][device][process][pid][user][dir][action][rule][rule id][proto][src ip][src port][dst
//   ip][dst port]
//     0     1       2        3    4     5    6       7       8       9      10       11       12 13
//
// time: epoch seconds; process: may be empty; action: P (passed) or D (blocked); rule: GR global
// policy, TL trusted-device policy, UD IP policy, UK no rule matched; proto: 6, 17 or 1.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "state.h"

namespace sim {

// Most recent lines kept: $ZR_SIM_LOG_MAX_LINES when set and positive, else 1,000,000.
std::size_t log_max_lines();

// Makes plausible log lines from the devices and rules of a state.
class LogGenerator {
 public:
  explicit LogGenerator(const json& state);
  // Appends one line (with its newline) to `out`; returns true for a pass, false for a block.
  bool append_line(std::time_t t, Rng& rng, std::string& out) const;

 private:
  struct Device {
    std::int64_t id;
    std::uint32_t ip;
  };
  struct Rule {
    std::int64_t id;
    int proto;  // 0 for "all"
    std::vector<int> ports;
    std::vector<std::int64_t> white_dev, black_dev;
    bool white_all = false, black_all = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> white_ip, black_ip;
  };
  std::vector<Device> devices_;
  std::vector<Rule> rules_;
  bool default_permit_ = true;
};

// Appends text to the log under the caller's StateLock.
void append_log(const std::string& home, const std::string& text);

// Keeps the newest `max_lines` lines once the log holds more than a tenth above that, so the
// rewrite happens seldom. `state["log_lines"]` holds the current count and is updated. The
// caller holds a StateLock.
void trim_log(const std::string& home, json& state, std::size_t max_lines);

// Number of lines in a file (0 when missing).
std::size_t count_lines(const std::string& path);

// Copies the log to standard output; a missing log prints nothing. Returns false on a write error.
bool stream_log(const std::string& home);

}  // namespace sim
