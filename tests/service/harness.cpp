/*
 * Builds a throwaway directory tree in which the real service binary runs against fakes, starts
 * and stops that service as a child process, and runs other programs to completion. Sandbox writes
 * the fake tool script, the fake ps and the reply files. The tool script and
 * encode_words/decode_words share one hex form of argument words, so tool_calls can read back what
 * the script logged. Service spawns the binary on a free loopback port with sandbox.bin first on
 * PATH; a reader thread drains its stdout and stderr into buffers guarded by mutex_, and callers
 * wait on changed_ for new output. A Service keeps a pointer to its Sandbox and uses it when
 * stopping, so the Sandbox must outlive it.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "userdb.h"
#include "utils/token.h"

extern char** environ;

namespace zrs::test {
namespace fs = std::filesystem;
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent directories and replaces any existing content. The inner scope closes and
// flushes the stream before the mode is set, and the mode is set even on an existing file; only a
// failed write throws.
void write_bytes(const fs::path& path, std::string_view content, bool executable) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// The call log's form of a run's words: "w", then each word and a NUL byte, in lower-case hex.
std::string encode_words(const std::vector<std::string>& words) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Example: {"ab"} gives "w616200", {} gives "w" and {""} gives "w00", so an empty argument list
  // and one empty word stay distinct; the tool script builds the same key with printf '%s\0' and
  // od.
  std::string out = "w";
  for (const auto& word : words) {
    for (const char c : word + std::string(1, '\0')) {
      const auto byte = static_cast<unsigned char>(c);
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Reverses encode_words: each hex pair is one byte and each NUL ends a word, so "w616200" gives
// {"ab"}. A line not starting with 'w' gives no words, and bytes after the last NUL, or an odd
// final hex digit, are dropped.
std::vector<std::string> decode_words(std::string_view line) {
  std::vector<std::string> words;
  if (line.empty() || line.front() != 'w') return words;
  line.remove_prefix(1);
  std::string word;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
    const char byte = static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
    if (byte == '\0') {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word += byte;
    }
  }
  return words;
}

// Wraps text in single quotes for /bin/sh, closing and reopening the quote around an escaped
// quote, so it's becomes 'it'\''s'; nothing inside single quotes is expanded by the shell.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The environment of this process with `overrides` applied in order (an empty value removes the
// name).
std::vector<std::string> make_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // Any override of a name, even one with an empty value, drops the inherited entry; an entry
    // without '=' uses its whole text as its name.
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  // The last override of a name wins.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& [key, value] = overrides[i];
    bool later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j)
      later = later || overrides[j].first == key;
    // Example: overrides {A=1},{A=""} emit nothing for A, so A is removed; {A=""},{A=1} emit A=1.
    if (!later && !value.empty()) env.push_back(key + "=" + value);
  }
  return env;
}

// A started process and the read ends of its stdout and stderr pipes; pump sets a descriptor to -1
// once it has closed it.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts `path` with `args`, standard input /dev/null, standard output and error on pipes.
Child spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env_overrides,
            const fs::path& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the started program; dup2 onto descriptors 1 and 2 gives
  // it copies without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child changes into cwd before exec; an empty cwd keeps this process's directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a signal meant for the test run does not reach it first.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all;
  sigfillset(&all);
  // Every signal is reset to its default action and the mask is emptied, so the child starts
  // without whatever handlers, ignores or blocked signals the test process has.
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  // argv_text and env_text own the strings that argv and envp point into, so they must live until
  // posix_spawn returns; argv[0] is the path itself.
  std::vector<std::string> argv_text;
  argv_text.push_back(path);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = make_environment(env_overrides);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Child child;
  // posix_spawn reports failure as its return value, not through errno, hence strerror(rc).
  const int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The write ends were closed above so that reads see end of file once the child and everything
  // that inherited its stdout and stderr have closed them; on failure the read ends are closed too
  // before throwing.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

// Reads what is available on the open descriptors within `timeout_ms`; closes and clears each
// descriptor at its end. Appends to `out` / `err`.
void pump(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
  // poll ignores an entry whose descriptor is negative, so a stream already closed is skipped
  // while the other is still watched.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, timeout_ms);
  // A timeout or a poll error, including an interrupt, reads nothing; the caller simply calls
  // again.
  if (ready <= 0) return;
  char buffer[65536];
  int* descriptors[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  for (int i = 0; i < 2; ++i) {
    // revents also reports a hang-up when the writer has gone, in which case read returns 0 and
    // the descriptor is closed; each ready stream gets one read of up to 64 KiB per call.
    if (*descriptors[i] < 0 || fds[i].revents == 0) continue;
    const ssize_t n = ::read(*descriptors[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*descriptors[i]);
      *descriptors[i] = -1;
    }
  }
}

// Folds a wait status into one number the way shells do: the exit code, or 128 plus the signal, so
// SIGKILL gives 137; -1 for a stopped or continued status.
int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

// --- Response --------------------------------------------------------------------------------

std::string Response::flat() const {
  // Example: status 200 with body "ok\n" gives "200 ok"; only one trailing newline is removed.
  std::string text = body;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return std::to_string(status) + " " + text;
}

// Header names compare case-insensitively; the first matching entry is returned, and a missing
// header gives the same "" as an empty one.
std::string Response::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

// --- Sandbox ---------------------------------------------------------------------------------

Sandbox::Sandbox() {
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700, failing rather
  // than reusing an existing name.
  std::string pattern = (fs::temp_directory_path() / "zrs-sandbox-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = pattern;
  work = root / "work";
  conf = root / "conf";
  bin = root / "bin";
  fs::create_directories(work / "app/script");
  fs::create_directories(conf);
  fs::create_directories(bin);
  // The reply registry, default reply and empty call log exist before the script is written, so a
  // tool run right after construction finds every file it reads.
  fs::create_directories(tool_dir() / "replies");
  write_web_file("index.html", kDefaultIndex);
  set_guard_running(false);
  tool_default_reply("{}");
  write_bytes(tool_dir() / "calls.log", "", false);
  // The tool directory is embedded in the script quoted, so a temporary path with blanks or quotes
  // stays one word.
  const std::string dir = shell_quote(tool_dir().string());
  // The script computes its key with od over NUL-terminated words, the same form encode_words
  // writes into each reply's key file. It scans replies in glob order, which with zero-padded
  // names is registration order, so the last match wins; a reply directory without a key file is
  // skipped.
  tool_script(
      "#!/bin/sh\n"
      "# Fake zr-cmd: logs its words, answers with the reply registered for exactly them.\n"
      "dir=" +
      dir +
      "\n"
      "key=w$(for w in \"$@\"; do printf '%s\\0' \"$w\"; done | od -An -v -tx1 | tr -d ' \\n')\n"
      "printf '%s\\n' \"$key\" >> \"$dir/calls.log\"\n"
      "reply=\"$dir/default\"\n"
      "for r in \"$dir\"/replies/*; do\n"
      "  [ -f \"$r/key\" ] && [ \"$(cat \"$r/key\")\" = \"$key\" ] && reply=$r\n"
      "done\n"
      "cat \"$reply/out\"\n"
      "cat \"$reply/err\" >&2\n"
      "exit \"$(cat \"$reply/code\")\"\n");
}

// Strays are killed before the tree is removed because kill_strays resolves root and finds nothing
// once it is gone; the error_code overload keeps the destructor from throwing.
Sandbox::~Sandbox() {
  kill_strays();
  std::error_code ec;
  fs::remove_all(root, ec);
}

void Sandbox::write_file(const fs::path& path, std::string_view content, bool executable) {
  // A relative path is taken under root, so "work/x" lands in work.
  write_bytes(path.is_absolute() ? path : root / path, content, executable);
}

void Sandbox::write_web_file(std::string_view relative, std::string_view content) {
  write_bytes(work / "frontend/dist" / relative, content, false);
}

// Removes the whole web client directory, including the default index.html; a missing directory is
// not an error.
void Sandbox::remove_web_dir() {
  fs::remove_all(work / "frontend/dist");
}

void Sandbox::create_users_db(const std::string& password) {
  // Throws when init_db reports that it did not create the database.
  const userdb::InitOutcome outcome = userdb::init_db(conf, password);
  if (!outcome.created) throw std::runtime_error("users.db already exists in the sandbox");
}

void Sandbox::set_guard_running(bool running) {
  // bin comes first on the service's PATH, so this script is what the service runs as ps; it
  // ignores its arguments.
  write_bytes(bin / "ps", running ? "#!/bin/sh\nprintf 'zrs\\n'\nexit 0\n" : "#!/bin/sh\nexit 1\n",
              true);
}

void Sandbox::write_reply(const fs::path& dir, std::string_view out, int exit_status,
                          std::string_view err) {
  write_bytes(dir / "out", out, false);
  write_bytes(dir / "err", err, false);
  write_bytes(dir / "code", std::to_string(exit_status), false);
}

void Sandbox::tool_reply(const std::vector<std::string>& words, std::string_view out,
                         int exit_status, std::string_view err) {
  char name[16];
  // Zero-padded counter names make the shell's sorted glob follow registration order: 000009 sorts
  // before 000010, where 9 would sort after 10.
  std::snprintf(name, sizeof name, "%06d", ++reply_count_);
  const fs::path dir = tool_dir() / "replies" / name;
  write_reply(dir, out, exit_status, err);
  write_bytes(dir / "key", encode_words(words),
              false);  // last: the reply is complete once it exists
}

void Sandbox::tool_default_reply(std::string_view out, int exit_status, std::string_view err) {
  // Overwrites the files the script falls back to when no key matches.
  write_reply(tool_dir() / "default", out, exit_status, err);
}

void Sandbox::tool_script(std::string_view shell_script) {
  write_bytes(tool_path(), shell_script, true);
}

std::vector<std::vector<std::string>> Sandbox::tool_calls() const {
  std::vector<std::vector<std::string>> calls;
  // One logged line per tool run; an empty log gives no calls, and a run with no words decodes to
  // an empty vector.
  std::istringstream log(read_file(tool_dir() / "calls.log"));
  for (std::string line; std::getline(log, line);) calls.push_back(decode_words(line));
  return calls;
}

void Sandbox::clear_tool_calls() {
  // Truncates the log; registered replies stay.
  write_bytes(tool_dir() / "calls.log", "", false);
}

void Sandbox::kill_strays() const {
  std::error_code ec;
  // /proc/<pid>/cwd holds a resolved path, so root is resolved too, in case the temporary
  // directory lies behind a symlink; if root no longer exists nothing is killed.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return;
  // Up to three passes, 20 ms apart, catch processes started by ones killed in an earlier pass; a
  // pass that kills nothing ends the loop.
  for (int pass = 0; pass < 3; ++pass) {
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Only all-digit /proc entries are processes; this process is spared even if its own
      // directory is in the sandbox.
      if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
      const fs::path cwd = fs::read_symlink(fs::path("/proc") / entry->d_name / "cwd", ec);
      // A process whose cwd link cannot be read, such as another user's or one that has just
      // exited, is left alone.
      if (ec) continue;
      // Comparing path components, not characters, means a root of /tmp/zrs-sandbox-abc does not
      // match a cwd of /tmp/zrs-sandbox-abcd; a process is killed only when every component of
      // root matches the start of its cwd.
      const auto [stop, unused] =
          std::mismatch(real_root.begin(), real_root.end(), cwd.begin(), cwd.end());
      if (stop != real_root.end()) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      found = true;
    }
    ::closedir(proc);
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- Service ---------------------------------------------------------------------------------

Service::Service(Sandbox& sandbox, std::vector<std::pair<std::string, std::string>> env)
    : sandbox_(&sandbox) {
  // Up to five attempts, each on a new port; stop() reaps the failed child and joins its reader
  // before the next try, and only the last failure is reported.
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(sandbox, env, failure)) return;
    stop();
  }
  throw std::runtime_error("zrs-manage did not come up: " + failure);
}

Service::~Service() {
  stop();
}

bool Service::start(Sandbox& sandbox, const std::vector<std::pair<std::string, std::string>>& env,
                    std::string& failure) {
  {
    std::lock_guard lock(mutex_);
    // Output from a failed earlier attempt is discarded.
    out_.clear();
    err_.clear();
    stop_reading_ = false;
  }
  reaped_ = false;
  // The port is known free only until another process binds it; losing it shows as an early exit
  // below, and the constructor retries.
  port_ = free_port();
  const char* path_now = std::getenv("PATH");
  // bin goes first so the fakes shadow system programs; when PATH is unset a default list follows
  // it.
  std::vector<std::pair<std::string, std::string>> overrides = {
      {"PATH", sandbox.bin.string() + ":" + (path_now ? path_now : "/usr/bin:/bin")},
      {"ZRS_MANAGE_TOKEN_KEY", std::string(kTestTokenKey)},
  };
  // Caller overrides come after these, and make_environment lets the last one win, so a test can
  // replace PATH or the token key, or remove them with an empty value.
  overrides.insert(overrides.end(), env.begin(), env.end());
  const Child child = spawn(
      ZRS_MANAGE_BIN,
      {"--host", "127.0.0.1", "--port", std::to_string(port_), "--conf", sandbox.conf.string()},
      overrides, sandbox.work);
  pid_ = child.pid;
  // The reader gets its own copy of the descriptors and owns them; it runs until both streams end
  // or stop() asks it to finish.
  reader_ = std::thread([this, child] { read_loop(child.out_fd, child.err_fd); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero limit checks the child once without waiting.
    if (wait_exit(std::chrono::seconds(0)) != -1) {
      failure = "exited with wait status " + std::to_string(wait_status_) + "\nstdout:\n" + out() +
                "\nstderr:\n" + err();
      return false;  // most likely the port was taken meanwhile: try another
    }
    // A new client per probe; a refused connection fails at once and the loop retries every 20 ms
    // for up to 30 s.
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(1));
    client.set_read_timeout(std::chrono::seconds(5));
    if (auto res = client.Get("/__health"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure = "no answer on /__health within 30 s\nstdout:\n" + out() + "\nstderr:\n" + err();
  return false;
}

void Service::stop() {
  // reaped_ keeps a second stop, such as the destructor's, from signalling or waiting on a pid
  // already collected; waitpid is retried only on EINTR.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    wait_status_ = status;
  }
  // Tools or daemons it left behind would keep its output pipes open.
  if (sandbox_ != nullptr) sandbox_->kill_strays();
  // Joined last: the reader leaves once both pipes reach end of file, or once stop_reading_ is set
  // and a turn reads nothing, so output still pending is drained first.
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_reading_ = true;
    }
    reader_.join();
  }
}

// Each turn polls for up to 20 ms, appends what arrived under mutex_, counts the turn in reads_
// and wakes every waiter even when nothing arrived, so catch_up can count turns.
void Service::read_loop(int out_fd, int err_fd) {
  while (out_fd >= 0 || err_fd >= 0) {
    std::string out, err;
    pump(out_fd, err_fd, out, err, 20);
    std::lock_guard lock(mutex_);
    out_ += out;
    err_ += err;
    ++reads_;
    changed_.notify_all();
    if (stop_reading_ && out.empty() && err.empty()) break;
  }
  // Descriptors that did not reach end of file are closed here; reader_done_ then releases any
  // catch_up still waiting.
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  std::lock_guard lock(mutex_);
  reader_done_ = true;
  changed_.notify_all();
}

// Returns the saved status when already reaped; otherwise polls waitpid without blocking every 10
// ms until the limit.
int Service::wait_exit(std::chrono::seconds limit) {
  if (reaped_) return wait_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      wait_status_ = status;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Response Service::call(std::string_view method, std::string_view path_and_query,
                       std::string_view body, const httplib::Headers& headers,
                       std::string_view content_type) {
  // A fresh client per request, so each call opens its own connection; the long read timeout
  // allows slow handlers.
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(180));
  client.set_write_timeout(std::chrono::seconds(30));
  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(path_and_query);
  req.headers = headers;
  req.body = std::string(body);
  // A Content-Type given in headers wins; an empty body or an empty content_type sends none.
  if (!body.empty() && !content_type.empty() && !req.has_header("Content-Type")) {
    req.set_header("Content-Type", std::string(content_type));
  }
  Response response;
  httplib::Result result = client.send(req);
  // When no response arrives, status stays 0 and body and headers stay empty.
  if (!result) return response;
  response.status = result->status;
  response.body = result->body;
  response.headers = result->headers;
  return response;
}

Response Service::call_authed(std::string_view method, std::string_view path_and_query,
                              std::string_view body) {
  return call(method, path_and_query, body, {{"Authorization", "Bearer " + token()}});
}

std::string Service::token(std::string_view username) const {
  // The key is set once for the whole test process and shared by every Service; it is the
  // kTestTokenKey that start passes to the service, so tokens made here are accepted.
  static std::once_flag once;
  std::call_once(once, [] { zrs::set_token_key(std::string(kTestTokenKey)); });
  return zrs::generate_token(username);
}

bool Service::wait_gate_open(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const Response res = call_authed("GET", "/api/server/status");
    if (res.status == 200) {
      // With exceptions off, invalid JSON parses to a discarded value, which is not an object; a
      // missing status counts as false.
      const auto body = nlohmann::json::parse(res.body, nullptr, false);
      if (body.is_object() && body.contains("data") && body["data"].is_object() &&
          body["data"].value("status", false)) {
        return true;
      }
    }
    // The deadline is checked after a request, so even a zero limit makes one request, and a slow
    // request can run past the limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The service writes a trace line before it answers, so once an answer has arrived the line is in
// the pipe: wait for a turn of the reader that began after this call, which has drained it.
void Service::catch_up(std::unique_lock<std::mutex>& lock) const {
  // The turn running at the call may have polled before the data arrived, so it does not count:
  // with reads_ at 7, turn 8 may be that one and turn 9 began after the call. The wait gives up
  // after 2 s or when the reader has ended.
  const std::uint64_t target = reads_ + 2;
  changed_.wait_for(lock, std::chrono::seconds(2), [&] { return reader_done_ || reads_ >= target; });
}

std::string Service::out() const {
  std::unique_lock lock(mutex_);
  catch_up(lock);
  return out_;
}

std::string Service::err() const {
  std::unique_lock lock(mutex_);
  catch_up(lock);
  return err_;
}

bool Service::wait_for(bool stderr_stream, std::string_view text, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so text already captured returns true at once; each
  // reader turn wakes it to check again.
  return changed_.wait_for(
      lock, limit, [&] { return (stderr_stream ? err_ : out_).find(text) != std::string::npos; });
}

bool Service::wait_for_out(std::string_view text, std::chrono::seconds limit) {
  return wait_for(false, text, limit);
}

bool Service::wait_for_err(std::string_view text, std::chrono::seconds limit) {
  return wait_for(true, text, limit);
}

// --- programs --------------------------------------------------------------------------------

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const fs::path& cwd) {
  // Both pipes are read until each reaches end of file, so the child's output cannot fill a pipe
  // and block it.
  Child child = spawn(path, args, env, cwd);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool killed = false;
  while (child.out_fd >= 0 || child.err_fd >= 0) {
    pump(child.out_fd, child.err_fd, result.out, result.err, 100);
    const auto now = std::chrono::steady_clock::now();
    // After 60 s the child gets SIGKILL once; the loop keeps reading what still arrives.
    if (!killed && now >= deadline) {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
    // Something it started may still hold the pipes: stop reading a while after the kill.
    if (killed && now >= deadline + std::chrono::seconds(5)) {
      if (child.out_fd >= 0) ::close(child.out_fd);
      if (child.err_fd >= 0) ::close(child.err_fd);
      break;
    }
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_code(status);
  return result;
}

int free_port() {
  // Binding port 0 on loopback lets the kernel choose an unused port, read back with getsockname;
  // the socket is closed before returning, so another process can take the port before the service
  // binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace zrs::test
