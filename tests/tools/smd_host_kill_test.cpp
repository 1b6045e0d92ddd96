// smd-host killed with SIGKILL at moments spread over its runs, batches
// committed every 50 ms so that kills land inside writes too, then run to
// its end: every row it told stored is in the file, the file is whole, row
// ids have no gap and no twin, and the clean last run's counts add up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace {

class Folder {
 public:
  Folder() {
    char name[] = "/tmp/smd-host-kill-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

pid_t startHost(const Folder& folder, const std::string& events,
                const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  std::istringstream emulator(SMD_HOST_EMULATOR);
  for (std::string word; emulator >> word;) args.push_back(word);
  args.insert(args.end(), {SMD_HOST_PATH, folder.file("site.json"), "--simulate", "quiet",
                           "--history", folder.file("history.db"), "--events", events, "--json",
                           "-v", "--interval", "0"});
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(98);
  }
  return child;
}

std::vector<Json::Value> eventsIn(const std::string& path) {
  std::vector<Json::Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Json::Value event;
    // A kill may cut the last line short; a whole line is flushed at once.
    if (Json::Reader().parse(line, event)) out.push_back(event);
  }
  return out;
}

struct FileRows {
  std::vector<std::int64_t> ids;
  std::string integrity;
};

// Opened for writing, as the next run would: a batch cut short by the kill
// is rolled back from its journal first.
FileRows rowsIn(const std::string& path) {
  FileRows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT row_id FROM history WHERE data_id = 1001 ORDER BY row_id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) rows.ids.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows.integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

TEST(SmdHostKill, RowsToldStoredSurviveSigkillAndTheCountsAddUp) {
  Folder folder;
  {
    std::ofstream site(folder.file("site.json"));
    site << R"({"plugins": [")" << Q816_PLUGIN_PATH << R"("], "historyBatchMs": 50,)"
         << R"( "devices": [{"dataId": 1001, "type": "q816_305c2", "port": "/dev/null",)"
         << R"( "baud": 230400, "config": {"appSetting": {"b_mode": "0"}}}]})";
  }
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> moment(300, 1500);  // ms after the start
  constexpr int kKills = 6;
  std::set<std::int64_t> told;
  for (int run = 0; run < kKills; ++run) {
    const std::string events = folder.file("events-" + std::to_string(run) + ".log");
    const pid_t host = startHost(folder, events, {});
    ASSERT_GT(host, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " ended before the kill";
    for (const Json::Value& event : eventsIn(events)) {
      if (event["event"] == "history" && event.isMember("row")) {
        EXPECT_TRUE(told.insert(event["row"].asInt64()).second)
            << "row " << event["row"].asInt64() << " told twice";
      }
    }
    const FileRows rows = rowsIn(folder.file("history.db"));
    ASSERT_EQ(rows.integrity, "ok") << "after run " << run;
    const std::set<std::int64_t> inFile(rows.ids.begin(), rows.ids.end());
    for (std::int64_t id : told) {
      ASSERT_EQ(inFile.count(id), 1u) << "row " << id << " was told stored and is lost";
    }
    // Committed rows follow each other: no gap, no twin, whatever the kill
    // cut short. (The rows of a batch committed just before the kill may
    // not have been told yet; they are in the file all the same.)
    for (std::size_t i = 0; i < rows.ids.size(); ++i) {
      ASSERT_EQ(rows.ids[i], static_cast<std::int64_t>(i + 1));
    }
  }
  ASSERT_GT(told.size(), 0u) << "no run lasted long enough to store a row";

  // A last run to its end: its summary counts what it stored.
  const std::string events = folder.file("events-last.log");
  const std::size_t before = rowsIn(folder.file("history.db")).ids.size();
  const pid_t host = startHost(folder, events, {"--rounds", "20"});
  int status = 0;
  ::waitpid(host, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::size_t toldLast = 0;
  Json::Value stop;
  for (const Json::Value& event : eventsIn(events)) {
    if (event["event"] == "history" && event.isMember("row")) ++toldLast;
    if (event["event"] == "stop") stop = event;
  }
  const FileRows rows = rowsIn(folder.file("history.db"));
  EXPECT_EQ(toldLast, 20u);
  EXPECT_EQ(stop["historyStored"].asUInt64(), 20u);
  EXPECT_EQ(stop["historyQueued"].asUInt64(), 0u);
  EXPECT_EQ(stop["historyDropped"].asUInt64(), 0u);
  EXPECT_EQ(stop["historyRows"].asUInt64(), rows.ids.size());
  EXPECT_EQ(rows.ids.size(), before + 20);
}

}  // namespace
