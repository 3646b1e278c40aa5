// The guard process check. The rules of every system are pure functions and run here on any host:
// the Linux and Windows listing rules as tables, the unsupported-system result and the start/stop
// command table per system. The Linux branch as a whole (running `ps` from PATH) runs only on
// Linux, against a fake `ps`. Running `tasklist` and decoding its GBK output is not built or
// tested outside Windows.
#include "utils/process_check.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zrs {
namespace {

// One row of the Linux table: the raw ps output, then the expected exists flag and listing.
struct ListingCase {
  const char* name;
  std::string output;
  bool exists;
  std::string listing;
};

// A line counts as the guard only if, once trimmed of surrounding white space, it is exactly "zrs"
// or "/usr/bin/zrs". Case changes, other directories, longer names and extra arguments all fail.
// The listing is the whole output trimmed at both ends, with CR LF turned into LF and inner white
// space kept.
TEST(ProcessCheckTest, LinuxListingRule) {
  const ListingCase cases[] = {
      {"bare name", "zrs\n", true, "zrs"},
      {"full path", "/usr/bin/zrs\n", true, "/usr/bin/zrs"},
      {"white space around", " \t/usr/bin/zrs  \n\n", true, "/usr/bin/zrs"},
      {"white space around an inner line", "zrs --quit\n   zrs \t\nbash\n", true,
       "zrs --quit\n   zrs \t\nbash"},
      {"CR LF line ends", "zrs --quit\r\nzrs\r\n", true, "zrs --quit\nzrs"},
      {"stop command", "zrs --quit\n", false, "zrs --quit"},
      {"with other arguments", "zrs -d\n/usr/bin/zrs --quit\n", false,
       "zrs -d\n/usr/bin/zrs --quit"},
      {"upper case", "ZRS\n/USR/BIN/ZRS\n", false, "ZRS\n/USR/BIN/ZRS"},
      {"other directory", "/usr/local/bin/zrs\n./zrs\n", false, "/usr/local/bin/zrs\n./zrs"},
      {"longer name", "zrsd\nxzrs\n", false, "zrsd\nxzrs"},
      {"empty output", "", false, ""},
      {"only white space", " \n\t\n", false, ""},
      {"several lines, guard last", "zrs --quit\nzrs-helper\nzrs\n", true,
       "zrs --quit\nzrs-helper\nzrs"},
  };
  for (const auto& c : cases) {
    const ProcessCheck result = check_linux_listing(c.output);
    EXPECT_EQ(c.exists, result.exists) << c.name;
    EXPECT_EQ(c.listing, result.listing) << c.name;
  }
}

// Each output holds bytes that are not valid UTF-8. Even with a "zrs" line present, the result is
// false and the listing carries the failure text instead of the output.
TEST(ProcessCheckTest, LinuxOutputThatIsNotTextIsAFailure) {
  for (const std::string& output :
       {std::string("zrs\n\xff\n"), std::string("zrs\n\xc3"), std::string("\xed\xa0\x80zrs")}) {
    const ProcessCheck result = check_linux_listing(output);
    EXPECT_FALSE(result.exists) << output;
    EXPECT_NE(std::string::npos, result.listing.find("not valid UTF-8")) << output;
  }
  // Valid multi-byte text around the guard's line is fine.
  EXPECT_TRUE(check_linux_listing("服务\nzrs\n").exists);
}

// The Windows rule is a case-insensitive substring search for the process name within a single
// line. The listing is handed back unchanged.
TEST(ProcessCheckTest, WindowsListingRule) {
  // Header line put in front of some listings, so the search is shown to pass over a non-matching
  // line before the process line.
  const char* const header = "映像名称                       PID 会话名\n";
  struct Case {
    const char* name;
    std::string listing;
    const char* process;
    bool exists;
  } cases[] = {
      {"image name", std::string(header) + "zrs.exe                       4242 Services\n", "zrs",
       true},
      {"upper-case image name", "ZRS.EXE  4242\n", "zrs", true},
      {"upper-case process name", "zrs.exe  4242\n", "ZRS", true},
      {"inside a longer name", "myzrsservice.exe  77\n", "zrs", true},
      {"anywhere in the listing", "svchost.exe 1 Console zrs\n", "zrs", true},
      {"absent", std::string(header) + "svchost.exe  1\nzr.exe 2\n", "zrs", false},
      {"not across a line break", "z\nrs\n", "zrs", false},
      {"empty listing", "", "zrs", false},
  };
  for (const auto& c : cases) {
    const ProcessCheck result = check_windows_listing(c.listing, c.process);
    EXPECT_EQ(c.exists, result.exists) << c.name;
    EXPECT_EQ(c.listing, result.listing) << c.name << ": the listing is given back as decoded";
  }
}

// Any unknown system gives false, with its name appended to the listing after the fixed prefix.
TEST(ProcessCheckTest, UnsupportedOs) {
  const ProcessCheck result = check_unsupported_os("Darwin");
  EXPECT_FALSE(result.exists);
  EXPECT_EQ("Unsupported OS: Darwin", result.listing);
}

// Only "Linux" and "Windows" have commands, and names are compared case-sensitively, so "linux"
// gets none. On Linux, stopping runs the same program as starting, with --quit.
TEST(ProcessCheckTest, GuardCommandsPerOs) {
  const struct {
    const char* os;
    bool start;
    std::optional<GuardCommand> command;
  } cases[] = {
      {"Linux", true, GuardCommand{"zrs", {}}},
      {"Linux", false, GuardCommand{"zrs", {"--quit"}}},
      {"Windows", true, GuardCommand{"zrs-mng", {"start"}}},
      {"Windows", false, GuardCommand{"zrs-mng", {"stop"}}},
      {"Darwin", true, std::nullopt},
      {"FreeBSD", false, std::nullopt},
      {"linux", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = guard_command(c.os, c.start);
    const std::string name = std::string(c.os) + (c.start ? " start" : " stop");
    ASSERT_EQ(c.command.has_value(), command.has_value()) << name;
    if (!command) continue;
    EXPECT_EQ(c.command->program, command->program) << name;
    EXPECT_EQ(c.command->args, command->args) << name;
  }
}

#ifdef __linux__
// os_name gives the exact key that guard_command expects for Linux.
TEST(ProcessCheckTest, OsNameIsTheKernelsName) {
  EXPECT_EQ("Linux", os_name());
}

// The Linux branch with a fake `ps` first on PATH (or no `ps` at all).
class LinuxCheckTest : public testing::Test {
 protected:
  // The process id in the directory name keeps test binaries that run at the same time from
  // sharing one fake ps. PATH is saved so that TearDown can restore it, because setenv changes the
  // environment for the rest of the process.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("process_check_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // A fake `ps` that records its argument words, prints `output` and exits with `status`.
  void write_fake_ps(const std::string& output, int status) {
    // The output goes into a file that the script prints with cat, so its text needs no shell
    // quoting inside the script.
    std::ofstream(dir_ / "output") << output;
    const auto script = dir_ / "ps";
    // Each argument is written on its own line to the args file, so recorded_args shows the exact
    // words ps received.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string()
                          << "'\n/bin/cat '" << (dir_ / "output").string() << "'\nexit " << status
                          << "\n";
    // Without execute permission the script could not be run from PATH. owner_all grants it to the
    // owner, who is the test process.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }

  std::string recorded_args() const {
    std::ifstream in(dir_ / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

// The name passed in is not used. The expected arguments mean `ps -C zrs -o cmd=`, which selects
// processes named zrs and prints only their command line, with no header.
TEST_F(LinuxCheckTest, AsksPsForTheGuardWhateverNameIsPassed) {
  write_fake_ps("/usr/bin/zrs\n", 0);
  const ProcessCheck result = check_process_exists("something-else");
  EXPECT_TRUE(result.exists);
  EXPECT_EQ("/usr/bin/zrs", result.listing);
  EXPECT_EQ("-C\nzrs\n-o\ncmd=\n", recorded_args());
}

TEST_F(LinuxCheckTest, ExitStatusIsIgnored) {
  write_fake_ps("zrs\n", 1);  // ps exits 1 when it finds nothing; its output decides alone
  EXPECT_TRUE(check_process_exists("zrs").exists);
  // Empty output with the same status gives false and an empty listing, not a failure message.
  write_fake_ps("", 1);
  const ProcessCheck nothing = check_process_exists("zrs");
  EXPECT_FALSE(nothing.exists);
  EXPECT_EQ("", nothing.listing);
}

// With PATH set to the empty directory no ps can be found. The check still returns false, and the
// listing holds error text.
TEST_F(LinuxCheckTest, PsMissingIsFalseWithTheFailure) {
  ::setenv("PATH", dir_.string().c_str(), 1);  // an empty directory: no ps anywhere
  const ProcessCheck result = check_process_exists("zrs");
  EXPECT_FALSE(result.exists);
  EXPECT_FALSE(result.listing.empty()) << "the listing carries the failure's text";
}
#endif

}  // namespace
}  // namespace zrs
