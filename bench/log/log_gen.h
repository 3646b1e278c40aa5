// Generated filter log text for the benchmarks: lines of about 170 bytes in the tool's format,
// ten lines per second of log time, with the mix of processes, actions and protocols of a busy
// guard. Deterministic for a given line count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zrs::bench {

inline std::string generate_log(std::size_t lines) {
  // The empty entry gives a line with an empty process field, "[]".
  static constexpr const char* kProcesses[] = {"/usr/bin/curl",
                                               "/usr/lib/firefox/firefox",
                                               "",
                                               "/usr/sbin/sshd",
                                               "C:\\Program Files\\Google\\Chrome\\chrome.exe",
                                               "/opt/app/bin/agent",
                                               "C:\\Program Files\\WeChat\\WeChat.exe",
                                               "/usr/bin/python3"};
  static constexpr const char* kUsers[] = {"root", "admin", "zhangwei", "SYSTEM"};
  static constexpr const char* kRules[] = {"GR", "TL", "UD", "UK"};
  static constexpr int kPorts[] = {22, 53, 80, 443, 3306, 8080};
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // A 13/7/17 xorshift step. It must never see a zero state, because zero maps to zero forever,
  // and the fixed nonzero start rules that out.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string text;
  // 172 bytes per line is room for the usual line, so appending rarely reallocates.
  text.reserve(lines * 172);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint64_t r = next();
    // r % 10 of 0–6 gives 6 (70%), 7–8 gives 17 (20%) and 9 gives 1 (10%). Protocol 1 lines get 0
    // for both ports further down.
    const int proto = (r % 10) < 7 ? 6 : ((r % 10) < 9 ? 17 : 1);
    text += '[' + std::to_string(1700000000 + i / 10) + "][" + std::to_string(1000 + r % 50) +
            "][" + kProcesses[(r >> 8) % 8] + "][" + std::to_string(300 + (r >> 12) % 60000) +
            "][" + kUsers[(r >> 20) % 4] + "][OUT][" + ((r >> 24) % 4 ? "P" : "D") + "][" +
            kRules[(r >> 26) % 4] + "][" + std::to_string((r >> 28) % 40) + "][" +
            std::to_string(proto) + "][192.168." + std::to_string((r >> 32) % 8) + '.' +
            std::to_string((r >> 36) % 250 + 2) + "][" +
            std::to_string(proto == 1 ? 0 : 1024 + (r >> 40) % 60000) + "][172.16." +
            std::to_string((r >> 48) % 4) + '.' + std::to_string((r >> 52) % 250 + 2) + "][" +
            std::to_string(proto == 1 ? 0 : kPorts[(r >> 58) % 6]) + "][session " +
            std::to_string(r % 1000000007) + " policy default-outbound zone trusted-lan]\n";
  }
  return text;
}

}  // namespace zrs::bench
