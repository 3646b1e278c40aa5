/*
 * Checks the log reader. scan_log_fields splits a line into bracketed fields and read_log_line
 * turns them into a record. next_log_line splits text into lines, and format_local_time turns
 * epoch seconds into local time through a LocalTimeCache. write_log_answer streams the filtered
 * entries as the JSON answer envelope. Tests that depend on the zone set TZ through
 * ScopedTimeZone, declared before the cache so it outlives every formatting call; the streamed
 * answer is compared with the same document built with nlohmann::json and write_json, both whole
 * and in pieces.
 */
#include "utils/log_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_writer.h"
#include "utils/match.h"

namespace zrs {
namespace {

using nlohmann::json;

// Sets TZ for the life of the object and restores it after.
class ScopedTimeZone {
 public:
  // Saves the previous TZ, if any, before overwriting it; tzset makes the C library reread the
  // variable, so localtime_r sees the new zone at once.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the saved zone, or removes TZ when none was set, then calls tzset again so later
  // tests see the original zone.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction, which tells the destructor to unset it instead of
  // restoring it.
  std::optional<std::string> old_;
};

// Wraps each field in '[' and ']' with nothing in between, the form scan_log_fields reads.
std::string bracketed(const std::vector<std::string>& fields) {
  std::string line;
  for (const auto& field : fields) line += "[" + field + "]";
  return line;
}

// A usable line: the given values at their positions, the fields nobody reads filled in.
std::string log_line(const std::string& time, const std::string& process, const std::string& action,
                     const std::string& rule, const std::string& protocol,
                     const std::string& src_ip, const std::string& src_port,
                     const std::string& des_ip, const std::string& des_port) {
  // The given values sit at positions 0, 2, 6, 7, 9, 10, 11, 12 and 13, with digits as filler
  // elsewhere, for 14 fields in all; ReadLine shows 13 is too few.
  return bracketed({time, "1", process, "3", "4", "5", action, rule, "8", protocol, src_ip,
                    src_port, des_ip, des_port});
}

// Gives scan_log_fields room for 32 fields, then copies the views out as strings because they
// point into line.
std::vector<std::string> scan(std::string_view line) {
  std::string_view fields[32];
  const std::size_t count = scan_log_fields(line, fields, 32);
  return std::vector<std::string>(fields, fields + count);
}

TEST(LogReaderTest, ScanFields) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> fields;
  };
  // A field runs from a '[' to the next ']'. A '[' inside is part of the field, a ']' that closes
  // nothing is plain text, and a '[' with no later ']' yields nothing. So "[[]]" is the field "["
  // followed by a stray ']'.
  const std::vector<Case> cases = {
      {"empty line", "", {}},
      {"two fields", "[a][b]", {"a", "b"}},
      {"text outside brackets is ignored", "x [a] y [b] z", {"a", "b"}},
      {"an empty pair is a field", "[][b]", {"", "b"}},
      {"\"[\" inside a field", "[a[b][c]", {"a[b", "c"}},
      {"\"[[]]\"", "[[]]", {"["}},
      {"a stray \"]\" is text", "[a]]x[b]", {"a", "b"}},
      {"\"[\" with no \"]\" after it", "[a][b", {"a"}},
      {"only \"[\"", "[abc", {}},
      {"\"]\" before \"[\"", "]a[", {}},
      {"blanks kept inside", "[ a b ]", {" a b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fields, scan(c.line)) << c.name;

  std::string_view fields[2];
  // The count returned is capped at max_fields even when more fields follow.
  EXPECT_EQ(2u, scan_log_fields("[a][b][c]", fields, 2)) << "stops at max_fields";
}

TEST(LogReaderTest, WholeNumbers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Only an optional '-' followed by ASCII digits is accepted, and leading zeros are allowed. A
  // value past INT64_MAX, a '+', blanks, empty text or a lone '-' give nullopt.
  const std::vector<Case> cases = {
      {"0", 0},
      {"443", 443},
      {"-1", -1},
      {"0080", 80},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"http", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value, parse_whole_number(c.text)) << '"' << c.text << '"';
}

TEST(LogReaderTest, ReadLine) {
  const std::string good =
      log_line("1700000000", "curl", "P", "GR", "6", "10.0.0.1", "5000", "10.0.0.2", "443");
  struct Case {
    std::string name;
    std::string line;
    bool usable;
  };
  // Thirteen fields is one short of a record; fifteen adds one more whole field and a trailing
  // "[x" that never closes.
  std::vector<std::string> thirteen = {"1",  "1", "p", "3", "4", "5", "P",
                                       "GR", "8", "6", "a", "1", "b"};
  std::vector<std::string> fifteen = thirteen;
  fifteen.push_back("2");
  fifteen.push_back("[x");
  // Time and both ports must be whole numbers, while protocol is kept as text, so "tcp" is
  // accepted.
  const std::vector<Case> cases = {
      {"14 fields", good, true},
      {"13 fields", bracketed(thirteen), false},
      {"fields past 13 ignored", bracketed(fifteen), true},
      {"text between fields", "time " + good + " trailing [", true},
      {"time not a number", log_line("now", "p", "P", "GR", "6", "a", "1", "b", "2"), false},
      {"time empty", log_line("", "p", "P", "GR", "6", "a", "1", "b", "2"), false},
      {"source port letters", log_line("1", "p", "P", "GR", "6", "a", "http", "b", "2"), false},
      {"destination port letters", log_line("1", "p", "P", "GR", "6", "a", "1", "b", "x"), false},
      {"destination port empty", log_line("1", "p", "P", "GR", "6", "a", "1", "b", ""), false},
      {"protocol as a name is text", log_line("1", "p", "P", "GR", "tcp", "a", "1", "b", "2"),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.usable, read_log_line(c.line).has_value()) << c.name;

  // Text before the first field and after the last is ignored.
  const std::string framed = "x" + good + "y";
  const auto record = read_log_line(framed);
  ASSERT_TRUE(record);
  EXPECT_EQ(1700000000, record->time);
  EXPECT_EQ("curl", record->process);
  EXPECT_EQ("P", record->action);
  EXPECT_EQ("GR", record->rule);
  EXPECT_EQ("6", record->protocol);
  EXPECT_EQ("10.0.0.1", record->src_ip);
  EXPECT_EQ(5000, record->src_port);
  EXPECT_EQ("10.0.0.2", record->des_ip);
  EXPECT_EQ(443, record->des_port);

  // A process name with a '[' inside must survive whole.
  const std::string nested_line = log_line("1", "a[b", "P", "GR", "6", "s", "1", "d", "2");
  const auto nested = read_log_line(nested_line);
  ASSERT_TRUE(nested);
  EXPECT_EQ("a[b", nested->process) << "\"[\" inside a field";
}

TEST(LogReaderTest, Lines) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> lines;
  };
  // LF, CR LF and a lone CR each end a line, while LF followed by CR is two ends with an empty
  // line between. A last line without an end is still returned, and empty text gives no lines.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"LF", "a\nb\n", {"a", "b"}},
      {"no final line end", "a\nb", {"a", "b"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR", "a\rb\r", {"a", "b"}},
      {"CR CR", "a\r\rb", {"a", "", "b"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"empty lines", "\n\na", {"", "", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // pos is advanced by each call, and line views into c.text.
    std::size_t pos = 0;
    std::string_view line;
    while (next_log_line(c.text, pos, line)) lines.emplace_back(line);
    EXPECT_EQ(c.lines, lines) << c.name;
  }
}

TEST(LogReaderTest, EpochZeroInTwoZones) {
  struct Case {
    const char* zone;
    std::string time;
  };
  // Epoch zero in each zone. The last zone is a POSIX rule, where the sign is inverted, so +5:30
  // is five and a half hours behind UTC.
  const std::vector<Case> cases = {
      {"UTC", "1970-01-01 00:00:00"},
      {"Asia/Shanghai", "1970-01-01 08:00:00"},
      {"America/New_York", "1969-12-31 19:00:00"},
      {"XYZ+5:30", "1969-12-31 18:30:00"},  // a POSIX zone that needs no zone files
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    LocalTimeCache cache;
    // The result is an optional text view, copied into a std::string for the comparison.
    const auto text = format_local_time(cache, 0);
    ASSERT_TRUE(text) << c.zone;
    EXPECT_EQ(c.time, std::string(*text)) << c.zone;

    // write_log_answer must format the same way, so the entry's Time member carries the same text.
    const std::string answer = write_log_answer(
        log_line("0", "p", "P", "GR", "6", "a", "1", "b", "2") + "\n", LogFilter{}, "m");
    EXPECT_NE(std::string::npos, answer.find("\"Time\":\"" + c.time + "\"")) << c.zone;
  }
}

// The cache must give what localtime_r gives for every second, across minutes, offset changes and
// offsets that are not whole minutes.
TEST(LogReaderTest, CachedTimesMatchTheLibrary) {
  struct Case {
    const char* zone;
    std::int64_t from;
  };
  // Each start lies before the change named beside it, so the 4000 seconds scanned cross that
  // change.
  const std::vector<Case> cases = {
      {"UTC", 1700000000 - 500},
      {"Europe/Berlin", 1711846800 - 2000},      // 2024-03-31 01:00 UTC: summer time begins
      {"Europe/Amsterdam", -1025745572 - 2000},  // 1937-07-01: +00:19:32 becomes +00:20
      {"ABC-0:00:30", 1000},                     // an offset of half a minute
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    LocalTimeCache cache;
    int mismatches = 0;
    // Compares one second against localtime_r with the same format. A mismatch is counted instead
    // of asserted, so each zone reports through one EXPECT.
    auto check = [&](std::int64_t t) {
      const auto seconds = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(nullptr, localtime_r(&seconds, &tm));
      char expected[32];
      std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
      const auto text = format_local_time(cache, t);
      if (!text || *text != expected) ++mismatches;
    };
    // Mostly forward with gaps, as a log runs, and now and then a step back across a minute.
    for (std::int64_t t = c.from; t < c.from + 4000; t += (t % 7 == 0 ? 3 : 1)) {
      // The step is 3 after a multiple of 7, leaving gaps. Each multiple of 5 is also checked 37
      // seconds back, which can step back over a minute boundary the cache has passed.
      check(t);
      if (t % 5 == 0) check(t - 37);
    }
    EXPECT_EQ(0, mismatches) << c.zone;
  }
}

TEST(LogReaderTest, TimesThatCannotBeShown) {
  ScopedTimeZone zone("UTC");
  LocalTimeCache cache;
  // Times that time_t or the C library cannot convert, and years past 9999, give no text;
  // 253402300799 is the last second that still formats.
  EXPECT_FALSE(format_local_time(cache, INT64_MAX)) << "beyond the C library";
  EXPECT_FALSE(format_local_time(cache, 253402300800)) << "year 10000";
  EXPECT_TRUE(format_local_time(cache, 253402300799)) << "last second of 9999";

  // The first line parses but cannot be formatted; the second line's time does not fit 64 bits, so
  // it never reads as a record.
  const std::string text =
      log_line("253402300800", "p", "P", "GR", "6", "a", "1", "b", "2") + "\n" +
      log_line("99999999999999999999", "p", "P", "GR", "6", "a", "1", "b", "2");
  // Lines whose time cannot be shown are dropped without being counted, leaving an empty list and
  // a total of 0.
  EXPECT_EQ("{\"code\":200,\"data\":{\"list\":[],\"total\":0},\"message\":\"m\"}\n",
            write_log_answer(text, LogFilter{}, "m"))
      << "such lines are skipped";
}

// The entry as a JSON object, the way the service would build it as a document.
json entry_document(const std::string& time, const std::string& process, const std::string& action,
                    const std::string& rule, const std::string& protocol, const std::string& src_ip,
                    std::int64_t src_port, const std::string& des_ip, std::int64_t des_port) {
  // An empty process becomes JSON null while every other text stays as given; the ports are
  // numbers.
  return json{{"Time", time},         {"Process", process.empty() ? json() : json(process)},
              {"Action", action},     {"Rule", rule},
              {"Protocol", protocol}, {"SrcIp", src_ip},
              {"SrcPort", src_port},  {"DesIp", des_ip},
              {"DesPort", des_port}};
}

TEST(LogReaderTest, StreamedAnswerEqualsTheWriter) {
  ScopedTimeZone zone("UTC");
  struct Row {
    std::string name;
    std::string time, process, action, rule, protocol, src_ip, src_port, des_ip, des_port;
    std::string shown_time;
  };
  // The rows carry quotes, backslashes, control characters, non-ASCII text and '[' inside fields,
  // so the streamed escaping must match append_json exactly.
  const std::vector<Row> rows = {
      {"plain", "1700000000", "curl", "P", "GR", "6", "10.0.0.1", "5000", "10.0.0.2", "443",
       "2023-11-14 22:13:20"},
      {"empty process", "1700000001", "", "D", "UK", "17", "a", "1", "b", "2",
       "2023-11-14 22:13:21"},
      {"quotes and backslashes", "1700000060", "C:\\Program Files\\\"x\".exe", "P", "T\"L", "1",
       "\\\\", "0", "\"", "-1", "2023-11-14 22:14:20"},
      {"control characters", "1700000061",
       "a\tb\x01"
       "c\x1f\x7f",
       "\b", "\f", "6", "x", "7", "y", "8", "2023-11-14 22:14:21"},
      {"non-ASCII", "1700000062", "微信.exe", "放行", "规则", "6", "é", "9", "😀", "10",
       "2023-11-14 22:14:22"},
      {"\"[\" inside fields", "1700000062", "a[b", "[", "[[", "6", "s", "1", "d", "2",
       "2023-11-14 22:14:22"},
  };
  // A first line without fields, a '#' before each line and a trailing "[extra]" field all check
  // that text outside the 14 fields is ignored.
  std::string text = "header without fields\r\n";
  json list = json::array();
  for (const auto& r : rows) {
    text += "#" +
            log_line(r.time, r.process, r.action, r.rule, r.protocol, r.src_ip, r.src_port,
                     r.des_ip, r.des_port) +
            "[extra]\n";
    list.push_back(entry_document(r.shown_time, r.process, r.action, r.rule, r.protocol, r.src_ip,
                                  std::stoll(r.src_port), r.des_ip, std::stoll(r.des_port)));
  }
  // Ends with a three-field line closed by a lone CR, which must be skipped.
  text += "[1][2][3]\r";  // too short
  // total is the number of listed entries, and write_json sorts the members, giving the order
  // code, data, message.
  const json document = {
      {"code", 200}, {"message", "查询成功！"}, {"data", {{"total", list.size()}, {"list", list}}}};
  const std::string expected = write_json(document);

  EXPECT_EQ(expected, write_log_answer(text, LogFilter{}, "查询成功！")) << "whole answer";

  // Longer than the pieces write_log_answer asks for: it must still come to an end, whole.
  std::string long_text;
  json long_list = json::array();
  // 2000 copies of the text make the answer span many of the writer's internal pieces.
  for (int i = 0; i < 2000; ++i) {
    long_text += text;
    long_list.insert(long_list.end(), list.begin(), list.end());
  }
  const json long_document = {{"code", 200},
                              {"message", "m"},
                              {"data", {{"total", long_list.size()}, {"list", long_list}}}};
  EXPECT_EQ(write_json(long_document), write_log_answer(long_text, LogFilter{}, "m"))
      << "answer of many pieces";

  // Drives the chunked writer by hand with pieces of 1 byte, 100 bytes and 1 MiB. Each call
  // appends to piece and returns whether more remains, and the pieces joined must equal the whole
  // answer.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
    LogAnswerWriter writer;
    writer.text = text;
    writer.message = "查询成功！";
    std::string joined;
    std::string piece;
    int calls = 0;
    bool more = true;
    while (more) {
      piece.clear();
      more = write_log_answer_chunk(writer, piece, chunk);
      joined += piece;
      // Caps the number of calls so a writer that never reports its end fails the test instead of
      // looping.
      ASSERT_LT(++calls, 1000) << "chunk " << chunk;
    }
    EXPECT_EQ(expected, joined) << "chunk " << chunk;
  }
}

TEST(LogReaderTest, Filters) {
  ScopedTimeZone zone("UTC");
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  const std::string text =
      log_line("1700000000", "p", "P", "GR", "6", "10.0.0.1", "1000", "10.0.0.9", "80") + "\n" +
      log_line("1700000001", "p", "D", "UD", "17", "10.0.0.2", "2000", "10.0.0.9", "53") + "\n" +
      log_line("1700000002", "p", "P", "TL", "6", "10.0.0.1", "3000", "10.0.0.8", "443") + "\n";
  // Formats the filtered answer and returns the seconds part of each Time, from character 17 on,
  // also checking that total equals the list length.
  auto times = [&](const LogFilter& filter) {
    const json answer = json::parse(write_log_answer(text, filter, "m"));
    std::string shown;
    for (const auto& entry : answer["data"]["list"])
      shown += entry["Time"].get<std::string>().substr(17) + " ";
    EXPECT_EQ(answer["data"]["list"].size(), answer["data"]["total"].get<std::size_t>());
    return shown;
  };
  struct Case {
    std::string name;
    LogFilter filter;
    std::string times;
  };
  // Builds a LogFilter through a lambda that sets only the fields under test.
  auto with = [](auto set) {
    LogFilter filter;
    set(filter);
    return filter;
  };
  // Time bounds are given in the same text form as the shown times.
  const auto at = [](const char* text) { return parse_date_time(text); };
  // Both time bounds are inclusive. Texts match exactly and case-sensitively, so an address prefix
  // or "06" for "6" matches nothing. Ports compare as numbers, and when several fields are set,
  // all of them must match.
  const std::vector<Case> cases = {
      {"none", LogFilter{}, "20 21 22 "},
      {"start is inclusive", with([&](LogFilter& f) { f.start = at("2023-11-14 22:13:21"); }),
       "21 22 "},
      {"end is inclusive", with([&](LogFilter& f) { f.end = at("2023-11-14 22:13:21"); }),
       "20 21 "},
      {"start equals end", with([&](LogFilter& f) {
         f.start = at("2023-11-14 22:13:21");
         f.end = at("2023-11-14 22:13:21");
       }),
       "21 "},
      {"start after every entry", with([&](LogFilter& f) { f.start = at("2023-11-14 22:13:23"); }),
       ""},
      {"source ip", with([](LogFilter& f) { f.src_ip = "10.0.0.1"; }), "20 22 "},
      {"source ip is exact", with([](LogFilter& f) { f.src_ip = "10.0.0."; }), ""},
      {"destination ip", with([](LogFilter& f) { f.des_ip = "10.0.0.8"; }), "22 "},
      {"protocol", with([](LogFilter& f) { f.protocol = "6"; }), "20 22 "},
      {"protocol with a leading zero", with([](LogFilter& f) { f.protocol = "06"; }), ""},
      {"action", with([](LogFilter& f) { f.action = "D"; }), "21 "},
      {"action is case-sensitive", with([](LogFilter& f) { f.action = "d"; }), ""},
      {"source port", with([](LogFilter& f) { f.src_port = 3000; }), "22 "},
      {"destination port", with([](LogFilter& f) { f.des_port = 53; }), "21 "},
      {"combined", with([](LogFilter& f) {
         f.protocol = "6";
         f.des_port = 80;
       }),
       "20 "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.times, times(c.filter)) << c.name;
}

}  // namespace
}  // namespace zrs
