// Reading the guard's filter log: the text that `log show -t filter` prints, one record per line,
// its fields in square brackets. The lines are read into compact records that point into the log
// text, filtered, and written straight into the JSON answer piece by piece, so that a log of
// millions of lines never exists a second time as a document in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zrs {

// A line with fewer fields than this is skipped.
inline constexpr std::size_t kLogFieldCount = 14;

// Finds the fields of one line (a line end inside it counts as ordinary text). Scanning from the
// left, a "[" opens a field only when some "]" follows it; the field's contents run to the first
// "]" after it and may hold "[". Stores at most `max_fields` fields into `fields` and returns how
// many it stored; the scan stops there.
std::size_t scan_log_fields(std::string_view line, std::string_view* fields,
                            std::size_t max_fields);

// An optional "-" followed by one or more decimal digits and nothing else, within 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// One usable line of the log. The views point into the log text.
struct LogRecord {
  std::int64_t time = 0;      // field 0: seconds since the epoch
  std::string_view process;   // field 2; written as null when empty
  std::string_view action;    // field 6
  std::string_view rule;      // field 7
  std::string_view protocol;  // field 9
  std::string_view src_ip;    // field 10
  std::int64_t src_port = 0;  // field 11
  std::string_view des_ip;    // field 12
  std::int64_t des_port = 0;  // field 13
};

// The record of one line, or nothing when the line has fewer than 14 fields or its field 0, 11 or
// 13 is not a whole number.
std::optional<LogRecord> read_log_line(std::string_view line);

// Takes the next line of `text` from `pos` on, advancing `pos` past its line end (LF, CR LF or a
// lone CR). False when no line is left; a final line without a line end is still a line.
bool next_log_line(std::string_view text, std::size_t& pos, std::string_view& line);

// Epoch seconds as local time "YYYY-MM-DD HH:MM:SS" (localtime_r), remembered per local minute so
// that a log of many lines in the same minute asks the C library once. One per thread of work.
struct LocalTimeCache {
  std::int64_t minute_first = 1;  // epoch seconds covered by the cached minute: [first, last]
  std::int64_t minute_last = 0;
  char minute_text[17] = {};  // "YYYY-MM-DD HH:MM:"
  std::int64_t second = 0;    // the last second formatted
  bool second_valid = false;
  char text[19] = {};
  std::optional<std::int64_t> key;  // parse_date_time of `text`, once asked for
  bool key_known = false;
};

// The local time of `epoch`, or nothing when it has no such form (the C library cannot convert it,
// or its year is outside 0 to 9999). The view lives until the next call with the same cache.
std::optional<std::string_view> format_local_time(LocalTimeCache& cache, std::int64_t epoch);

// The filters of GET "/api/log". Empty texts and zero ports filter nothing.
struct LogFilter {
  std::optional<std::int64_t> start;  // parse_date_time keys, inclusive
  std::optional<std::int64_t> end;
  std::string src_ip;
  std::string des_ip;
  std::string protocol;
  std::string action;
  std::int64_t src_port = 0;
  std::int64_t des_port = 0;
};

// Appends the log entry of `record` with time `time_text`, as write_json writes the object
// {Action, DesIp, DesPort, Process, Protocol, Rule, SrcIp, SrcPort, Time} (no final newline).
void append_log_entry(std::string& out, const LogRecord& record, std::string_view time_text);

// The answer {"code":200,"data":{"list":[...],"total":N},"message":...} written piece by piece:
// each call of write_log_answer_chunk appends about `chunk_bytes` (at least that much, or the
// rest; the last entry may run past it) to `out`, whatever `out` held before, and
// returns false once the answer is complete, final newline included. `text` must outlive it.
struct LogAnswerWriter {
  std::string_view text;
  LogFilter filter;
  std::string message;  // the answer's message, as UTF-8 text
  std::size_t pos = 0;
  std::size_t total = 0;
  int stage = 0;  // 0: head not written; 1: writing entries; 2: done
  LocalTimeCache times;
};

bool write_log_answer_chunk(LogAnswerWriter& writer, std::string& out, std::size_t chunk_bytes);

// The whole answer at once (tests and benchmarks).
std::string write_log_answer(std::string_view text, const LogFilter& filter,
                             std::string_view message);

}  // namespace zrs
