#!/usr/bin/env python3
"""Writes a generated filter log to stdout: N lines (default 1,000,000) of about 170 bytes in the
command tool's format, ten lines per second of log time. Deterministic for a given N."""
import sys

PROCESSES = ["/usr/bin/curl", "/usr/lib/firefox/firefox", "", "/usr/sbin/sshd",
             "C:\\Program Files\\Google\\Chrome\\chrome.exe", "/opt/app/bin/agent",
             "C:\\Program Files\\WeChat\\WeChat.exe", "/usr/bin/python3"]
USERS = ["root", "admin", "zhangwei", "SYSTEM"]
RULES = ["GR", "TL", "UD", "UK"]
PORTS = [22, 53, 80, 443, 3306, 8080]


def main():
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    state = 0x9E3779B97F4A7C15
    mask = (1 << 64) - 1
    out = sys.stdout
    batch = []
    for i in range(lines):
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        r = state
        proto = 6 if r % 10 < 7 else (17 if r % 10 < 9 else 1)
        sport = 0 if proto == 1 else 1024 + (r >> 40) % 60000
        dport = 0 if proto == 1 else PORTS[(r >> 58) % 6]
        batch.append(
            f"[{1700000000 + i // 10}][{1000 + r % 50}][{PROCESSES[(r >> 8) % 8]}]"
            f"[{300 + (r >> 12) % 60000}][{USERS[(r >> 20) % 4]}][OUT]"
            f"[{'P' if (r >> 24) % 4 else 'D'}][{RULES[(r >> 26) % 4]}][{(r >> 28) % 40}][{proto}]"
            f"[192.168.{(r >> 32) % 8}.{(r >> 36) % 250 + 2}][{sport}]"
            f"[172.16.{(r >> 48) % 4}.{(r >> 52) % 250 + 2}][{dport}]"
            f"[session {r % 1000000007} policy default-outbound zone trusted-lan]\n")
        if len(batch) == 10000:
            out.write("".join(batch))
            batch.clear()
    out.write("".join(batch))


if __name__ == "__main__":
    main()
