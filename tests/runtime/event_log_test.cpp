// The event log: what each verbosity lets through, the journal's priority
// prefixes, an events file that is appended to and opened again after a
// rotation, and numbers without float noise.
#include "smdhost/runtime/event_log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using smd::runtime::Event;
using smd::runtime::EventLog;
using smd::runtime::Verbosity;

// Feeds small made-up events to an EventLog and reads its output back as text, from a string
// stream or from a file in a new temporary folder. The kKinds table gives the expected verbosity
// and priority of each kind and state; the first test walks it twice per verbosity, once to emit
// and once to compare. The file tests depend on the order of rename, emit and reopen. The last two
// tests need no log: they check number formatting and the recognition of the journal through an
// environment variable.
Event event(const std::string& kind, const std::string& state = "") {
  Event e;
  e.kind = kind;
  e.dataId = 7;
  e.text = "t";
  if (!state.empty()) e.fields["state"] = state;
  return e;
}

// A newline at the very end adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty string, so a caller sees the failure only in its
// own check of the text.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// kind, state, the least verbosity that tells it, its syslog priority.
struct KindRow {
  const char* kind;
  const char* state;
  // Compared with <= against the log's level, so the enumerators have to rise from kQuiet through
  // kVerbose to kTrace.
  Verbosity from;
  // A single digit, so that the prefix, such as "<4>", is the three characters the test cuts from
  // each line.
  int priority;
};
constexpr KindRow kKinds[] = {
    {"start", "", Verbosity::kQuiet, 5},           {"stop", "", Verbosity::kQuiet, 5},
    {"state", "ok", Verbosity::kQuiet, 5},         {"state", "stale", Verbosity::kQuiet, 4},
    {"state", "lost", Verbosity::kQuiet, 4},       {"state", "restored", Verbosity::kQuiet, 5},
    {"alarm", "raised", Verbosity::kQuiet, 4},     {"alarm", "cleared", Verbosity::kQuiet, 5},
    {"threshold", "raised", Verbosity::kQuiet, 4}, {"threshold", "cleared", Verbosity::kQuiet, 5},
    {"failure", "", Verbosity::kQuiet, 3},         {"warning", "", Verbosity::kQuiet, 4},
    {"control", "", Verbosity::kQuiet, 5},         {"reload", "", Verbosity::kQuiet, 5},
    {"analog", "", Verbosity::kVerbose, 6},        {"batch", "", Verbosity::kVerbose, 6},
    {"history", "", Verbosity::kVerbose, 6},       {"trace", "", Verbosity::kTrace, 7},
};

TEST(EventLogTest, EachVerbosityTellsItsKindsWithTheirPriorities) {
  for (Verbosity level : {Verbosity::kQuiet, Verbosity::kVerbose, Verbosity::kTrace}) {
    std::ostringstream out;
    // A new log and stream for each level, so the line count below belongs to that level alone.
    EventLog log(out, EventLog::Format::kText, level);
    log.setPriorityPrefixes(true);
    std::vector<std::string> expected;
    for (const KindRow& row : kKinds) {
      log.emit(event(row.kind, row.state));
      // Gives 14 lines at kQuiet, 17 at kVerbose and all 18 at kTrace.
      if (row.from <= level) expected.push_back("<" + std::to_string(row.priority) + ">");
    }
    const auto lines = linesOf(out.str());
    // Fatal on purpose: the loop below indexes lines by position and would run past the end if
    // some were missing.
    ASSERT_EQ(lines.size(), expected.size()) << static_cast<int>(level);
    std::size_t told = 0;
    for (const KindRow& row : kKinds) {
      // Rows the level holds back have no line, so told moves on only for rows that were let
      // through.
      if (row.from > level) continue;
      SCOPED_TRACE(std::string(row.kind) + " " + row.state);
      const std::string& line = lines[told];
      EXPECT_EQ(line.substr(0, 3), expected[told]);
      // The text format puts the data id, the kind and the text in this order; 7 and "t" are what
      // event() fills in.
      EXPECT_NE(line.find(std::string(" 7 ") + row.kind + " t"), std::string::npos) << line;
      ++told;
    }
  }
}

TEST(EventLogTest, NoPrefixUnlessAsked) {
  std::ostringstream out;
  EventLog log(out, EventLog::Format::kJson, Verbosity::kQuiet);
  log.emit(event("failure"));
  // With a prefix the output would begin with "<3>", the priority of a failure, and a line would
  // no longer be plain JSON.
  EXPECT_EQ(out.str().substr(0, 2), "{\"");
}

class EventFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the folder's real name over the X characters in
    // place.
    char folder[] = "/tmp/event-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/events.log";
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so both the log and its rotated copy go first. unlink
    // simply fails for one that was never made.
    for (const std::string& name : {path_, path_ + ".1"}) ::unlink(name.c_str());
    ::rmdir(folder_.c_str());
  }
  std::string folder_;
  std::string path_;
};

// A restart adds to what the file holds; after the file was moved away (as
// logrotate does), reopen() starts a new one under the name.
TEST_F(EventFileTest, AppendsAndReopensAfterARotation) {
  std::ofstream(path_) << "earlier run\n";
  std::ostringstream unused;
  EventLog log(unused, EventLog::Format::kText);
  std::string error;
  ASSERT_TRUE(log.redirectToFile(path_, error)) << error;
  log.emit(event("start"));
  // A rename does not touch the open descriptor, which still refers to the same file under its new
  // name.
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  log.emit(event("alarm", "raised"));  // still into the moved file
  ASSERT_TRUE(log.reopen(error)) << error;
  log.emit(event("stop"));

  const auto rotated = linesOf(slurp(path_ + ".1"));
  // The line from before, "start", and the "alarm" written after the rename but before reopen().
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_EQ(rotated[0], "earlier run");
  EXPECT_NE(rotated[1].find(" start t"), std::string::npos);
  EXPECT_NE(rotated[2].find(" alarm t"), std::string::npos);
  const auto fresh = linesOf(slurp(path_));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find(" stop t"), std::string::npos);
  EXPECT_TRUE(unused.str().empty());
}

TEST_F(EventFileTest, AFailedReopenKeepsTheOldFile) {
  std::ostringstream unused;
  EventLog log(unused, EventLog::Format::kText);
  std::string error;
  ASSERT_TRUE(log.redirectToFile(path_, error));
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  // Opening a directory for writing fails even for root, which a file without write permission
  // would not ensure.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // the name is taken by a folder
  EXPECT_FALSE(log.reopen(error));
  EXPECT_NE(error.find(path_), std::string::npos);
  log.emit(event("stop"));
  ::rmdir(path_.c_str());
  // The event came after the failed reopen, so it shows that the log still writes to the moved
  // file.
  EXPECT_NE(slurp(path_ + ".1").find(" stop t"), std::string::npos);
}

TEST(ShortNumberTest, FloatsAndDoublesReadBackWithTheFewestDigits) {
  // Widened to double, 229.8f is about 229.8000031; the float's own precision has to decide how
  // many digits are needed.
  EXPECT_EQ(smd::runtime::shortNumber(229.8f), "229.8");
  EXPECT_EQ(smd::runtime::shortNumber(0.1f), "0.1");
  EXPECT_EQ(smd::runtime::shortNumber(53.5f), "53.5");
  EXPECT_EQ(smd::runtime::shortNumber(1234567.0f), "1234567");
  EXPECT_EQ(smd::runtime::shortNumber(58.0), "58");
  // As a double this sum is not 0.3, and fewer digits would read back as a different number.
  EXPECT_EQ(smd::runtime::shortNumber(0.1 + 0.2), "0.30000000000000004");
  // The result is the double nearest to 229.8, not the widened float, so exact comparison with the
  // literal holds.
  EXPECT_EQ(smd::runtime::plainNumber(229.8f), 229.8);
  EXPECT_EQ(smd::runtime::plainNumber(-0.5f), -0.5);
}

// The journal is told apart from a terminal by its stream's device and
// inode, which systemd puts in JOURNAL_STREAM.
TEST(JournalStreamTest, OnlyTheNamedStreamIsTheJournal) {
  struct stat info {};
  ASSERT_EQ(::fstat(2, &info), 0);
  const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  // The device stays the same and only the inode differs, so a check of the device alone would
  // fail here.
  const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  const char* before = std::getenv("JOURNAL_STREAM");
  // Copied because the calls below may invalidate the pointer that getenv returned. After them,
  // before is only compared with null.
  const std::string saved = before != nullptr ? before : "";
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(smd::runtime::standardErrorIsJournal());
  ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(smd::runtime::standardErrorIsJournal());
  ::setenv("JOURNAL_STREAM", other.c_str(), 1);
  EXPECT_FALSE(smd::runtime::standardErrorIsJournal());
  ::setenv("JOURNAL_STREAM", "garbage", 1);
  EXPECT_FALSE(smd::runtime::standardErrorIsJournal());
  // The variable belongs to the whole process, so later tests must find it as it was, including
  // not set at all.
  if (before != nullptr) {
    ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

}  // namespace
