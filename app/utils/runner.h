// Running programs: the plain and the JSON form of a run, each reduced to a CommandResult.
//
// A run starts the program with posix_spawn (no shell; a bare name is looked up on PATH) in a
// process group of its own, drains standard output and standard error together, waits for it,
// and decodes both streams as UTF-8 (invalid bytes dropped, CR LF and CR turned into LF).
// Nothing throws: every failure is a CommandResult.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zrs {

struct CommandResult {
  int code = 500;       // 200 success; 500 failed or cannot be run; 501 output is not JSON
  std::string message;  // never empty
  nlohmann::json data;  // parsed document (JSON form) or output text (plain form); null otherwise
};

// Limits on one run. A run past its time limit has its whole process group killed; a run whose
// two streams together exceed max_output is killed the same way. Both answer 500 with
// "执行命令时出错：" and a description that says which limit was hit.
struct RunLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::size_t max_output = std::size_t{1} << 30;
};

// Process-wide limits; set once at start-up (ZRS_MANAGE_RUN_TIMEOUT, in seconds) before serving.
// Until set_run_limits is called they are the defaults above. Reads and writes are atomic: no lock.
void set_run_limits(const RunLimits& limits);
RunLimits run_limits();

// The name of the text encoding that the system's locale prefers, as the JSON form reports it in
// its "sys_encoding:" line: the codeset of the locale the environment selects (LC_ALL, LC_CTYPE,
// LANG), read once; "UTF-8" for the C/POSIX locale, whose ASCII the decoding reads as UTF-8.
const std::string& preferred_encoding();

// The raw outcome of starting and waiting for a program, without trace lines or decoding.
struct ProcessOutput {
  bool started = false;  // false: `error` says why it could not be run (or was killed at a limit)
  std::string error;     // description of the failure to run
  int exit_status = -1;  // 0..255 when it exited; -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, when exit_status is -1
  std::string out;       // standard output bytes
  std::string err;       // standard error bytes
};
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args);

// UTF-8 with the invalid bytes dropped and CR LF / lone CR turned into LF.
std::string decode_output(std::string_view bytes);

// The same, done in place (the text only ever shrinks): for outputs of many megabytes.
void decode_output_in_place(std::string& bytes);

// Plain form: on success `data` is the standard output text.
CommandResult run_command(const std::string& program, const std::vector<std::string>& args);

// JSON form: on success `data` is the parsed document.
CommandResult run_command_json(const std::string& program, const std::vector<std::string>& args);

}  // namespace zrs
