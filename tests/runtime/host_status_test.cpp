// The status a running host shows: written as a file whole, read back as it
// was, shown with ages worked out by the reader, with the sections other
// parts of the host add.
#include "smdhost/runtime/host_status.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

namespace {

using smd::runtime::DeviceStatus;
using smd::runtime::HostStatus;
using smd::runtime::StatusAlarm;
using smd::runtime::StatusBoard;
using smd::runtime::StatusValue;

// Gives each test a fresh folder and a path in it. The file itself does not exist until a test
// writes it, which BadFilesAreNamed relies on for its first check.
class HostStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/host-status-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/status.json";
  }
  // The file goes first because rmdir() removes only an empty folder. A test that wrote no file
  // just makes unlink() fail, which is ignored.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  // The sample the tests share. Its times are fixed so that the ages shown at 1015 can be worked
  // out by hand: the last good round at 1000 is 15 s ago.
  static DeviceStatus device() {
    DeviceStatus d;
    d.dataId = 1001;
    d.type = "q816_305c2";
    d.port = "/dev/ttyUSB0";
    d.state = "stale";
    d.lastGoodRound = 1000;
    d.lastRound = 1010;
    d.completed = 24;
    d.abandoned = 2;
    d.failuresInRow = 1;
    d.lastFailure = "no response to step 13 within 1000 ms";
    d.values.push_back(StatusValue{"dcVoltage", "直流电压", "V", 53.5});
    // Key and name are equal and the unit is empty: the text then leaves the name column blank and
    // ends right after the number.
    d.values.push_back(StatusValue{"acFrequency", "acFrequency", "", 50.0});
    StatusAlarm door;
    door.kind = "alarm";
    door.id = "0418301003";
    door.name = "门禁告警";
    door.level = 2;
    door.text = "门禁告警";
    // At 1015 this is 75 s ago, shown as "1 min 15 s".
    door.since = 940;
    StatusAlarm low;
    low.kind = "threshold";
    low.id = "0406105011";
    low.name = "直流电压";
    low.level = 1;
    low.text = "below lower limit 48";
    low.hasValue = true;
    low.value = 47.5;
    low.unit = "V";
    // Gives -2725, so times must be signed all the way through the file. At 1015 the age is 3740
    // s, shown as "1 h 2 min" with the odd 20 s dropped.
    low.since = 1000 - 3725;
    // The order counts: tests take alarms[0] as the one without a value and alarms[1] as the
    // threshold, and pop_back() clears the threshold.
    d.alarms = {door, low};
    return d;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(HostStatusTest, AWrittenStatusReadsBackAsItWas) {
  // Without an interval the board writes on its own as it is changed: this test never calls
  // write(), yet finds each change in the file.
  StatusBoard board(path_);
  board.setHost(812, 900, "/etc/smd-host/site.json");
  board.addDevice(device());
  Json::Value mqtt;
  mqtt["connected"] = true;
  mqtt["outbox"] = 3;
  board.setSection("mqtt", mqtt);
  ASSERT_EQ(board.lastError(), "");

  HostStatus read;
  std::string error;
  ASSERT_TRUE(smd::runtime::readStatusFile(path_, read, error)) << error;
  EXPECT_EQ(read.pid, 812);
  EXPECT_EQ(read.started, 900);
  // The board stamps this from the real clock, so no exact value can be expected.
  EXPECT_GT(read.written, 0);
  EXPECT_EQ(read.stopped, 0);
  EXPECT_EQ(read.config, "/etc/smd-host/site.json");
  ASSERT_EQ(read.devices.size(), 1u);
  const DeviceStatus& d = read.devices[0];
  const DeviceStatus want = device();
  EXPECT_EQ(d.dataId, want.dataId);
  EXPECT_EQ(d.state, "stale");
  EXPECT_EQ(d.lastGoodRound, 1000);
  EXPECT_EQ(d.abandoned, 2u);
  EXPECT_EQ(d.lastFailure, want.lastFailure);
  ASSERT_EQ(d.values.size(), 2u);
  EXPECT_EQ(d.values[0].name, "直流电压");
  EXPECT_EQ(d.values[0].unit, "V");
  EXPECT_EQ(d.values[0].value, 53.5);
  ASSERT_EQ(d.alarms.size(), 2u);
  EXPECT_FALSE(d.alarms[0].hasValue);
  EXPECT_EQ(d.alarms[0].text, "门禁告警");
  EXPECT_TRUE(d.alarms[1].hasValue);
  EXPECT_EQ(d.alarms[1].value, 47.5);
  EXPECT_EQ(d.alarms[1].since, 1000 - 3725);
  ASSERT_EQ(read.sections.count("mqtt"), 1u);
  EXPECT_EQ(read.sections["mqtt"]["outbox"].asInt(), 3);

  // The second read goes into the same HostStatus, so it also shows that reading replaces the old
  // devices: appended ones would leave devices[0] with its two alarms.
  board.updateDevice(1001, [](DeviceStatus& s) { s.alarms.clear(); });
  board.markStopped(1200);
  ASSERT_TRUE(smd::runtime::readStatusFile(path_, read, error)) << error;
  EXPECT_TRUE(read.devices[0].alarms.empty());
  EXPECT_EQ(read.stopped, 1200);
}

// The file's text is put together by hand: read back, it is what the JSON
// writer makes of statusJson, down to texts that need escaping.
TEST_F(HostStatusTest, TheFileTextIsTheStatusJson) {
  HostStatus status;
  status.pid = 812;
  status.started = 900;
  status.written = 1012;
  status.config = "/etc/smd-host/\"site\".json";
  DeviceStatus d = device();
  // The nul is added as a char because a literal holding it would be cut there when turned into a
  // string. The " end" behind it shows that the text is not cut when written or read either.
  d.lastFailure = std::string("tab\t, newline\n, back\\slash, bell\a, nul ") + '\0' + " end";
  // device() already brings two values, so this one is values[2], checked below for an exact
  // return.
  d.values.push_back(StatusValue{"small", "小", "µA", 1.0e-7});
  d.values.push_back(StatusValue{"big", "big", "", -123456789012.5});
  d.values.push_back(StatusValue{"whole", "whole", "", 4660.0});
  // The default DeviceStatus covers empty lists and fields never set.
  status.devices = {d, DeviceStatus()};
  status.sections["mqtt"]["connection"] = "up";
  status.sections["mqtt"]["outbox"] = 3;
  status.sections["other"] = Json::Value(Json::arrayValue);
  // Both texts are compared as parsed values, so spacing and the order of keys make no difference.
  const auto parsed = [](const std::string& text) {
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
  };
  Json::StreamWriterBuilder builder;
  // Fifteen significant digits are enough for the numbers used here; the longest, -123456789012.5,
  // needs 13.
  builder["precision"] = 15;
  const std::string text = smd::runtime::statusFileText(status);
  // The first newline must be the last character, so the one inside lastFailure has to come out
  // escaped.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  EXPECT_EQ(parsed(text), parsed(Json::writeString(builder, smd::runtime::statusJson(status))))
      << text;
  HostStatus read;
  std::string error;
  ASSERT_TRUE(smd::runtime::parseStatus(parsed(text), read, error)) << error;
  EXPECT_EQ(read.devices[0].lastFailure, d.lastFailure);
  EXPECT_EQ(read.devices[0].values[2].value, 1.0e-7);
  EXPECT_EQ(read.config, status.config);
}

TEST_F(HostStatusTest, TheTextShowsAgesAgainstTheReadersClock) {
  HostStatus status;
  status.pid = 812;
  status.started = 900;
  status.written = 1012;
  status.devices.push_back(device());
  status.sections["mqtt"]["connected"] = false;
  status.sections["mqtt"]["dropped"] = 4;
  const std::string text = smd::runtime::statusText(status, 1015);
  // Only parts are looked for: the points in time printed after "started " and "since " are not
  // checked, just the ages around them.
  for (const char* part : {
           "smd-host pid 812, started ",
           ", status written 3 s ago\n",
           "device 1001 (q816_305c2 on /dev/ttyUSB0): stale, last good round 15 s ago, 24 "
           "completed, 2 abandoned, 1 failed in a row: no response to step 13 within 1000 ms\n",
           "  dcVoltage    直流电压  53.5 V\n",
           "  acFrequency            50\n",
           "  alarm     门禁告警 [0418301003] level 2 since ",
           " (1 min 15 s)\n",
           "  threshold 直流电压 [0406105011] level 1 value 47.5 V below lower limit 48 since ",
           " (1 h 2 min)\n",
           "mqtt: connected false, dropped 4\n",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << "'" << part << "' in\n" << text;
  }
  EXPECT_NE(
      smd::runtime::statusText(status, 1015, false).find(", not running (status written 3 s ago)"),
      std::string::npos);
  status.stopped = 1013;
  EXPECT_NE(smd::runtime::statusText(status, 1015).find(", stopped "), std::string::npos);
  // Zero stands for no good round so far; taken as a time it would show an age of 1015 s.
  status.devices[0].lastGoodRound = 0;
  status.devices[0].alarms.clear();
  const std::string fresh = smd::runtime::statusText(status, 1015);
  EXPECT_NE(fresh.find("stale, no good round yet"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("  no active alarm\n"), std::string::npos) << fresh;
}

// Smaller units are cut off, not rounded: 90061 s is 1 d 1 h 1 min 1 s and shows as "1 d 1 h".
// Below a minute there is just the one unit, and a negative age, as from clocks that disagree,
// shows as "0 s".
TEST(AgeTextTest, EachRangeShowsTwoUnits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-4, "0 s"},           {0, "0 s"},          {59, "59 s"},           {60, "1 min 0 s"},
      {3599, "59 min 59 s"}, {3600, "1 h 0 min"}, {86399, "23 h 59 min"}, {90061, "1 d 1 h"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(smd::runtime::ageText(seconds), text) << seconds;
  }
}

// A reader never sees half a status, however often the host writes.
TEST_F(HostStatusTest, AReaderFindsTheOldOrTheNewStatusWhole) {
  StatusBoard board(path_);
  board.setHost(1, 1, "c");
  DeviceStatus big = device();
  // Makes the file long, so that a partly written one would fail to parse or come up short of the
  // 202 values (2 from device() and these 200).
  for (int i = 0; i < 200; ++i)
    big.values.push_back(StatusValue{"k" + std::to_string(i), "n", "u", i * 0.5});
  board.addDevice(big);
  // The file has to be there before the reader starts, as a failed read ends the test.
  ASSERT_TRUE(board.write());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t round = 1; round <= 300; ++round) {
      board.updateDevice(1001, [round](DeviceStatus& s) { s.completed = round; });
    }
    done = true;
  });
  int reads = 0;
  // The second condition makes sure of at least one read even if the writer is through before the
  // loop begins.
  while (!done || reads == 0) {
    HostStatus read;
    std::string error;
    ASSERT_TRUE(smd::runtime::readStatusFile(path_, read, error)) << error;
    ASSERT_EQ(read.devices.size(), 1u);
    ASSERT_EQ(read.devices[0].values.size(), 202u);
    ++reads;
  }
  writer.join();
  EXPECT_EQ(board.lastError(), "");
}

// With a write interval a round's values wait for writeIfDue() and the
// interval; a new state or alarm is written at the next writeIfDue(); the
// stop is written at once with whatever was still waiting.
TEST_F(HostStatusTest, AnIntervalHoldsValuesBackButNotStatesAlarmsOrTheStop) {
  // Reads the file afresh on each call, so the checks see what is on disk and not what the board
  // holds in memory.
  const auto read = [this] {
    HostStatus status;
    std::string error;
    EXPECT_TRUE(smd::runtime::readStatusFile(path_, status, error)) << error;
    return status;
  };
  // An hour cannot pass during the test, so any write seen below has another cause than the
  // interval.
  StatusBoard board(path_, std::chrono::hours(1));
  board.setHost(812, 900, "c");
  board.addDevice(device());
  // write() does not wait for the interval. It puts completed = 24 into the file, the value the
  // next checks start from.
  ASSERT_TRUE(board.write());
  EXPECT_FALSE(board.writeIfDue());  // nothing changed

  // updateDevice() returns whether the change is one to write without waiting; here it is false,
  // though the board now holds 25.
  EXPECT_FALSE(board.updateDevice(1001, [](DeviceStatus& s) {
    s.completed = 25;
    s.values[0].value = 53.0;
    s.alarms[1].value = 47.0;  // a raised threshold's value moves on
  }));
  EXPECT_EQ(read().devices[0].completed, 24u);
  EXPECT_FALSE(board.writeIfDue());
  EXPECT_EQ(read().devices[0].completed, 24u);

  // The steps build on each other: the threshold must be cleared before it can be raised again.
  const std::pair<const char*, std::function<void(DeviceStatus&)>> changes[] = {
      {"state", [](DeviceStatus& s) { s.state = "ok"; }},
      {"alarm cleared", [](DeviceStatus& s) { s.alarms.pop_back(); }},
      {"alarm raised again", [](DeviceStatus& s) { s.alarms.push_back(device().alarms[1]); }},
      {"level", [](DeviceStatus& s) { s.alarms[0].level = 3; }},
  };
  // completed follows the board, written follows the file. In the first turn the board goes to 26
  // while the file still says 24, and after writeIfDue() both are 26.
  std::uint64_t completed = 25;
  std::uint64_t written = 24;
  for (const auto& [what, change] : changes) {
    ++completed;
    // Told, so that the host wakes the thread that writes the file.
    EXPECT_TRUE(board.updateDevice(1001, [&, change = change](DeviceStatus& s) {
      s.completed = completed;
      change(s);
    })) << what;
    // An urgent change is still not written by updateDevice() itself, only by the writeIfDue()
    // that follows.
    EXPECT_EQ(read().devices[0].completed, written) << what;
    EXPECT_TRUE(board.writeIfDue()) << what;
    written = completed;
    EXPECT_EQ(read().devices[0].completed, written) << what;
    // The write has used up the urgency, so the next call has nothing to do.
    EXPECT_FALSE(board.writeIfDue()) << what;
  }
  Json::Value mqtt;
  mqtt["connection"] = "up";
  // A changed section does not wait for the interval either.
  board.setSection("mqtt", mqtt);
  EXPECT_TRUE(board.writeIfDue());
  EXPECT_EQ(read().sections["mqtt"]["connection"].asString(), "up");

  // Leaves a held value behind for markStopped() to take along.
  EXPECT_FALSE(board.updateDevice(1001, [](DeviceStatus& s) { s.completed = 99; }));
  board.markStopped(1200);
  const HostStatus last = read();
  EXPECT_EQ(last.stopped, 1200);
  EXPECT_EQ(last.devices[0].completed, 99u);
  EXPECT_EQ(board.lastError(), "");
}

TEST_F(HostStatusTest, ValuesAreWrittenOnceTheIntervalHasPassed) {
  StatusBoard board(path_, std::chrono::milliseconds(1));
  board.setHost(812, 900, "c");
  board.addDevice(device());
  ASSERT_TRUE(board.write());
  board.updateDevice(1001, [](DeviceStatus& s) { s.completed = 25; });
  // Longer than the 1 ms interval, so the held value is due without any further change.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(board.writeIfDue());
  HostStatus read;
  std::string error;
  ASSERT_TRUE(smd::runtime::readStatusFile(path_, read, error)) << error;
  EXPECT_EQ(read.devices[0].completed, 25u);
}

TEST_F(HostStatusTest, BadFilesAreNamed) {
  HostStatus read;
  std::string error;
  EXPECT_FALSE(smd::runtime::readStatusFile(path_, read, error));
  // rfind() from position 0 can match only at the start, so this checks how the message begins.
  EXPECT_EQ(error.rfind("status file '" + path_ + "': No such file or directory", 0), 0u) << error;
  // Each message gives the path to the wrong field, list indexes included. A fraction such as 1.5
  // is refused where a whole number is due, not cut to 1.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "not a status"},
      {"[]", "status: must be an object"},
      {R"({"host": {"pid": "x"}})", "host.pid: must be a whole number"},
      {R"({"host": {}, "devices": {}})", "status.devices: must be an array"},
      {R"({"host": {}, "devices": [{"values": [{"value": "high"}]}]})",
       "devices[0].values[0].value: must be a number"},
      {R"({"host": {}, "devices": [{"alarms": [{"since": 1.5}]}]})",
       "devices[0].alarms[0].since: must be a whole number"},
      {R"({"host": {}, "sections": 3})", "sections: must be an object"},
  };
  for (const auto& [text, what] : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(path_) << text;
    EXPECT_FALSE(smd::runtime::readStatusFile(path_, read, error)) << text;
    EXPECT_NE(error.find(what), std::string::npos) << text << " gave " << error;
    EXPECT_EQ(error.rfind("status file '" + path_ + "': ", 0), 0u) << error;
  }
}

TEST_F(HostStatusTest, AnUnwritableFileIsReportedNotThrown) {
  // A folder that does not exist makes the write fail for root too, which taking away permissions
  // would not.
  StatusBoard board(folder_ + "/missing/status.json");
  EXPECT_FALSE(board.write());
  EXPECT_NE(board.lastError().find("missing/status.json': No such file or directory"),
            std::string::npos)
      << board.lastError();
}

}  // namespace
