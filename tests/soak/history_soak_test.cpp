// The history through 10,000 rows with its faults at 5 % each: a disk that
// fills up (and is freed some rows later), a folder that turns read-only
// (and back), and the history file removed. Every row is stored exactly
// once: each file, before it is removed and at the end, holds exactly the
// rows told stored into it, and over all files every row appears once.
// Memory stays flat: the queue empties whenever the store works again.
//
// The full disk and the read-only folder need a tmpfs mounted here; where
// that is not permitted only the removals are made, and the test says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/history_store.h"

namespace {

using smd::runtime::EventLog;
using smd::runtime::HistoryStore;

constexpr int kRows = 10000;
constexpr double kFaultShare = 0.05;  // of each fault, per row

long rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The row numbers (record bytes 4 … 7) a history file holds, by row id.
std::map<std::int64_t, int> rowsIn(const std::string& path) {
  std::map<std::int64_t, int> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT row_id, record FROM history", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        int number = -1;
        if (sqlite3_column_bytes(stmt, 1) >= 8) {
          std::memcpy(&number, static_cast<const char*>(sqlite3_column_blob(stmt, 1)) + 4, 4);
        }
        rows[sqlite3_column_int64(stmt, 0)] = number;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

TEST(HistorySoak, TenThousandRowsThroughFullDisksReadOnlyFoldersAndRemovalsLoseNothing) {
  char name[] = "/tmp/smd-history-soak-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::string path = folder + "/history.db";
  const std::string filler = folder + "/filler";
  // The history's own small file system, so that it can fill up.
  const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
  if (!mounted) {
    std::cout << "history soak: mounting a tmpfs is not permitted here (" << std::strerror(errno)
              << "): only file removals are made" << std::endl;
  }

  std::ostringstream text;
  EventLog log(text, EventLog::Format::kJson);
  HistoryStore::Options options;
  options.queueLimit = 100000;  // nothing is dropped: every row must arrive
  std::string error;
  auto store = HistoryStore::open(path, options, &log, error);
  ASSERT_TRUE(store) << error;

  std::vector<std::int64_t> toldInFile;
  // Row number → times found in a file; sized up front, so that the test's
  // own bookkeeping does not grow with the rows.
  std::vector<int> storedTimes(kRows, 0);
  std::map<std::string, int> faults;
  const auto readTold = [&] {
    std::istringstream lines(text.str());
    text.str("");  // read: the events do not pile up
    for (std::string line; std::getline(lines, line);) {
      Json::Value event;
      if (Json::Reader().parse(line, event) && event["event"] == "history" &&
          event.isMember("row")) {
        toldInFile.push_back(event["row"].asInt64());
      }
    }
  };
  // The file holds exactly what was told stored into it.
  const auto checkFile = [&](const char* when) {
    readTold();
    const auto rows = rowsIn(path);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.first);
    EXPECT_EQ(ids, toldInFile) << when;
    for (const auto& row : rows) {
      if (row.second >= 0 && row.second < kRows) ++storedTimes[static_cast<std::size_t>(row.second)];
    }
    toldInFile.clear();
  };

  std::mt19937 random(20261218);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  enum class Episode { kNone, kFull, kReadOnly } episode = Episode::kNone;
  long rssEarly = -1;
  std::vector<unsigned char> record(611, 0x5A);
  for (int n = 0; n < kRows; ++n) {
    if (episode != Episode::kNone && chance(random) < 0.3) {
      if (episode == Episode::kFull) ::unlink(filler.c_str());
      if (episode == Episode::kReadOnly) {
        ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
      }
      episode = Episode::kNone;
      EXPECT_TRUE(store->flush()) << store->lastError();
    }
    if (episode == Episode::kNone) {
      const double pick = chance(random);
      if (mounted && pick < kFaultShare) {
        const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
        const std::vector<char> block(4096, 'f');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        episode = Episode::kFull;
        ++faults["disk full"];
      } else if (mounted && pick < 2 * kFaultShare) {
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0)
            << std::strerror(errno);
        episode = Episode::kReadOnly;
        ++faults["read-only"];
      } else if (pick < 3 * kFaultShare) {
        EXPECT_TRUE(store->flush());
        checkFile("before a removal");
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ++faults["removed"];
      }
    }
    std::memcpy(record.data() + 4, &n, sizeof n);
    ASSERT_TRUE(store->enqueue(1001, 5156, 1797586527 + n, record.data(), 611));
    readTold();
    if (n == 1000) rssEarly = rssKiB();
  }
  if (episode == Episode::kFull) ::unlink(filler.c_str());
  if (episode == Episode::kReadOnly) {
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
  }
  EXPECT_TRUE(store->flush()) << store->lastError();
  const long rssLate = rssKiB();
  checkFile("at the end");
  const std::uint64_t stored = store->storedRows();
  const std::uint64_t queued = store->queuedRows();
  const std::uint64_t dropped = store->droppedRows();
  store.reset();

  // Every row exactly once, over all the files.
  int missing = 0;
  int twice = 0;
  for (int times : storedTimes) {
    missing += times == 0 ? 1 : 0;
    twice += times > 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(stored, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(dropped, 0u);
  if (mounted) {
    EXPECT_GT(faults["disk full"], kRows * kFaultShare / 4);
    EXPECT_GT(faults["read-only"], kRows * kFaultShare / 4);
  }
  EXPECT_GT(faults["removed"], kRows * kFaultShare / 4);
  std::cout << "history soak: " << kRows << " rows, " << faults["disk full"] << " full disks, "
            << faults["read-only"] << " read-only folders, " << faults["removed"]
            << " removals; " << stored << " stored, " << missing << " lost, " << twice
            << " twice; RSS " << rssEarly << " KiB after 1,000 rows, " << rssLate
            << " KiB at the end" << std::endl;
#if Q816_SOAK_MEMORY
  EXPECT_LE(rssLate, rssEarly + 1024) << "memory grew with the rows";
#endif

  if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
