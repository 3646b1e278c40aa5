// Parse + filter + write of the filter log, as GET "/api/log" does it, over generated text.
// The answer is written in 128 KiB chunks into one reused buffer, as the chunked answer does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "log_gen.h"
#include "utils/log_reader.h"
#include "utils/match.h"

namespace {

// Generates the 200,000-line text once, on the first call, and hands the same string to every
// benchmark, so generation never counts in a timing. TZ is set to a fixed zone, process-wide,
// before generating, so local-time conversions do not depend on the machine.
const std::string& log_text() {
  static const std::string text = [] {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    return zrs::bench::generate_log(200000);
  }();
  return text;
}

// Each iteration builds a fresh writer over the shared text and calls write_log_answer_chunk with
// a 128 KiB limit until it returns false. The chunk is cleared between calls but keeps its 256 KiB
// reservation, so the loop reuses one allocation.
void run(benchmark::State& state, const zrs::LogFilter& filter) {
  const std::string& text = log_text();
  std::string chunk;
  chunk.reserve(std::size_t{1} << 18);
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    zrs::LogAnswerWriter writer;
    writer.text = text;
    writer.filter = filter;
    writer.message = "查询成功！";
    bool more = true;
    while (more) {
      chunk.clear();
      more = zrs::write_log_answer_chunk(writer, chunk, std::size_t{1} << 17);
      out_bytes += chunk.size();
      benchmark::DoNotOptimize(chunk.data());
    }
  }
  // Throughput is measured in log bytes read, not answer bytes. The counter divides all answer
  // bytes by all log bytes over every iteration; for example, 0.5 means the answer was half the
  // size of the log.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes_per_log_byte"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations() * text.size());
}

void BM_LogAllEntries(benchmark::State& state) {
  run(state, zrs::LogFilter{});
}

void BM_LogSourceIpFilter(benchmark::State& state) {
  zrs::LogFilter filter;
  filter.src_ip = "192.168.3.77";
  run(state, filter);
}

void BM_LogTimeAndPortFilters(benchmark::State& state) {
  zrs::LogFilter filter;
  filter.start = zrs::parse_date_time("2023-11-15 06:20:00");
  filter.end = zrs::parse_date_time("2023-11-15 08:00:00");
  filter.des_port = 443;
  run(state, filter);
}

// Only splits the text into lines and counts those read_log_line accepts, with no filter and no
// answer, as a base to set the other benchmarks against.
void BM_LogScanOnly(benchmark::State& state) {
  const std::string& text = log_text();
  for (auto _ : state) {
    std::size_t pos = 0;
    std::string_view line;
    std::size_t usable = 0;
    while (zrs::next_log_line(text, pos, line)) usable += zrs::read_log_line(line).has_value();
    benchmark::DoNotOptimize(usable);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_LogAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogSourceIpFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogTimeAndPortFilters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogScanOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
