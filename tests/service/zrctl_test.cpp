// zrctl as a black box. The program always works on /etc/zrs-manage, so each run happens in a
// private mount namespace in which /etc is an overlay whose upper layer is a directory of the
// test: what zrctl sees as /etc/zrs-manage is <upper>/zrs-manage here, and the real /etc is never
// written. Needs root and overlayfs; skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness.h"
#include "userdb.h"

namespace {

namespace fs = std::filesystem;
using zrs::test::RunResult;

constexpr const char* kUnshare = "/usr/bin/unshare";
// Exit status the script above gives when the overlay mount fails; zrctl() treats this status as a
// broken environment, not as a result of zrctl.
constexpr int kNoOverlay = 97;
// Shell script run by sh -c with $0 = "sh", $1 = the upper directory and $2 = the work directory.
// It mounts an overlay over /etc with the real /etc as its lower layer, then shifts off the two
// directories. It execs whatever words remain, so that program's stdout, stderr and exit status
// become those of the whole run. For example, with the words "sh", upper, work and "/bin/true",
// "$@" is just "/bin/true" after the shift.
constexpr const char* kInNamespace =
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1,workdir=$2\" /etc || exit 97; "
    "shift 2; exec \"$@\"";

// Horizontal rule of the info banner; banner() uses it three times.
const std::string kRule(60, '=');

// Expected stdout of "info" after an init with password `usercode`. The title line is 24 spaces,
// the 11 characters of "SYSTEM INFO" and 25 spaces, which makes 60 characters, the same width as
// kRule.
std::string banner(const std::string& usercode) {
  return kRule + "\n" + std::string(24, ' ') + "SYSTEM INFO" + std::string(25, ' ') + "\n" + kRule +
         "\nDefault user: admin / " + usercode + "\n" + kRule + "\n";
}

// Puts exit status and stdout in one string so a single EXPECT_EQ checks both; status 0 with "Data
// already loaded\n" gives "0 Data already loaded\n".
std::string flat(const RunResult& r) {
  return std::to_string(r.status) + " " + r.out;
}

class ZrctlTest : public ::testing::Test {
 protected:
  // Skips rather than fails when the machine cannot host the namespace runs. The probe runs
  // /bin/true through the same unshare and mount script that zrctl() uses, so an overlay that
  // cannot be mounted is found here once, not in every test.
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "zrctl tests need root to mount /etc in a private namespace";
    if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << kUnshare << " is not available";
    std::string pattern = (fs::temp_directory_path() / "zrctl_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in pattern's buffer, so pattern holds the created path
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    fs::create_directory(tmp_ / "upper");
    fs::create_directory(tmp_ / "work");
    const RunResult probe = zrs::test::run_program(
        kUnshare, {"--mount", "--propagation", "private", "/bin/sh", "-c", kInNamespace, "sh",
                   (tmp_ / "upper").string(), (tmp_ / "work").string(), "/bin/true"});
    if (probe.status != 0) {
      GTEST_SKIP() << "cannot mount an overlay on /etc in a private mount namespace (status "
                   << probe.status << "): " << probe.err;
    }
  }
  // tmp_ is still empty when SetUp skipped before mkdtemp, and then there is nothing to remove.
  void TearDown() override {
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // What zrctl sees as /etc/zrs-manage.
  fs::path conf() const { return tmp_ / "upper" / "zrs-manage"; }

  // Each call gets a fresh private mount namespace, but the upper directory outlives it. So files
  // written by one zrctl run are seen by the next run in the same test, and by conf() here.
  RunResult zrctl(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     kInNamespace,
                                     "sh",
                                     (tmp_ / "upper").string(),
                                     (tmp_ / "work").string(),
                                     ZRCTL_BIN};
    args.insert(args.end(), words.begin(), words.end());
    RunResult r = zrs::test::run_program(kUnshare, args);
    // A 97 here means the mount failed inside this run, not that zrctl chose that status.
    EXPECT_NE(kNoOverlay, r.status) << r.err;
    return r;
  }

  // Writes raw bytes as users.db under the upper layer, where zrctl finds them as
  // /etc/zrs-manage/users.db; it creates the directory if needed.
  void write_conf_file(const std::string& content) {
    fs::create_directories(conf());
    std::ofstream(conf() / "users.db", std::ios::binary) << content;
  }

  // lstat does not follow a symlink, and the mask keeps the permission bits plus setuid, setgid
  // and sticky. If lstat fails, the test gets a failure and the zeroed st gives mode 0.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }

  fs::path tmp_;
};

// Command words are matched case-sensitively. An unknown or empty word prints "Unknown command"
// and the usage line, yet still exits 0 with nothing on stderr.
TEST_F(ZrctlTest, CommandWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string expected;
  };
  const std::string usage = "Usage: zrctl info\n";
  const std::vector<Case> cases = {
      {"no command word", {}, "0 " + usage},
      {"init in capitals", {"INIT"}, "0 Unknown command: INIT\n" + usage},
      {"info in other case", {"Info", "x"}, "0 Unknown command: Info\n" + usage},
      {"empty command word", {""}, "0 Unknown command: \n" + usage},
      {"other word", {"help"}, "0 Unknown command: help\n" + usage},
      {"info before init", {"info"}, "0 Database has not been initialized.\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = zrctl(c.words);
    EXPECT_EQ(c.expected, flat(r)) << c.name;
    EXPECT_EQ("", r.err) << c.name;
  }
  // Neither the unknown words nor an "info" before any init may create /etc/zrs-manage.
  EXPECT_FALSE(fs::exists(conf())) << "nothing is created by these commands";
}

TEST_F(ZrctlTest, InitWithGeneratedPasswordThenInfo) {
  const RunResult init = zrctl({"init"});
  std::smatch m;
  // regex_match must cover the whole of stdout, so the message has to be exactly one line; the
  // captured group is the generated 8-character alphanumeric password.
  ASSERT_TRUE(std::regex_match(init.out, m,
                               std::regex("Data initialization finished\\. Default user: admin / "
                                          "([a-zA-Z0-9]{8})\n")))
      << init.out;
  EXPECT_EQ(0, init.status);
  const std::string password = m[1];

  // The directory and the database must be readable by the owner only.
  EXPECT_EQ(0700u, mode_of(conf()));
  EXPECT_EQ(0600u, mode_of(conf() / "users.db"));
  // The stored digest must be the one made from the password that was printed.
  EXPECT_TRUE(
      zrs::userdb::find_account(conf(), "admin", zrs::userdb::make_md5_password(password).digest));

  EXPECT_EQ("0 " + banner(password), flat(zrctl({"info"})));
  // Words after "info" are ignored, not refused.
  EXPECT_EQ("0 " + banner(password), flat(zrctl({"info", "ignored"}))) << "extra words";
}

// Once a database exists, init changes nothing, with or without a password word, and the first
// password stays the one reported and stored.
TEST_F(ZrctlTest, InitTwiceChangesNothing) {
  EXPECT_EQ("0 Data initialization finished. Default user: admin / first\n",
            flat(zrctl({"init", "first"})));
  EXPECT_EQ("0 Data already loaded\n", flat(zrctl({"init", "second"})));
  EXPECT_EQ("0 Data already loaded\n", flat(zrctl({"init"})));
  EXPECT_EQ("0 " + banner("first"), flat(zrctl({"info"})));
  EXPECT_TRUE(
      zrs::userdb::find_account(conf(), "admin", zrs::userdb::make_md5_password("first").digest));
}

// The second word is taken verbatim as the password: an empty word gives an empty password, blanks
// and non-ASCII bytes are kept, and a third word is ignored.
TEST_F(ZrctlTest, PasswordForms) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"empty second word", {"init", ""}, ""},
      {"three words", {"init", "one", "two"}, "one"},
      {"blanks and non-ASCII in one word", {"init", "p w 密码"}, "p w 密码"},
  };
  for (const Case& c : cases) {
    // Without this removal, the second case's init would answer "Data already loaded".
    fs::remove_all(conf());
    EXPECT_EQ("0 Data initialization finished. Default user: admin / " + c.password + "\n",
              flat(zrctl(c.words)))
        << c.name;
    EXPECT_EQ("0 " + banner(c.password), flat(zrctl({"info"}))) << c.name;
    EXPECT_TRUE(zrs::userdb::find_account(conf(), "admin",
                                          zrs::userdb::make_md5_password(c.password).digest))
        << c.name;
  }
}

TEST_F(ZrctlTest, InfoWithoutAdminRow) {
  // Builds the database directly, then renames the only user so that no admin row is left for info
  // to find.
  ASSERT_TRUE(zrs::userdb::init_db(conf(), std::string("x")).created);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((conf() / "users.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db, "UPDATE users SET username = 'root'", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_EQ("0 Admin user not found.\n", flat(zrctl({"info"})));
}

// Failures outside the message table: non-zero, a diagnostic on standard error, nothing printed.
TEST_F(ZrctlTest, UnlistedFailures) {
  struct Case {
    const char* name;
    std::string content;  // of /etc/zrs-manage/users.db
  };
  // Both contents make a users.db that exists but cannot be read as the expected database.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"not a database", "plain text\n"},
  };
  for (const Case& c : cases) {
    write_conf_file(c.content);
    const RunResult r = zrctl({"info"});
    EXPECT_NE(0, r.status) << c.name;
    EXPECT_EQ("", r.out) << c.name;
    EXPECT_NE("", r.err) << c.name;
    // The mere presence of users.db makes init refuse, and the bytes written above must come back
    // unchanged.
    EXPECT_EQ("0 Data already loaded\n", flat(zrctl({"init", "x"}))) << c.name;
    std::ifstream in(conf() / "users.db", std::ios::binary);
    EXPECT_EQ(c.content, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
  }

  // /etc/zrs-manage is a file: the directory cannot be made.
  fs::remove_all(conf());
  // conf()'s parent is the upper directory, which exists, so this makes a regular file where zrctl
  // needs its directory.
  std::ofstream(conf()) << "in the way";
  const RunResult r = zrctl({"init", "pw"});
  EXPECT_NE(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE("", r.err);
  // The diagnostic must not echo the password given on the command line.
  EXPECT_EQ(std::string::npos, r.err.find("pw")) << "no password in the diagnostic: " << r.err;
  EXPECT_TRUE(fs::is_regular_file(conf()));
}

}  // namespace
