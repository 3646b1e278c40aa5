// The filter-log reader over arbitrary log text. The first byte of the input chooses filters, the
// rest is the log. The answer is one JSON document whose `total` counts its `list`; written in
// small chunks it is the same as written at once; every field the scanner finds lies inside its
// line and holds no "]"; the local-time cache gives, for every line, what a fresh conversion
// gives. The time zone is one with leap seconds and daylight saving time (override: ZRS_FUZZ_TZ).
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "utils/log_reader.h"
#include "utils/match.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* zone = std::getenv("ZRS_FUZZ_TZ");
  setenv("TZ", zone != nullptr ? zone : "right/Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::string_view text = zrs::fuzz::as_text(data + 1, size - 1);

  zrs::LogFilter filter;
  if (flags & 1) filter.start = zrs::parse_date_time("2020-03-29 01:59:00");
  if (flags & 2) filter.end = zrs::parse_date_time("2020-10-25 02:30:00");
  if (flags & 4) filter.protocol = "TCP";
  if (flags & 8) filter.src_ip = "10.0.0.1";
  if (flags & 16) filter.action = "drop";
  if (flags & 32) filter.des_port = 443;

  // Line by line: the scanner, the reader and the time cache.
  zrs::LocalTimeCache cache;
  std::size_t pos = 0;
  std::size_t lines = 0;
  std::string_view line;
  while (zrs::next_log_line(text, pos, line)) {
    ++lines;
    FUZZ_CHECK(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size(),
               "a line lies inside the text");
    FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a line holds no LF");
    std::string_view fields[zrs::kLogFieldCount];
    const std::size_t found = zrs::scan_log_fields(line, fields, zrs::kLogFieldCount);
    FUZZ_CHECK(found <= zrs::kLogFieldCount, "no more fields than asked for");
    for (std::size_t i = 0; i < found; ++i) {
      FUZZ_CHECK(fields[i].data() > line.data() &&
                     fields[i].data() + fields[i].size() < line.data() + line.size(),
                 "a field lies inside its brackets inside the line");
      FUZZ_CHECK(fields[i].find(']') == std::string_view::npos, "a field holds no ]");
      FUZZ_CHECK(fields[i].data()[-1] == '[' && fields[i].data()[fields[i].size()] == ']',
                 "a field stands between [ and ]");
    }
    const auto record = zrs::read_log_line(line);
    if (!record) continue;
    FUZZ_CHECK(found == zrs::kLogFieldCount, "a record has all its fields");
    const auto cached = zrs::format_local_time(cache, record->time);
    zrs::LocalTimeCache fresh_cache;
    const auto fresh = zrs::format_local_time(fresh_cache, record->time);
    FUZZ_CHECK(cached.has_value() == fresh.has_value(), "the cache knows the same times");
    if (cached) {
      FUZZ_CHECK(*cached == *fresh, "the cache gives the same local time");
      FUZZ_CHECK(zrs::parse_date_time(*cached).has_value() || fresh->substr(17) == "60",
                 "a local time reads as a date-time");
    }
  }
  FUZZ_CHECK(pos == text.size(), "the lines end at the end of the text");

  const std::string whole = zrs::write_log_answer(text, filter, "读取日志成功");
  const auto answer = nlohmann::json::parse(whole, nullptr, false);
  FUZZ_CHECK(!answer.is_discarded(), "the answer is one JSON document");
  FUZZ_CHECK(whole.back() == '\n', "the answer ends in a newline");
  const auto& list = answer.at("data").at("list");
  FUZZ_CHECK(answer.at("data").at("total") == list.size(), "total counts the list");
  FUZZ_CHECK(list.size() <= lines, "at most one entry per line");
  for (const auto& entry : list) {
    FUZZ_CHECK(entry.size() == 9, "every entry has its nine members");
    if (filter.protocol.size()) FUZZ_CHECK(entry.at("Protocol") == "TCP", "protocol filter");
    if (filter.des_port) FUZZ_CHECK(entry.at("DesPort") == 443, "port filter");
  }

  zrs::LogAnswerWriter writer;
  writer.text = text;
  writer.filter = filter;
  writer.message = "读取日志成功";
  std::string chunked;
  while (zrs::write_log_answer_chunk(writer, chunked, chunked.size() + 1 + (flags >> 6) * 7)) {
  }
  FUZZ_CHECK(chunked == whole, "written in chunks, the answer is the same");
  return 0;
}
