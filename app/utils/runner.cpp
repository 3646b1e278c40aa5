// A run, in the order the callers rely on: trace the command line; start the program with
// posix_spawn in a process group of its own, its standard output and standard error on two
// close-on-exec pipes; read both pipes together with poll until both end (so a program that fills
// one pipe while we would be blocked on the other cannot stall), within the time limit and the
// output cap; wait for the program, also within the time limit; decode; reduce to a CommandResult.
// Hitting a limit kills the whole process group, grandchildren included, and the program is still
// waited for, so no run leaves a zombie behind.
//
// Runs share nothing but the limits (atomics) and the trace lock, so concurrent requests run their
// programs in parallel.
#include "utils/runner.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "utils/json_writer.h"
#include "utils/trace.h"
#include "utils/utf8.h"

extern char** environ;

namespace zrs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRunError = "执行命令时出错：";
constexpr std::string_view kRunFailed = "命令执行失败：";
constexpr std::string_view kNotJson = "命令返回的内容不是合法的 JSON：";
constexpr std::string_view kRunOk = "命令执行成功";

std::atomic<std::int64_t> g_timeout_ms{RunLimits{}.timeout.count()};
std::atomic<std::size_t> g_max_output{RunLimits{}.max_output};

std::string describe_errno(int error) {
  char buffer[256];
  return std::string(strerror_r(error, buffer, sizeof buffer));  // GNU form: thread-safe
}

// Asks the kernel to back [data, data + size) with transparent huge pages where it can. Filling
// hundreds of megabytes (the filter log) page by page costs a fault per 4 KiB, which dominates the
// whole run on a virtual machine; 2 MiB pages cut the faults by a factor of 512.
void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  if (size < (std::size_t{4} << 20)) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Collects one output stream. Small outputs (the JSON of most tool runs) fill one 64 KiB block;
// large ones go into blocks that grow up to 16 MiB, each read into directly. take() copies the
// blocks once into a string of the exact size, unmapping each block as soon as it is copied, so
// the peak is the output's size plus one block instead of the up to 2x of a string grown by
// doubling. Blocks are mapped directly rather than taken from malloc, whose arenas would keep the
// freed blocks resident.
class OutputSink {
 public:
  OutputSink() = default;
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  ~OutputSink() { clear(); }

  // Free space at the end of the last block, a new block when it is full; {nullptr, 0} when no
  // memory is left.
  std::pair<char*, std::size_t> room() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
      const std::size_t size =
          blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
      void* data =
          ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (data == MAP_FAILED) return {nullptr, 0};
      advise_huge_pages(data, size);
      blocks_.push_back({static_cast<char*>(data), size, 0});
    }
    Block& last = blocks_.back();
    return {last.data + last.used, last.size - last.used};
  }
  void commit(std::size_t n) {
    blocks_.back().used += n;
    total_ += n;
  }
  void clear() {
    for (Block& block : blocks_) ::munmap(block.data, block.size);
    blocks_.clear();
    total_ = 0;
  }
  std::string take() {
    std::string text;
    text.reserve(total_);
    advise_huge_pages(text.data(), text.capacity());
    for (Block& block : blocks_) {
      text.append(block.data, block.used);
      ::munmap(block.data, block.size);
      block.data = nullptr;
      block.size = 0;
    }
    blocks_.clear();
    total_ = 0;
    return text;
  }

 private:
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 16 * 1024 * 1024;
  struct Block {
    char* data;
    std::size_t size;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::size_t total_ = 0;
};

// Descriptors closed on every path out of run_process.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// Started program and the means to spawn it; the attributes put it in its own process group with
// default signal dispositions and an empty signal mask, whatever the service's threads use.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
  int init(int out_fd, int err_fd) {
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actions_ready = true;
    // dup2 onto 1 and 2 clears close-on-exec there; the originals close at exec.
    if (int rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO)) return rc;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attr_ready = true;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
      return rc;
    }
    if (int rc = posix_spawnattr_setpgroup(&attr, 0)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
    return posix_spawnattr_setsigdefault(&attr, &all);
  }
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that poll does not wake just before the deadline and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Waits for `pid` to end until `deadline`; true with `status` set when it has ended.
bool wait_until(pid_t pid, int pid_fd, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      status = 0;
      return true;  // nothing left to wait for (cannot happen for our own child)
    }
    const int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    if (pid_fd >= 0) {
      pollfd pfd{pid_fd, POLLIN, 0};
      ::poll(&pfd, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    }
  }
}

void wait_blocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string format_seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool holds_nul(const std::string& word) {
  return word.find('\0') != std::string::npos;
}

bool is_center_reg(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "center" && args[1] == "reg";
}

// Registration codes: every word that follows `-a` in a `center reg` run.
std::vector<std::string> secret_words(const std::vector<std::string>& args) {
  std::vector<std::string> secrets;
  if (!is_center_reg(args)) return secrets;
  for (std::size_t i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == "-a" && !args[i + 1].empty()) secrets.push_back(args[i + 1]);
  }
  return secrets;
}

// The program and its words joined by single blanks, registration codes masked.
std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  const bool reg = is_center_reg(args);
  std::string line = program;
  for (std::size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    if (reg && i >= 3 && args[i - 1] == "-a") {
      line += kMask;
    } else {
      line += args[i];
    }
  }
  return line;
}

// Every occurrence of a secret in `text` replaced by the mask: the tool may echo what it was given.
void scrub(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
}

// In output that is not JSON, the text of every "AuthCode" member is masked all the same: the
// string after `"AuthCode"` and a colon, or the bare word there.
void mask_auth_code_text(std::string& text) {
  constexpr std::string_view kName = "\"AuthCode\"";
  std::size_t at = text.find(kName);
  while (at != std::string::npos) {
    std::size_t i = at + kName.size();
    while (i < text.size() && std::strchr(" \t\r\n", text[i]) && text[i] != '\0') ++i;
    if (i < text.size() && text[i] == ':') {
      ++i;
      while (i < text.size() && std::strchr(" \t\r\n", text[i]) && text[i] != '\0') ++i;
      std::size_t begin = i;
      std::size_t end = i;
      if (i < text.size() && text[i] == '"') {
        begin = ++end;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        end = std::min(end, text.size());
      } else {
        while (end < text.size() && !std::strchr(",}] \t\r\n", text[end])) ++end;
      }
      text.replace(begin, end - begin, kMask);
      i = begin + kMask.size();
    }
    at = text.find(kName, i);
  }
}

struct Decoded {
  std::string out;
  std::string err;
};

Decoded decode_both(ProcessOutput& process) {
  Decoded decoded{std::move(process.out), std::move(process.err)};
  decode_output_in_place(decoded.out);
  decode_output_in_place(decoded.err);
  return decoded;
}

CommandResult cannot_run(const std::string& description) {
  trace_parts({kRunError, " ", description});
  CommandResult result;
  result.code = 500;
  result.message.reserve(kRunError.size() + description.size());
  result.message.append(kRunError).append(description);
  return result;
}

CommandResult run_failed(const std::string& err, const std::vector<std::string>& secrets) {
  if (secrets.empty()) {
    trace_parts({kRunFailed, " ", err});
  } else {
    std::string shown = err;
    scrub(shown, secrets);
    trace_parts({kRunFailed, " ", shown});
  }
  CommandResult result;
  result.code = 500;
  result.message.reserve(kRunFailed.size() + err.size());
  result.message.append(kRunFailed).append(err);
  return result;
}

std::string status_text(const ProcessOutput& process) {
  // A program ended by a signal shows as minus the signal's number.
  return std::to_string(process.exit_status >= 0 ? process.exit_status : -process.term_signal);
}

}  // namespace

void set_run_limits(const RunLimits& limits) {
  g_timeout_ms.store(limits.timeout.count(), std::memory_order_relaxed);
  g_max_output.store(limits.max_output, std::memory_order_relaxed);
}

RunLimits run_limits() {
  RunLimits limits;
  limits.timeout = std::chrono::milliseconds(g_timeout_ms.load(std::memory_order_relaxed));
  limits.max_output = g_max_output.load(std::memory_order_relaxed);
  return limits;
}

const std::string& preferred_encoding() {
  // Read once through a locale object of our own: setlocale and nl_langinfo act on the global
  // locale and are not safe while other threads run.
  static const std::string name = [] {
    std::string codeset;
    if (locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
      if (const char* found = ::nl_langinfo_l(CODESET, locale)) codeset = found;
      ::freelocale(locale);
    }
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII")
      return std::string("UTF-8");
    return codeset;
  }();
  return name;
}

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutput result;
  if (program.empty()) {
    result.error = "no program given";
    return result;
  }
  bool nul = holds_nul(program);
  for (const auto& word : args) nul = nul || holds_nul(word);
  if (nul) {
    result.error = "embedded null byte in an argument word";
    return result;
  }
  const RunLimits limits = run_limits();

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    result.error = "cannot create a pipe: " + describe_errno(errno);
    return result;
  }
  SpawnSetup setup;
  if (int rc = setup.init(out_write.fd, err_write.fd)) {
    result.error = "cannot prepare the program's start: " + describe_errno(rc);
    return result;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& word : args) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up on PATH; anything with a slash is taken as a path.
  const bool bare = program.find('/') == std::string::npos;
  const int spawn_rc =
      bare
          ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  out_write.reset();
  err_write.reset();
  if (spawn_rc != 0) {
    result.error = "[Errno " + std::to_string(spawn_rc) + "] " + describe_errno(spawn_rc) + ": '" +
                   program + "'";
    return result;
  }
  Fd pid_fd;
  pid_fd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default

  const auto deadline = Clock::now() + limits.timeout;
  std::string limit_hit;
  OutputSink sinks[2];
  {
    // A larger pipe lets a tool that prints a lot write ahead of us with fewer wake-ups.
    ::fcntl(out_read.fd, F_SETPIPE_SZ, 1 << 20);
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    Fd* owners[2] = {&out_read, &err_read};
    std::size_t total = 0;
    int open_streams = 2;
    while (open_streams > 0 && limit_hit.empty()) {
      const int ms = remaining_ms(deadline);
      if (ms == 0) {
        limit_hit = "timed out after " + format_seconds(limits.timeout) +
                    "; the program and its children were killed";
        break;
      }
      const int ready = ::poll(fds, 2, ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        limit_hit = "cannot read the program's output: " + describe_errno(errno);
        break;
      }
      for (int i = 0; i < 2 && limit_hit.empty(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const auto [buffer, capacity] = sinks[i].room();
        if (buffer == nullptr) {
          limit_hit = "cannot hold the program's output: out of memory";
          break;
        }
        const ssize_t n = ::read(fds[i].fd, buffer, capacity);
        if (n > 0) {
          total += static_cast<std::size_t>(n);
          if (total > limits.max_output) {
            limit_hit = "output exceeded " + std::to_string(limits.max_output) +
                        " bytes; the program and its children were killed";
            break;
          }
          sinks[i].commit(static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->reset();
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
  }
  out_read.reset();
  err_read.reset();

  int status = 0;
  if (limit_hit.empty() && !wait_until(pid, pid_fd.fd, deadline, status)) {
    limit_hit = "timed out after " + format_seconds(limits.timeout) +
                "; the program and its children were killed";
  }
  if (!limit_hit.empty()) {
    // The group id is still ours: the leader has not been reaped yet.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_blocking(pid, status);
    result.error = std::move(limit_hit);
    return result;
  }
  result.out = sinks[0].take();
  result.err = sinks[1].take();
  result.started = true;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else {
    result.exit_status = -1;
    result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

void decode_output_in_place(std::string& bytes) {
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t r = 0;
  std::size_t w = 0;
  bool after_cr = false;  // a CR was just turned into LF: an LF that follows belongs to it
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kCr = 0x0d0d0d0d0d0d0d0dULL;
  while (r < n) {
    // Eight ASCII bytes without a CR at a time: the common case, left in place or moved down.
    if (!after_cr) {
      while (r + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + r, 8);
        const std::uint64_t x = word ^ kCr;
        if ((word & kHigh) != 0 || ((x - kOnes) & ~x & kHigh) != 0) break;
        if (w != r) std::memmove(p + w, p + r, 8);
        r += 8;
        w += 8;
      }
      if (r >= n) break;
    }
    const unsigned char c = p[r];
    if (c == '\r') {
      p[w++] = '\n';
      ++r;
      after_cr = true;
      continue;
    }
    if (c < 0x80) {
      ++r;
      if (after_cr && c == '\n') {
        after_cr = false;
        continue;
      }
      after_cr = false;
      p[w++] = c;
      continue;
    }
    char32_t code_point = 0;
    const int length = utf8::read_sequence(p + r, n - r, code_point);
    if (length < 0) {
      r += static_cast<std::size_t>(
          -length);  // dropped; a CR before it still pairs with an LF after
      continue;
    }
    after_cr = false;
    if (w != r) std::memmove(p + w, p + r, static_cast<std::size_t>(length));
    w += static_cast<std::size_t>(length);
    r += static_cast<std::size_t>(length);
  }
  bytes.resize(w);
}

std::string decode_output(std::string_view bytes) {
  std::string text(bytes);
  decode_output_in_place(text);
  return text;
}

CommandResult run_command(const std::string& program, const std::vector<std::string>& args) {
  const auto secrets = secret_words(args);
  trace_parts({"Execute the command: ", command_line(program, args)});
  ProcessOutput process = run_process(program, args);
  if (!process.started) return cannot_run(process.error);
  Decoded text = decode_both(process);
  const std::string status = status_text(process);
  if (secrets.empty()) {
    trace_parts({"命令执行结果： ", status, " ", text.out, " ", text.err});
  } else {
    std::string shown_out = text.out;
    std::string shown_err = text.err;
    scrub(shown_out, secrets);
    scrub(shown_err, secrets);
    trace_parts({"命令执行结果： ", status, " ", shown_out, " ", shown_err});
  }
  if (process.exit_status != 0) return run_failed(text.err, secrets);
  CommandResult result;
  result.code = 200;
  result.message = kRunOk;
  result.data = std::move(text.out);
  return result;
}

CommandResult run_command_json(const std::string& program, const std::vector<std::string>& args) {
  const auto secrets = secret_words(args);
  trace_parts({"sys_encoding:", preferred_encoding()});
  trace_parts({"Execute the command: ", command_line(program, args)});
  ProcessOutput process = run_process(program, args);
  if (!process.started) return cannot_run(process.error);
  Decoded text = decode_both(process);
  if (process.exit_status != 0) return run_failed(text.err, secrets);

  std::optional<nlohmann::json> document = parse_json_strict(text.out);
  if (!document) {
    std::string shown = text.out;
    mask_auth_code_text(shown);
    scrub(shown, secrets);
    trace_parts({kNotJson, " ", shown});
    CommandResult result;
    result.code = 501;
    result.message.reserve(kNotJson.size() + text.out.size());
    result.message.append(kNotJson).append(text.out);
    return result;
  }
  std::string shown;
  shown.reserve(text.out.size());
  append_json(shown, contains_auth_code(*document) ? mask_auth_codes(*document) : *document);
  scrub(shown, secrets);
  trace_parts({"返回数据： ", shown});

  CommandResult result;
  result.code = 200;
  result.message = kRunOk;
  result.data = std::move(*document);
  return result;
}

}  // namespace zrs
