// The user database failing under the real service, beyond what auth_test covers (a missing
// file, a file that is not SQLite, no table `users`, another writer's lock): a file that cannot be
// written, SQLite files damaged inside, a missing configuration directory, and the service killed
// with SIGKILL in the middle of a stream of password changes.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "http/server.h"
#include "userdb.h"

namespace zrs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "admin-pw";

std::string digest(const std::string& password) {
  return userdb::make_md5_password(password).digest;
}

std::string generic(int status) {
  std::string page = http::error_page(status);
  if (!page.empty() && page.back() == '\n') page.pop_back();
  return std::to_string(status) + " " + page;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string login_body(const std::string& password) {
  return json{{"username", "admin"}, {"password", digest(password)}}.dump();
}

std::string change_body(const std::string& from, const std::string& to) {
  return json{{"oldPassword", digest(from)}, {"newPassword", digest(to)}, {"usercode", to}}.dump();
}

// Runs one statement with a connection of the test's, returning the first column of each row.
std::vector<std::string> query(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return {"cannot open"};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error: ") + sqlite3_errmsg(handle));
  }
  int rc = SQLITE_DONE;
  while (stmt && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  if (stmt && rc != SQLITE_DONE) out.push_back(std::string("error: ") + sqlite3_errmsg(handle));
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

// Makes `path` unwritable even for root (the immutable attribute), or says why it cannot.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(fs::path path) : path_(std::move(path)) {
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    const int probe = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    writable_ = probe >= 0;
    if (probe >= 0) ::close(probe);
  }
  ~ReadOnlyFile() {
    if (immutable_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  bool still_writable() const { return writable_; }

 private:
  fs::path path_;
  bool immutable_ = false;
  bool writable_ = true;
};

class DbFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.create_users_db(kPassword); }
  fs::path db() const { return sandbox_.conf / "users.db"; }
  void start() { service_ = std::make_unique<Service>(sandbox_); }

  Response login(const std::string& password) {
    return service_->call("POST", "/api/login", login_body(password));
  }
  Response change(const std::string& from, const std::string& to) {
    return service_->call_authed("POST", "/api/change_password", change_body(from, to));
  }

  Sandbox sandbox_;
  std::unique_ptr<Service> service_;
};

// users.db cannot be written: login still works, a change is the generic 500 and changes nothing.
TEST_F(DbFaultsTest, ReadOnlyFile) {
  start();
  const std::string before = read_bytes(db());
  ReadOnlyFile read_only(db());
  if (read_only.still_writable()) GTEST_SKIP() << "cannot make a file read-only here";
  EXPECT_EQ(200, login(kPassword).status) << "reading needs no write access";
  EXPECT_EQ(generic(500), change(kPassword, "new").flat());
  EXPECT_EQ(before, read_bytes(db())) << "the file is unchanged";
  EXPECT_FALSE(fs::exists(sandbox_.conf / "users.db-journal"));
  EXPECT_EQ(200, login(kPassword).status) << "the old password still holds";
  EXPECT_EQ(200, service_->call("GET", "/__health").status);
}

// SQLite files damaged inside: every request on them is the generic 500, the file is left as it
// was, and the service goes on serving.
TEST_F(DbFaultsTest, DamagedDatabase) {
  const std::string sound = read_bytes(db());
  ASSERT_GE(sound.size(), 2u * 4096) << "users.db has a page for the table";
  const std::size_t page = static_cast<std::size_t>(static_cast<unsigned char>(sound[16])) << 8 |
                           static_cast<unsigned char>(sound[17]);
  ASSERT_GT(page, 0u);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string table_page_garbage = sound;
  for (std::size_t i = page; i < 2 * page; ++i) table_page_garbage[i] = static_cast<char>(0xa5);
  std::string schema_garbage = sound;
  for (std::size_t i = 100; i < page; ++i) schema_garbage[i] = static_cast<char>(0x5a);
  const std::vector<Case> cases = {
      {"the table's page overwritten", table_page_garbage},
      {"the schema overwritten", schema_garbage},
      {"cut after the first page", sound.substr(0, page)},
      {"cut inside the header", sound.substr(0, 50)},
  };
  start();
  for (const Case& c : cases) {
    std::ofstream(db(), std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(generic(500), login(kPassword).flat()) << c.name;
    EXPECT_EQ(generic(500), change(kPassword, "new").flat()) << c.name;
    EXPECT_EQ(c.content, read_bytes(db())) << c.name << ": the file is left as it was";
    EXPECT_EQ(200, service_->call("GET", "/__health").status) << c.name;
  }
}

// No configuration directory at all: the generic 500, and nothing is created.
TEST_F(DbFaultsTest, MissingConfigurationDirectory) {
  start();
  fs::remove_all(sandbox_.conf);
  EXPECT_EQ(generic(500), login(kPassword).flat());
  EXPECT_EQ(generic(500), change(kPassword, "new").flat());
  EXPECT_FALSE(fs::exists(sandbox_.conf)) << "the service never creates the directory";
}

// The service killed with SIGKILL while a client changes the password again and again. Afterwards
// the file passes the integrity check, and its row holds the last password answered 200 or the one
// whose change was under way (committed, its answer lost with the process), with its own usercode.
TEST_F(DbFaultsTest, KilledDuringPasswordChanges) {
  std::string stored = kPassword;  // what the file is known to hold before each round
  for (int round = 0; round < 3; ++round) {
    start();
    std::mutex mutex;
    std::string last_ok = stored;  // the last password answered 200
    std::string in_flight;         // the password of the change under way
    std::atomic<int> answered{0};
    std::thread client([&] {
      std::string current = stored;
      for (int i = 0;; ++i) {
        const std::string next = "r" + std::to_string(round) + "-p" + std::to_string(i);
        {
          std::lock_guard lock(mutex);
          in_flight = next;
        }
        const Response r = change(current, next);
        if (r.status == 0) return;  // the service is gone
        std::lock_guard lock(mutex);
        if (r.status == 200) {
          last_ok = next;
          current = next;
          ++answered;
        } else {
          ADD_FAILURE() << "round " << round << ": " << r.flat();
          return;
        }
      }
    });
    // Kill it after a few changes, at a slightly different moment each round.
    while (answered < 5 + 3 * round) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
    ASSERT_EQ(0, ::kill(service_->pid(), SIGKILL));
    client.join();
    service_.reset();

    EXPECT_EQ(std::vector<std::string>{"ok"}, query(db(), "PRAGMA integrity_check"))
        << "round " << round;
    const auto rows = query(db(), "SELECT password || '|' || usercode FROM users");
    ASSERT_EQ(1u, rows.size()) << "round " << round;
    const bool holds_last = rows[0] == digest(last_ok) + "|" + last_ok;
    const bool holds_in_flight = rows[0] == digest(in_flight) + "|" + in_flight;
    EXPECT_TRUE(holds_last || holds_in_flight)
        << "round " << round << ": holds " << rows[0] << ", last answered 200: " << last_ok
        << ", under way: " << in_flight;
    stored = holds_in_flight ? in_flight : last_ok;

    start();
    EXPECT_EQ(200, login(stored).status) << "round " << round << ": the stored password logs in";
    service_.reset();
  }
}

}  // namespace
}  // namespace zrs::test
