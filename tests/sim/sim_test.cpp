// The zr-cmd and zrs stand-ins, driven as programs the way the service drives them: every test
// has its own ZR_SIM_HOME and stops any daemon it started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Inherited environment, copied by spawn() into each child's environment.
extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  // parse is called with exceptions off, so output that is not JSON gives a discarded value
  // instead of throwing; callers test is_discarded() or is_object().
  json doc() const { return json::parse(out, nullptr, false); }
};

// Joins the words with single spaces for failure messages; {"dev", "show", "-j"} gives "dev show
// -j".
std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Starts `program` with `args` and the environment plus `env`; stdout and stderr go to pipes
// whose read ends are returned.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int* out_fd, int* err_fd) {
  // Both pipes are O_CLOEXEC so no other child inherits them. dup2 onto descriptors 1 and 2 clears
  // that flag on the copies in the child, and stdin is /dev/null so a program that reads input
  // gets end of file at once.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  // Builds the child environment: an inherited entry is dropped when it starts with the name of an
  // override, including its '='. For example, an inherited ZR_SIM_HOME=/x gives way to the
  // ZR_SIM_HOME=... of env(). The overrides are appended after all kept entries.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const auto& extra : env) {
      auto name = extra.substr(0, extra.find('=') + 1);
      overridden = overridden || entry.substr(0, name.size()) == name;
    }
    if (!overridden) env_words.emplace_back(entry);
  }
  env_words.insert(env_words.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // On failure pid is -1, but both read ends are still handed back; callers check the pid before
  // using them.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  // The parent's copies of the write ends are closed next. Without that, the reads in finish()
  // would never see end of file, because this process would still hold the pipes open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

// Reads both pipes to their end (failing after `limit`, so that a program whose descendants hold
// the pipes open shows as a failure, not as a hung test) and waits for the program.
Outcome finish(pid_t pid, int out_fd, int err_fd,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Reads both streams until both reach end of file, then reaps the program. End of file comes
  // only when the program and every descendant that inherited the pipes have closed them.
  Outcome run;
  auto deadline = Clock::now() + limit;
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // On timeout the program is killed and the loop left; the descriptors still open are closed
    // below, and waitpid then reports the kill as 128 + 9 = 137.
    if (left.count() <= 0) {
      ADD_FAILURE() << "output streams still open after " << limit.count() << " s";
      ::kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, just goes round again, and the deadline
    // is checked at the top of the loop.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // revents may be POLLIN or POLLHUP; at a hangup with no data left, read returns 0.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Data is appended to the matching stream. End of file, or any error other than EINTR,
      // closes that stream for good; EINTR retries at the next poll.
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its own code; death by signal gives 128 plus the signal, so SIGKILL gives
  // 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Reads /proc/<pid>/stat, whose first line is "pid (comm) state ...". Taking the last ')' keeps a
// comm that contains parentheses from shifting the state letter. A missing process fails getline
// and gives false, and a zombie (state 'Z') also counts as not live. Checking the name keeps a
// reused pid of another program from being mistaken for the daemon.
bool is_live_zrs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return stat.find("(zrs)") != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] != 'Z';
}

// Orphaned daemons are re-parented to this process (a subreaper), so they can be reaped here
// instead of lingering as zombies.
void reap_orphans() {
  // Reaps every child that has already ended without blocking, whether or not it was started here
  // directly.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

class SimTest : public ::testing::Test {
 protected:
  // As a child subreaper, this process becomes the parent of daemons whose own parents exit. Their
  // exit can then be waited for by reap_orphans(), and is_live_zrs() sees them leave rather than
  // stay as zombies.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  // Each test gets its own empty home directory, passed to every program through ZR_SIM_HOME.
  void SetUp() override {
    char dir[] = "/tmp/zr-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
  }

  void TearDown() override {
    if (auto pid = daemon_pid(); pid > 0 && is_live_zrs(pid)) {
      ::kill(pid, SIGKILL);
      // The kill is asynchronous: this polls for up to 200 × 10 ms = 2 s, reaping on each round so
      // the killed daemon stops showing as a live zombie-free zrs.
      for (int i = 0; i < 200 && is_live_zrs(pid); ++i) {
        reap_orphans();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    reap_orphans();
    // Runs for every test, so no state, pid file or log leaks into the next one.
    fs::remove_all(home_);
  }

  std::vector<std::string> env() const {
    // ZR_SIM_HOME comes first, then any extra settings a test put in extra_env_ before starting
    // programs.
    std::vector<std::string> e = {"ZR_SIM_HOME=" + home_};
    e.insert(e.end(), extra_env_.begin(), extra_env_.end());
    return e;
  }

  Outcome run(const std::string& program, const std::vector<std::string>& args) {
    int out = -1, err = -1;
    pid_t pid = spawn(program, args, env(), &out, &err);
    EXPECT_GT(pid, 0) << program;
    // A failed spawn gives a default Outcome, with status -1 and empty streams.
    if (pid <= 0) return {};
    return finish(pid, out, err);
  }
  Outcome cmd(const std::vector<std::string>& args) { return run(ZR_CMD_PATH, args); }
  Outcome zrs(const std::vector<std::string>& args = {}) { return run(ZRS_PATH, args); }

  // Runs a JSON-form call that must succeed, and gives its document.
  json ok(const std::vector<std::string>& args) {
    // The exit status must be 0 and stdout valid JSON. "code" is checked only when the document is
    // an object that has one.
    Outcome r = cmd(args);
    EXPECT_EQ(r.status, 0) << describe(args) << ": " << r.err;
    json doc = r.doc();
    EXPECT_FALSE(doc.is_discarded()) << describe(args) << ": " << r.out;
    if (doc.is_object() && doc.contains("code")) {
      EXPECT_EQ(doc["code"], 0) << describe(args) << ": " << r.out;
    }
    return doc;
  }

  void seed(const std::vector<std::string>& args) {
    // Always passes --reset, so the state is rebuilt whether or not one exists. The ASSERT returns
    // from seed() only; the calling test goes on after recording the failure.
    std::vector<std::string> words = {"seed", "--reset"};
    words.insert(words.end(), args.begin(), args.end());
    Outcome r = cmd(words);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string read_file(const std::string& name) const {
    // A missing file yields an empty string, which daemon_pid() takes as "no daemon".
    std::ifstream in(home_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  pid_t daemon_pid() const {
    std::string text = read_file("zrs.pid");
    // 0 means no pid file; atoi also gives 0 for text that does not start with a number.
    return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
  }

  std::vector<std::string> log_lines() {
    // The filter log as the program prints it, split into lines without their newline.
    Outcome r = cmd({"log", "show", "-t", "filter"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string home_;
  // Extra NAME=value settings added to every child's environment.
  std::vector<std::string> extra_env_;
};

// ------------------------------------------------------------ member types the service reads

const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");  // with its trailing space
// The same timestamp as kStamp but without the trailing space.
const std::regex kDateTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
const std::regex kIp(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
const std::regex kRange(R"(\d{1,3}(\.\d{1,3}){3}-\d{1,3}(\.\d{1,3}){3})");

// Kinds of member value that expect_members() checks.
enum class T { kInt, kText, kStamp, kDateTime, kIntArray, kDevArray, kRangeArray };

// Checks that every listed member is present with the listed kind; members not in the list are
// allowed. A missing member or a non-array stops the check for that record, since ASSERT returns
// from this helper only. Empty arrays always pass, and kDevArray accepts integers or the word
// "all".
void expect_members(const json& record, const std::vector<std::pair<const char*, T>>& members,
                    const std::string& what) {
  ASSERT_TRUE(record.is_object()) << what;
  for (const auto& [name, type] : members) {
    ASSERT_TRUE(record.contains(name)) << what << " lacks " << name << ": " << record;
    const json& v = record[name];
    std::string where = what + "." + name + " = " + v.dump();
    switch (type) {
      case T::kInt:
        EXPECT_TRUE(v.is_number_integer()) << where;
        break;
      case T::kText:
        EXPECT_TRUE(v.is_string()) << where;
        break;
      case T::kStamp:
        EXPECT_TRUE(v.is_string() && std::regex_match(v.get<std::string>(), kStamp)) << where;
        break;
      case T::kDateTime:
        EXPECT_TRUE(v.is_string() && std::regex_match(v.get<std::string>(), kDateTime)) << where;
        break;
      case T::kIntArray:
        ASSERT_TRUE(v.is_array()) << where;
        for (const auto& x : v) EXPECT_TRUE(x.is_number_integer()) << where;
        break;
      case T::kDevArray:
        ASSERT_TRUE(v.is_array()) << where;
        for (const auto& x : v) EXPECT_TRUE(x.is_number_integer() || x == "all") << where;
        break;
      case T::kRangeArray:
        ASSERT_TRUE(v.is_array()) << where;
        for (const auto& x : v)
          EXPECT_TRUE(x.is_string() && std::regex_match(x.get<std::string>(), kRange)) << where;
        break;
    }
  }
}

// Members of each entry in the data_list of "dev show -j" and of the data of "dev add".
const std::vector<std::pair<const char*, T>> kDeviceMembers = {
    {"AuthCode", T::kText},        {"DeviceID", T::kInt},       {"DeviceName", T::kText},
    {"DeviceState", T::kText},     {"GroupID", T::kInt},        {"LastOnlineIp", T::kText},
    {"LastOnlineTime", T::kStamp}, {"RegisterTime", T::kStamp}, {"UID", T::kText}};

// Members of each entry of "rules" and of the data of "rule add" and "rule update".
const std::vector<std::pair<const char*, T>> kRuleMembers = {
    {"RuleID", T::kInt},        {"Protocol", T::kText},      {"Port", T::kIntArray},
    {"WhiteDev", T::kDevArray}, {"WhiteIP", T::kRangeArray}, {"BlackDev", T::kDevArray},
    {"BlackIP", T::kRangeArray}};

// Members of each entry in the data_list of "center show -j" and of the data of "center reg".
const std::vector<std::pair<const char*, T>> kCenterMembers = {
    {"serverId", T::kInt},      {"serverName", T::kText},
    {"addr", T::kText},         {"domain", T::kText},
    {"port", T::kInt},          {"serverVersion", T::kText},
    {"connState", T::kInt},     {"localId", T::kInt},
    {"devName", T::kText},      {"devRegNum", T::kInt},
    {"lastTime", T::kText},     {"todayPermitTimes", T::kInt},
    {"todayTimes", T::kInt},    {"yesterdayPermitTimes", T::kInt},
    {"yesterdayTimes", T::kInt}};

// Members of the single object that "server show -j" prints.
const std::vector<std::pair<const char*, T>> kServerMembers = {{"ServerName", T::kText},
                                                               {"ControlListenPort", T::kInt},
                                                               {"RegisterListenPort", T::kInt},
                                                               {"RegisterState", T::kInt},
                                                               {"ServerRegisterService", T::kText},
                                                               {"AuthCode", T::kText},
                                                               {"IntervalTm", T::kInt},
                                                               {"LeftTm", T::kInt},
                                                               {"StartTm", T::kText},
                                                               {"TotalClients", T::kInt},
                                                               {"todayPermitTimes", T::kInt},
                                                               {"todayDenyTimes", T::kInt},
                                                               {"yesterdayPermitTimes", T::kInt},
                                                               {"yesterdayDenyTimes", T::kInt}};

// The fields of a filter-log line: the text in each [...] pair, left to right.
std::vector<std::string> fields_of(const std::string& line) {
  // Scans left to right for a '[' and the next ']' after it. A '[' with no closing ']' ends the
  // scan, and brackets do not nest. "[1] x [P]" gives {"1", "P"}.
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    auto open = line.find('[', pos);
    if (open == std::string::npos) break;
    auto close = line.find(']', open + 1);
    if (close == std::string::npos) break;
    fields.push_back(line.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return fields;
}

// Requires at least 14 fields. It checks field 0 (digits), 6 (P or D), 7 (one of four codes), 9
// (IP protocol number 6, 17 or 1), and 10 to 13 as address, port, address, port. The other fields
// are not checked.
void expect_log_line(const std::string& line) {
  auto f = fields_of(line);
  ASSERT_GE(f.size(), 14u) << line;
  static const std::set<std::string> kRules = {"GR", "TL", "UD", "UK"};
  static const std::set<std::string> kProtocols = {"6", "17", "1"};
  static const std::regex kDigits(R"(\d+)");
  EXPECT_TRUE(std::regex_match(f[0], kDigits)) << line;
  EXPECT_TRUE(f[6] == "P" || f[6] == "D") << line;
  EXPECT_TRUE(kRules.count(f[7])) << line;
  EXPECT_TRUE(kProtocols.count(f[9])) << line;
  EXPECT_TRUE(std::regex_match(f[10], kIp)) << line;
  EXPECT_TRUE(std::regex_match(f[11], kDigits)) << line;
  EXPECT_TRUE(std::regex_match(f[12], kIp)) << line;
  EXPECT_TRUE(std::regex_match(f[13], kDigits)) << line;
}

TEST_F(SimTest, EveryReadingVerbGivesTheMembersAndTypesTheServiceReads) {
  // The counts given here are what the listings below must report.
  seed({"--devices", "40", "--rules", "8", "--centers", "3", "--log-lines", "200"});

  json devs = ok({"dev", "show", "-j"});
  ASSERT_TRUE(devs["totalNums"].is_number_integer()) << devs;
  // totalNums counts all 40 devices, while data_list holds only the first page; each of its
  // entries is checked.
  EXPECT_EQ(devs["totalNums"], 40);
  ASSERT_TRUE(devs["data_list"].is_array());
  for (const auto& d : devs["data_list"]) expect_members(d, kDeviceMembers, "device");

  json rules = ok({"rule", "show", "-j"});
  EXPECT_TRUE(rules["default_action"] == "PERMIT" || rules["default_action"] == "DENY") << rules;
  ASSERT_EQ(rules["rules"].size(), 8u);
  for (const auto& r : rules["rules"]) expect_members(r, kRuleMembers, "rule");

  json centers = ok({"center", "show", "-j"});
  ASSERT_EQ(centers["data_list"].size(), 3u) << centers;
  for (const auto& c : centers["data_list"]) expect_members(c, kCenterMembers, "center");

  json server = ok({"server", "show", "-j"});
  expect_members(server, kServerMembers, "server");

  json version = ok({"sys", "version", "-j"});
  EXPECT_TRUE(version["cmd"].is_string() && version["zr"].is_string()) << version;

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) expect_log_line(line);
}

TEST_F(SimTest, AFreshStateAnswersEveryReadingVerb) {
  // With no seed, there is no state yet, and each listing gives an empty but well-formed answer.
  EXPECT_EQ(ok({"dev", "show", "-j"}), json::parse(R"({"totalNums":0,"data_list":[]})"));
  EXPECT_EQ(ok({"rule", "show", "-j"}), json::parse(R"({"rules":[],"default_action":"PERMIT"})"));
  EXPECT_EQ(ok({"center", "show", "-j"}), json::parse(R"({"data_list":[]})"));
  expect_members(ok({"server", "show", "-j"}), kServerMembers, "server");
  Outcome log = cmd({"log", "show", "-t", "filter"});
  EXPECT_EQ(log.status, 0);
  // An empty log gives exit 0 with no output, not an error.
  EXPECT_EQ(log.out, "");
}

// The seeded records with their times dropped: times count back from the moment of seeding.
json without_times(json page) {
  // Device times depend on when the seed ran, so two seeds with the same number are compared with
  // these two members removed.
  for (auto& d : page["data_list"]) {
    d.erase("LastOnlineTime");
    d.erase("RegisterTime");
  }
  return page;
}

TEST_F(SimTest, SeedIsDeterministicAndKeepsAnExistingState) {
  // The same --seed number must rebuild identical records, and a different one must change them.
  seed({"--devices", "5", "--seed", "7"});
  json first = without_times(ok({"dev", "show", "-j"}));
  seed({"--devices", "5", "--seed", "7"});
  EXPECT_EQ(without_times(ok({"dev", "show", "-j"})), first);
  seed({"--devices", "5", "--seed", "8"});
  EXPECT_NE(without_times(ok({"dev", "show", "-j"})), first);

  // Without --reset an existing state is kept, so the count stays 5, not 9. A bad number and an
  // unknown option are usage errors, with exit 2.
  Outcome again = cmd({"seed", "--devices", "9"});  // no --reset: the state stays
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ok({"dev", "show", "-j"})["totalNums"], 5);
  EXPECT_EQ(cmd({"seed", "--devices", "many"}).status, 2);
  EXPECT_EQ(cmd({"seed", "--colour", "red"}).status, 2);
}

// ------------------------------------------------------------ paging

std::vector<std::int64_t> ids_of(const json& page) {
  // DeviceIDs of a page, in the order listed.
  std::vector<std::int64_t> ids;
  for (const auto& d : page["data_list"]) ids.push_back(d["DeviceID"].get<std::int64_t>());
  return ids;
}

std::vector<std::int64_t> range_ids(std::int64_t first, std::int64_t last) {
  // Inclusive on both ends; range_ids(97, 100) gives four ids, and first > last gives none.
  std::vector<std::int64_t> ids;
  for (auto i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

// Pages hold up to 32 devices, starting at the 1-based position given by -s. With 100 devices, -s
// 97 gives the last 4, -s 2 gives ids 2 to 33, and any start past 100 gives an empty page with
// totalNums still 100. A start of 0 is refused with code 1.
TEST_F(SimTest, PagesHoldThirtyTwoDevicesFromTheOneBasedStartIndex) {
  seed({"--devices", "100", "--log-lines", "0"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {{"dev", "show", "-j"}, range_ids(1, 32)},
      {{"dev", "show", "-s", "1", "-j"}, range_ids(1, 32)},
      {{"dev", "show", "-s", "33", "-j"}, range_ids(33, 64)},
      {{"dev", "show", "-s", "65", "-j"}, range_ids(65, 96)},
      {{"dev", "show", "-s", "97", "-j"}, range_ids(97, 100)},
      {{"dev", "show", "-s", "100", "-j"}, range_ids(100, 100)},
      {{"dev", "show", "-s", "2", "-j"}, range_ids(2, 33)},
      {{"dev", "show", "-s", "101", "-j"}, {}},
      {{"dev", "show", "-s", "5000", "-j"}, {}},
  };
  for (const auto& c : cases) {
    json page = ok(c.args);
    EXPECT_EQ(page["totalNums"], 100) << describe(c.args);
    EXPECT_EQ(ids_of(page), c.ids) << describe(c.args);
  }
  json zero = cmd({"dev", "show", "-s", "0", "-j"}).doc();
  EXPECT_EQ(zero["code"], 1) << zero;
}

TEST_F(SimTest, PagesMatchTheStoredListWhateverTheFileLayout) {
  seed({"--devices", "70", "--log-lines", "0"});
  // After id 5 goes, position 33 holds id 34, so the page must follow stored positions, not ids.
  ok({"dev", "delete", "-d", "5", "-j"});  // ids no longer follow positions
  json state = json::parse(read_file("state.json"));
  json expected = json::array();
  // Zero-based positions 32 to 63 are the 1-based positions 33 to 64 asked for below.
  for (std::size_t i = 32; i < 64; ++i) expected.push_back(state["devices"][i]);
  EXPECT_EQ(ok({"dev", "show", "-s", "33", "-j"})["data_list"], expected);

  // A state written on one line by another hand is still read, by the slow way.
  std::ofstream(home_ + "/state.json", std::ios::trunc) << state.dump();
  // The same page must come from a state file rewritten on a single line; totalNums is 69 after
  // the delete.
  json page = ok({"dev", "show", "-s", "33", "-j"});
  EXPECT_EQ(page["totalNums"], 69);
  EXPECT_EQ(page["data_list"], expected);
}

// ------------------------------------------------------------ refusals and usage errors

TEST_F(SimTest, BadIdsValuesAndOptionsAreRefusedWithCodeOneAndLeaveTheStateAlone) {
  // Each case below is refused with exit 0, a code of 1 and a non-empty msg. After all of them,
  // state.json must be byte-for-byte what it was before.
  seed({"--devices", "3", "--rules", "2", "--centers", "1", "--log-lines", "0"});
  const std::vector<std::vector<std::string>> cases = {
      {"dev", "delete", "-d", "99", "-j"},
      {"dev", "delete", "-d", "abc", "-j"},
      {"dev", "delete", "-j"},
      {"dev", "update", "-d", "1", "-s", "Enable", "-j"},
      {"dev", "update", "-d", "99", "-s", "enable", "-j"},
      {"dev", "show", "-s", "x", "-j"},
      {"dev", "add", "--name", "x", "-j"},
      {"rule", "add", "-j"},
      {"rule", "add", "--protocol", "TCP", "-j"},
      {"rule", "add", "--protocol", "tcp", "--port", "0", "-j"},
      {"rule", "add", "--protocol", "tcp", "--port", "65536", "-j"},
      {"rule", "add", "--protocol", "tcp", "--port", "80,,443", "-j"},
      {"rule", "add", "--protocol", "tcp", "--port", "[80,", "-j"},
      {"rule", "add", "--protocol", "icmp", "--port", "80", "-j"},
      {"rule", "add", "--protocol", "tcp", "--whiteDev", "99", "-j"},
      {"rule", "add", "--protocol", "tcp", "--whiteDev", "1", "--blackDev", "1", "-j"},
      {"rule", "add", "--protocol", "tcp", "--whiteIp", "10.0.0.9-10.0.0.1", "-j"},
      {"rule", "add", "--protocol", "tcp", "--whiteIp", "10.0.0.256-10.0.1.1", "-j"},
      {"rule", "add", "--protocol", "tcp", "--blackIp", "a-b", "-j"},
      {"rule", "add", "--protocol", "tcp", "--whiteDev", "del", "-j"},
      {"rule", "add", "--protocol", "tcp", "--port", "80", "--port", "81", "-j"},
      {"rule", "update", "-r", "99", "--protocol", "tcp", "-j"},
      {"rule", "update", "-r", "global", "--protocol", "tcp", "-j"},
      {"rule", "global", "-t", "PERMIT", "-j"},
      {"rule", "delete", "-r", "99", "-j"},
      {"center", "reg", "-d", "h", "-a", "CODE1234", "-r", "bad host!", "-j"},
      {"center", "reg", "-d", "", "-a", "CODE1234", "-r", "reg.example.org", "-j"},
      {"center", "update", "-c", "1", "-i", "300.1.1.1", "-p", "80", "-j"},
      {"center", "update", "-c", "1", "-i", "10.1.1.1", "-p", "0", "-j"},
      {"center", "update", "-c", "99", "-i", "10.1.1.1", "-p", "80", "-j"},
      {"center", "del", "-c", "99", "-j"},
      {"center", "connect", "-c", "99", "-j"},
      {"server", "name", "-u", "", "-j"},
      {"server", "name", "-u", std::string(65, 'x'), "-j"},
      {"server", "authcode", "-i", "0", "-j"},
      {"server", "authcode", "-i", "ten", "-j"},
      {"server", "authcode", "-j"},
      {"server", "authcode", "-f", "-i", "5", "-j"},
      {"server", "register", "-s", "uniq-pass", "-j"},
  };
  std::string before = read_file("state.json");
  for (const auto& args : cases) {
    Outcome r = cmd(args);
    EXPECT_EQ(r.status, 0) << describe(args) << ": " << r.err;
    json doc = r.doc();
    ASSERT_TRUE(doc.is_object()) << describe(args) << ": " << r.out;
    EXPECT_EQ(doc["code"], 1) << describe(args) << ": " << r.out;
    EXPECT_TRUE(doc["msg"].is_string() && !doc["msg"].get<std::string>().empty())
        << describe(args) << ": " << r.out;
  }
  EXPECT_EQ(read_file("state.json"), before);
}

TEST_F(SimTest, UsageErrorsExitNonZeroWithAMessageOnStandardError) {
  // Usage errors, such as unknown nouns or verbs, missing -j, a missing or misplaced option value,
  // or a log type other than filter, exit 2. They print nothing on stdout and a message on stderr.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"devices", "show", "-j"},
      {"dev"},
      {"dev", "list", "-j"},
      {"dev", "show"},
      {"dev", "delete", "-d", "1"},
      {"dev", "delete", "-d", "-j"},
      {"dev", "delete", "-j", "-d"},
      {"server", "show"},
      {"log", "show"},
      {"log", "show", "-t", "system"},
      {"log", "show", "-t"},
      {"log", "list", "-t", "filter"},
  };
  for (const auto& args : cases) {
    Outcome r = cmd(args);
    EXPECT_EQ(r.status, 2) << describe(args);
    EXPECT_EQ(r.out, "") << describe(args);
    EXPECT_NE(r.err, "") << describe(args);
  }
}

// ------------------------------------------------------------ changes

TEST_F(SimTest, DeviceLifecycle) {
  // Two seeded devices, so added ids continue at 3 and 4. A new device starts in wait-reg, and
  // each has its own authorisation code of at least 6 characters.
  seed({"--devices", "2", "--rules", "0", "--log-lines", "0"});
  json added = ok({"dev", "add", "-j"});
  expect_members(added["data"], kDeviceMembers, "added device");
  EXPECT_EQ(added["data"]["DeviceState"], "wait-reg");
  EXPECT_EQ(added["data"]["DeviceID"], 3);
  json second = ok({"dev", "add", "-j"});
  EXPECT_EQ(second["data"]["DeviceID"], 4);
  EXPECT_NE(second["data"]["AuthCode"], added["data"]["AuthCode"]);
  EXPECT_GE(added["data"]["AuthCode"].get<std::string>().size(), 6u);

  // Looks only at the first page, which holds every device here since there are at most 4.
  auto state_of = [this](int id) {
    json page = ok({"dev", "show", "-j"});
    for (const auto& d : page["data_list"]) {
      if (d["DeviceID"] == id) return d["DeviceState"].get<std::string>();
    }
    return std::string("(absent)");
  };
  ok({"dev", "update", "-d", "3", "-s", "enable", "-j"});
  EXPECT_EQ(state_of(3), "normal");
  ok({"dev", "update", "-d", "3", "-s", "disable", "-j"});
  EXPECT_EQ(state_of(3), "disabled");
  ok({"dev", "update", "-d", "3", "-s", "enable", "-j"});
  EXPECT_EQ(state_of(3), "normal");

  // A deleted device also leaves the rules that named it.
  ok({"rule", "add", "--protocol", "tcp", "--whiteDev", "3,1", "--blackDev", "4", "-j"});
  // Rule 1 named devices 3 and 1 as white and 4 as black; deleting 3 and 4 must leave WhiteDev [1]
  // and BlackDev empty.
  ok({"dev", "delete", "-d", "3", "-j"});
  ok({"dev", "delete", "-d", "4", "-j"});
  EXPECT_EQ(state_of(3), "(absent)");
  json rule = ok({"rule", "show", "-j"})["rules"][0];
  EXPECT_EQ(rule["WhiteDev"], json::array({1}));
  EXPECT_EQ(rule["BlackDev"], json::array());
  EXPECT_EQ(ok({"dev", "show", "-j"})["totalNums"], 2);
}

TEST_F(SimTest, MultiValueOptionsReadCommaAndJsonArrayForms) {
  // Lists may come as comma lists or JSON arrays, and port numbers may come quoted. Duplicates are
  // dropped keeping first-seen order, so "80, 443,80" gives [80, 443]. A single address becomes a
  // range from itself to itself.
  seed({"--devices", "3", "--rules", "0", "--log-lines", "0"});
  const std::vector<std::string> common = {"rule", "add", "--protocol", "tcp"};
  struct Case {
    std::vector<std::string> options;
    const char* key;
    json expected;
  } cases[] = {
      {{"--port", "80,443"}, "Port", {80, 443}},
      {{"--port", "[80,443]"}, "Port", {80, 443}},
      {{"--port", "[\"80\", \"443\"]"}, "Port", {80, 443}},
      {{"--port", "8080"}, "Port", {8080}},
      {{"--port", "80, 443,80"}, "Port", {80, 443}},
      {{"--whiteDev", "1,2"}, "WhiteDev", {1, 2}},
      {{"--whiteDev", "[1,2]"}, "WhiteDev", {1, 2}},
      {{"--whiteDev", "all"}, "WhiteDev", {"all"}},
      {{"--whiteDev", "[\"all\"]"}, "WhiteDev", {"all"}},
      {{"--blackDev", "3"}, "BlackDev", {3}},
      {{"--whiteIp", "10.0.0.1-10.0.0.9,192.168.1.1-192.168.1.5"},
       "WhiteIP",
       {"10.0.0.1-10.0.0.9", "192.168.1.1-192.168.1.5"}},
      {{"--whiteIp", "[\"10.0.0.1-10.0.0.9\"]"}, "WhiteIP", {"10.0.0.1-10.0.0.9"}},
      {{"--blackIp", "10.0.0.7"}, "BlackIP", {"10.0.0.7-10.0.0.7"}},
  };
  for (const auto& c : cases) {
    auto args = common;
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("-j");
    json answer = ok(args);
    expect_members(answer["data"], kRuleMembers, describe(args));
    EXPECT_EQ(answer["data"][c.key], c.expected) << describe(args);
  }
  // Each case adds one rule, so the count equals the number of cases.
  EXPECT_EQ(ok({"rule", "show", "-j"})["rules"].size(), std::size(cases));
}

TEST_F(SimTest, RuleUpdateReplacesGivenListsClearsDelAndKeepsTheRest) {
  // No seeded rules, so the added rule gets RuleID 1, which the expected documents below rely on.
  seed({"--devices", "3", "--rules", "0", "--log-lines", "0"});
  json rule =
      ok({"rule", "add", "--protocol", "tcp", "--port", "22", "--whiteDev", "1", "--whiteIp",
          "10.0.0.1-10.0.0.2", "--blackDev", "2", "--blackIp", "10.9.0.1-10.9.0.2", "-j"})["data"];
  std::string id = std::to_string(rule["RuleID"].get<int>());

  // What the service sends for a body holding only protocol "udp".
  json updated = ok({"rule", "update", "-r", id, "--protocol", "udp", "--whiteDev", "del",
                     "--whiteIp", "del", "--blackDev", "del", "--blackIp", "del", "-j"})["data"];
  // "del" empties a list, while Port, which was not given, keeps its [22].
  EXPECT_EQ(updated, json::parse(R"({"RuleID":1,"Protocol":"udp","Port":[22],"WhiteDev":[],
      "WhiteIP":[],"BlackDev":[],"BlackIP":[]})"));

  updated = ok({"rule", "update", "-r", id, "--protocol", "all", "--port", "[53,123]", "--whiteDev",
                "all", "--whiteIp", "del", "--blackDev", "del", "--blackIp",
                "172.16.0.1-172.16.0.9", "-j"})["data"];
  EXPECT_EQ(updated, json::parse(R"({"RuleID":1,"Protocol":"all","Port":[53,123],
      "WhiteDev":["all"],"WhiteIP":[],"BlackDev":[],"BlackIP":["172.16.0.1-172.16.0.9"]})"));
  EXPECT_EQ(ok({"rule", "show", "-j"})["rules"], json::array({updated}));

  // A rule turned to icmp drops its ports; a refused update changes nothing.
  ok({"rule", "update", "-r", id, "--protocol", "icmp", "-j"});
  // Switching to icmp empties Port even though no --port was given.
  EXPECT_EQ(ok({"rule", "show", "-j"})["rules"][0]["Port"], json::array());
  json refused =
      cmd({"rule", "update", "-r", id, "--protocol", "tcp", "--whiteDev", "9", "-j"}).doc();
  EXPECT_EQ(refused["code"], 1);
  EXPECT_EQ(ok({"rule", "show", "-j"})["rules"][0]["Protocol"], "icmp");

  // The default action word is accepted in lowercase and shown in uppercase.
  ok({"rule", "global", "-t", "deny", "-j"});
  EXPECT_EQ(ok({"rule", "show", "-j"})["default_action"], "DENY");
  ok({"rule", "global", "-t", "permit", "-j"});
  EXPECT_EQ(ok({"rule", "show", "-j"})["default_action"], "PERMIT");
  ok({"rule", "delete", "-r", id, "-j"});
  EXPECT_EQ(ok({"rule", "show", "-j"})["rules"], json::array());
}

TEST_F(SimTest, RegistrationServers) {
  // The authorisation code must not appear anywhere in the answer, and a second registration with
  // the same registration host is refused with code 1.
  json reg =
      ok({"center", "reg", "-d", "gate-01", "-a", "AB12CD34", "-r", "reg.example.org", "-j"});
  expect_members(reg["data"], kCenterMembers, "registered");
  EXPECT_EQ(reg["data"]["domain"], "reg.example.org");
  EXPECT_EQ(reg["data"]["devName"], "gate-01");
  EXPECT_EQ(reg.dump().find("AB12CD34"), std::string::npos) << "the code is not echoed";
  std::string id = std::to_string(reg["data"]["serverId"].get<int>());
  EXPECT_EQ(cmd({"center", "reg", "-d", "g", "-a", "AB12CD34", "-r", "reg.example.org", "-j"})
                .doc()["code"],
            1)
      << "a second registration with the same server";

  ok({"center", "update", "-c", id, "-i", "10.20.30.40", "-p", "7001", "-j"});
  json entry = ok({"center", "show", "-j"})["data_list"][0];
  EXPECT_EQ(entry["addr"], "10.20.30.40");
  EXPECT_EQ(entry["port"], 7001);

  // connect brings any state back to connected (2).
  json state = json::parse(read_file("state.json"));
  // Sets connState to 1 behind the program's back by editing state.json, so that connect has a
  // state to change.
  state["centers"][0]["connState"] = 1;
  std::ofstream(home_ + "/state.json", std::ios::trunc) << state.dump();
  EXPECT_EQ(ok({"center", "connect", "-c", id, "-j"})["data"]["connState"], 2);
  EXPECT_EQ(ok({"center", "show", "-j"})["data_list"][0]["connState"], 2);

  ok({"center", "del", "-c", id, "-j"});
  EXPECT_EQ(ok({"center", "show", "-j"})["data_list"], json::array());
}

TEST_F(SimTest, ServerSettings) {
  // The non-ASCII name must come back unchanged. An interval of 30 sets both IntervalTm and
  // LeftTm, and -f sets the interval to 0.
  ok({"server", "name", "-u", "网关-01", "-j"});
  ok({"server", "authcode", "-i", "30", "-j"});
  json server = ok({"server", "show", "-j"});
  EXPECT_EQ(server["ServerName"], "网关-01");
  EXPECT_EQ(server["IntervalTm"], 30);
  EXPECT_EQ(server["LeftTm"], 30);
  ok({"server", "authcode", "-f", "-j"});
  EXPECT_EQ(ok({"server", "show", "-j"})["IntervalTm"], 0);

  // Word given to "server register" and the ServerRegisterService value then shown.
  const std::pair<const char*, const char*> policies[] = {
      {"unique-code", "uniq-pass"}, {"disable", "disable"}, {"normal", "normal"}};
  for (const auto& [word, shown] : policies) {
    ok({"server", "register", "-s", word, "-j"});
    EXPECT_EQ(ok({"server", "show", "-j"})["ServerRegisterService"], shown) << word;
  }
}

// ------------------------------------------------------------ concurrency and crashes

TEST_F(SimTest, TwentyConcurrentAddsAreAllKept) {
  // All 20 writers are started before any is read, so their runs overlap. Each must get a distinct
  // id, and the stored list must hold exactly those ids; 20 fit on the first page.
  constexpr int kRuns = 20;
  std::vector<pid_t> pids;
  std::vector<std::pair<int, int>> pipes;
  for (int i = 0; i < kRuns; ++i) {
    int out = -1, err = -1;
    pid_t pid = spawn(ZR_CMD_PATH, {"dev", "add", "-j"}, env(), &out, &err);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    pipes.emplace_back(out, err);
  }
  std::set<std::int64_t> ids;
  for (int i = 0; i < kRuns; ++i) {
    Outcome r = finish(pids[i], pipes[i].first, pipes[i].second);
    ASSERT_EQ(r.status, 0) << r.err;
    ids.insert(r.doc()["data"]["DeviceID"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRuns)) << "ids are distinct";
  json page = ok({"dev", "show", "-j"});
  EXPECT_EQ(page["totalNums"], kRuns);
  std::set<std::int64_t> listed;
  for (auto id : ids_of(page)) listed.insert(id);
  EXPECT_EQ(listed, ids);
}

// Each writer is first timed on a whole run, then killed at fractions of that time, so that the
// kills land while it writes whatever the build's speed.
TEST_F(SimTest, AKilledWriterLeavesAReadableState) {
  // Per case: the state seeded first, then the writer that is timed and killed.
  struct Case {
    std::vector<std::string> before, writer;
  } cases[] = {
      {{"--devices", "3000", "--log-lines", "10"}, {"dev", "add", "-j"}},
      {{"--devices", "100", "--log-lines", "10"},
       {"seed", "--reset", "--devices", "3000", "--log-lines", "0"}},
      {{"--devices", "100", "--log-lines", "10"},
       {"seed", "--reset", "--devices", "10", "--log-lines", "60000"}},
  };
  for (const auto& c : cases) {
    seed(c.before);
    auto started = Clock::now();
    // The timing run also makes the state the killed runs start from.
    ASSERT_EQ(cmd(c.writer).status, 0) << describe(c.writer);
    auto whole = Clock::now() - started;
    for (int tenths : {2, 5, 8}) {
      std::string what = describe(c.writer) + " killed at " + std::to_string(tenths) + "/10";
      int out = -1, err = -1;
      pid_t pid = spawn(ZR_CMD_PATH, c.writer, env(), &out, &err);
      ASSERT_GT(pid, 0);
      // Sleeps 2/10, 5/10 and 8/10 of the measured run before the kill.
      std::this_thread::sleep_for(whole * tenths / 10);
      ::kill(pid, SIGKILL);
      // Reaps the killed writer; its output and status are not checked.
      finish(pid, out, err);

      // The state must still parse as JSON, and the listing must count exactly the devices stored
      // in it.
      json state = json::parse(read_file("state.json"), nullptr, false);
      ASSERT_FALSE(state.is_discarded()) << "torn state: " << what;
      EXPECT_EQ(ok({"dev", "show", "-j"})["totalNums"], state["devices"].size()) << what;
      for (const auto& line : log_lines()) {
        ASSERT_GE(fields_of(line).size(), 14u) << "torn log: " << what;
      }
      // The lock died with its holder: the next writer goes through.
      EXPECT_EQ(ok({"dev", "add", "-j"})["code"], 0) << what;
    }
  }
}

// ------------------------------------------------------------ the zrs stand-in

// The lines of `ps -C zrs -o pid=,cmd=`, as the service's process check sees them (with pids, so
// that daemons of other test runs on the machine do not count).
std::set<std::string> ps_zrs_lines() {
  // An empty extra list gives ps this process's own environment. ps pads the pid with spaces,
  // which are stripped so that lines read "<pid> <cmd>".
  int out = -1, err = -1;
  pid_t pid = spawn("/bin/ps", {"-C", "zrs", "-o", "pid=,cmd="}, {}, &out, &err);
  Outcome r = finish(pid, out, err);
  std::set<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto start = line.find_first_not_of(' ');
    if (start != std::string::npos) lines.insert(line.substr(start));
  }
  return lines;
}

// Polls the predicate every 50 ms until the deadline, 15 s by default, reaping orphans between
// tries. One last try after the deadline lets a late success count.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    reap_orphans();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST_F(SimTest, ZrsStartsADetachedGuardNamedZrsAndQuitStopsIt) {
  seed({"--devices", "10", "--rules", "3", "--log-lines", "10"});
  Outcome start = zrs();  // finish() fails the test if the daemon keeps our pipes open
  ASSERT_EQ(start.status, 0) << start.err;
  pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(is_live_zrs(pid));
  // The guard's pid must show with exactly "zrs" as its command line.
  EXPECT_TRUE(ps_zrs_lines().count(std::to_string(pid) + " zrs"))
      << "ps -C zrs shows the guard with the command line \"zrs\"";

  // Detached: its own session, no descriptor but /dev/null and its lock.
  EXPECT_EQ(::getsid(pid), pid);
  // Detached: it must be its own session leader. Its open descriptors must point only at /dev/null
  // or at the lock in this test's home.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::string target = fs::read_symlink(entry.path()).string();
    EXPECT_TRUE(target == "/dev/null" || target == home_ + "/zrs.lock") << target;
  }

  // A second start finds it running.
  Outcome again = zrs();
  // A second start exits 0 and leaves the same daemon, with the pid file unchanged.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(daemon_pid(), pid);

  // While it runs, the log grows with well-formed lines and the counters follow.
  json before = ok({"server", "show", "-j"});
  // The seed wrote 10 lines, so more than 10 shows the running daemon appending.
  ASSERT_TRUE(eventually([this] { return log_lines().size() > 10; })) << "the log never grew";
  for (const auto& line : log_lines()) expect_log_line(line);
  // The permit and deny counters together must grow past their sum taken before.
  ASSERT_TRUE(eventually([&] {
    json now = ok({"server", "show", "-j"});
    return now["todayPermitTimes"].get<int>() + now["todayDenyTimes"].get<int>() >
           before["todayPermitTimes"].get<int>() + before["todayDenyTimes"].get<int>();
  }));

  // --quit must end the daemon, drop it from ps and remove its pid file. A second --quit with
  // nothing running fails, with a message on stderr.
  Outcome quit = zrs({"--quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_TRUE(eventually([pid] { return !is_live_zrs(pid); }));
  EXPECT_FALSE(ps_zrs_lines().count(std::to_string(pid) + " zrs"));
  EXPECT_FALSE(fs::exists(home_ + "/zrs.pid"));

  Outcome none = zrs({"--quit"});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err, "");
}

TEST_F(SimTest, ZrsArgumentsOtherThanQuitAreUsageErrors) {
  // Any argument but --quit exits 2 and starts no daemon, so no pid file appears.
  Outcome r = zrs({"--start"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(daemon_pid(), 0);
}

TEST_F(SimTest, TheGuardKeepsTheLogToItsBound) {
  // Bounds the log at 50 lines for this test's programs only.
  extra_env_ = {"ZR_SIM_LOG_MAX_LINES=50"};
  seed({"--devices", "5", "--log-lines", "120"});
  ASSERT_EQ(zrs().status, 0);
  // The seed wrote 120 lines. The daemon must bring the log down to at most 56, so up to 6 lines
  // over the bound are tolerated between trims. It must not go below 50, and every line must stay
  // well-formed.
  ASSERT_TRUE(eventually([this] { return log_lines().size() <= 56; }))
      << log_lines().size() << " lines";
  auto lines = log_lines();
  EXPECT_GE(lines.size(), 50u);
  for (const auto& line : lines) expect_log_line(line);
  EXPECT_EQ(zrs({"--quit"}).status, 0);
}

}  // namespace
