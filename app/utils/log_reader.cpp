// Each turn of write_log_answer_chunk takes the next line of the log text, finds its first 14
// fields with memchr, reads them into a LogRecord of views, checks the filters and appends the
// entry to the answer, until the chunk is full. Nothing of a line outlives its turn but the count
// and the cached local minute, so the answer costs no memory beyond the log text and one chunk.
#include "utils/log_reader.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "utils/json_writer.h"
#include "utils/match.h"

namespace zrs {
namespace {

const char* find_byte(const char* from, const char* end, char byte) {
  if (from >= end) return nullptr;
  return static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
}

void put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD HH:MM:" of `tm` into `out`; false when the year has no four-digit form.
bool put_minute(const std::tm& tm, char* out) {
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return false;
  put_digits(out, static_cast<int>(year), 4);
  out[4] = '-';
  put_digits(out + 5, tm.tm_mon + 1, 2);
  out[7] = '-';
  put_digits(out + 8, tm.tm_mday, 2);
  out[10] = ' ';
  put_digits(out + 11, tm.tm_hour, 2);
  out[13] = ':';
  put_digits(out + 14, tm.tm_min, 2);
  out[16] = ':';
  return true;
}

bool to_local(std::int64_t epoch, std::tm& tm) {
  const auto seconds = static_cast<std::time_t>(epoch);
  if (static_cast<std::int64_t>(seconds) != epoch) return false;
  return localtime_r(&seconds, &tm) != nullptr;
}

bool same_minute(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// The key to compare with the time filters, for the text the cache holds.
const std::optional<std::int64_t>& time_key(LocalTimeCache& cache) {
  if (!cache.key_known) {
    cache.key = parse_date_time(std::string_view(cache.text, sizeof cache.text));
    cache.key_known = true;
  }
  return cache.key;
}

bool keeps(const LogFilter& filter, const LogRecord& record, LocalTimeCache& times) {
  if (filter.start || filter.end) {
    const auto& key = time_key(times);
    if (!key) return false;
    if (filter.start && *key < *filter.start) return false;
    if (filter.end && *key > *filter.end) return false;
  }
  if (!filter.src_ip.empty() && record.src_ip != filter.src_ip) return false;
  if (!filter.des_ip.empty() && record.des_ip != filter.des_ip) return false;
  if (!filter.protocol.empty() && record.protocol != filter.protocol) return false;
  // A device id would stand here; the log's lines carry none, so it filters nothing.
  if (!filter.action.empty() && record.action != filter.action) return false;
  if (filter.src_port != 0 && record.src_port != filter.src_port) return false;
  if (filter.des_port != 0 && record.des_port != filter.des_port) return false;
  return true;
}

void append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

std::size_t scan_log_fields(std::string_view line, std::string_view* fields,
                            std::size_t max_fields) {
  // A plain byte loop: the fields are short, and a library search per bracket costs more than it
  // saves.
  const char* p = line.data();
  const char* const end = p + line.size();
  std::size_t count = 0;
  while (count < max_fields) {
    while (p < end && *p != '[') ++p;
    if (p == end) break;
    const char* close = p + 1;
    while (close < end && *close != ']') ++close;
    if (close == end) break;  // this "[" and every later one have no "]" after them
    fields[count++] = std::string_view(p + 1, static_cast<std::size_t>(close - p - 1));
    p = close + 1;
  }
  return count;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<LogRecord> read_log_line(std::string_view line) {
  std::string_view fields[kLogFieldCount];
  if (scan_log_fields(line, fields, kLogFieldCount) < kLogFieldCount) return std::nullopt;
  const auto time = parse_whole_number(fields[0]);
  const auto src_port = parse_whole_number(fields[11]);
  const auto des_port = parse_whole_number(fields[13]);
  if (!time || !src_port || !des_port) return std::nullopt;
  LogRecord record;
  record.time = *time;
  record.process = fields[2];
  record.action = fields[6];
  record.rule = fields[7];
  record.protocol = fields[9];
  record.src_ip = fields[10];
  record.src_port = *src_port;
  record.des_ip = fields[12];
  record.des_port = *des_port;
  return record;
}

bool next_log_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  const char* const start = text.data() + pos;
  const char* const end = text.data() + text.size();
  const char* lf = find_byte(start, end, '\n');
  const char* line_end = lf != nullptr ? lf : end;
  if (const char* cr = find_byte(start, line_end, '\r'); cr != nullptr) {
    line = std::string_view(start, static_cast<std::size_t>(cr - start));
    pos += line.size() + 1;
    if (pos < text.size() && text[pos] == '\n') ++pos;  // CR LF
    return true;
  }
  line = std::string_view(start, static_cast<std::size_t>(line_end - start));
  pos += line.size() + (lf != nullptr ? 1 : 0);
  return true;
}

std::optional<std::string_view> format_local_time(LocalTimeCache& cache, std::int64_t epoch) {
  const std::string_view text(cache.text, sizeof cache.text);
  if (cache.second_valid && cache.second == epoch) return text;
  cache.second_valid = false;
  cache.key_known = false;

  if (epoch < cache.minute_first || epoch > cache.minute_last) {
    cache.minute_first = 1;  // empty until this minute proves sound
    cache.minute_last = 0;
    std::tm tm{};
    if (!to_local(epoch, tm) || !put_minute(tm, cache.text)) return std::nullopt;
    put_digits(cache.text + 17, tm.tm_sec, 2);
    cache.second = epoch;
    cache.second_valid = true;
    // The whole minute around `epoch` can be reused when its first and last second read as the
    // same local minute: not so across an offset change that falls inside a minute, nor in a
    // minute that holds a leap second.
    std::tm first{};
    std::tm last{};
    if (tm.tm_sec < 60 && to_local(epoch - tm.tm_sec, first) && first.tm_sec == 0 &&
        same_minute(first, tm) && to_local(epoch - tm.tm_sec + 59, last) && last.tm_sec == 59 &&
        same_minute(last, tm)) {
      cache.minute_first = epoch - tm.tm_sec;
      cache.minute_last = cache.minute_first + 59;
      std::memcpy(cache.minute_text, cache.text, sizeof cache.minute_text);
    }
    return text;
  }
  std::memcpy(cache.text, cache.minute_text, sizeof cache.minute_text);
  put_digits(cache.text + 17, static_cast<int>(epoch - cache.minute_first), 2);
  cache.second = epoch;
  cache.second_valid = true;
  return text;
}

void append_log_entry(std::string& out, const LogRecord& record, std::string_view time_text) {
  out += "{\"Action\":";
  append_json_string(out, record.action);
  out += ",\"DesIp\":";
  append_json_string(out, record.des_ip);
  out += ",\"DesPort\":";
  append_integer(out, record.des_port);
  out += ",\"Process\":";
  if (record.process.empty()) {
    out += "null";
  } else {
    append_json_string(out, record.process);
  }
  out += ",\"Protocol\":";
  append_json_string(out, record.protocol);
  out += ",\"Rule\":";
  append_json_string(out, record.rule);
  out += ",\"SrcIp\":";
  append_json_string(out, record.src_ip);
  out += ",\"SrcPort\":";
  append_integer(out, record.src_port);
  out += ",\"Time\":\"";
  out += time_text;  // digits, "-", " " and ":" only
  out += "\"}";
}

bool write_log_answer_chunk(LogAnswerWriter& writer, std::string& out, std::size_t chunk_bytes) {
  if (writer.stage == 0) {
    out += "{\"code\":200,\"data\":{\"list\":[";
    writer.stage = 1;
  }
  if (writer.stage == 1) {
    const std::size_t limit = out.size() + chunk_bytes;
    std::string_view line;
    while (out.size() < limit) {
      if (!next_log_line(writer.text, writer.pos, line)) {
        out += "],\"total\":";
        append_integer(out, static_cast<std::int64_t>(writer.total));
        out += "},\"message\":";
        append_json_string(out, writer.message);
        out += "}\n";
        writer.stage = 2;
        break;
      }
      const auto record = read_log_line(line);
      if (!record) continue;
      const auto time_text = format_local_time(writer.times, record->time);
      if (!time_text) continue;  // a time with no local form: skipped like a short line
      if (!keeps(writer.filter, *record, writer.times)) continue;
      if (writer.total != 0) out += ',';
      append_log_entry(out, *record, *time_text);
      ++writer.total;
    }
  }
  return writer.stage != 2;
}

std::string write_log_answer(std::string_view text, const LogFilter& filter,
                             std::string_view message) {
  LogAnswerWriter writer;
  writer.text = text;
  writer.filter = filter;
  writer.message = std::string(message);
  std::string out;
  while (write_log_answer_chunk(writer, out, std::size_t{1} << 16)) {
  }
  return out;
}

}  // namespace zrs
