// smd-host's site configuration: what a good file gives, and the member a
// bad one is refused for.
#include "tools/smd_host/site_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using smdhost::parseSiteConfig;
using smdhost::SiteConfig;

// Both ends of the data id range appear here, 4294967295 and 0, and the two devices share one
// port, which the loader accepts. The first device sets nearly every member and the second only
// the three required ones, so one parse shows both the values read and the defaults.
TEST(SiteConfigTest, AGoodFileGivesPathsDevicesAndSettings) {
  const std::string text = R"({
    // comments are allowed
    "plugins": ["../lib/q816_305c2.so", "/opt/other.so"],
    "workdir": "site",
    "history": "/var/lib/smd/history.db",
    "responseTimeoutMs": 1500, "pauseMs": 20, "lostAfter": 5,
    "devices": [
      {"dataId": 4294967295, "type": "q816_305c2", "port": "/dev/ttyUSB0", "address": 7,
       "pollInterval": 2.5, "baud": 19200,
       "config": {"appSetting": {"b_mode": "5"}, "address": 1},
       "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}}},
      {"dataId": 0, "type": "q816_305c2", "port": "/dev/ttyUSB0"}
    ]
  })";
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(parseSiteConfig(text, "site.json", "/etc/smd", site, error)) << error;
  // A relative path is put behind the folder passed as the third argument and is not tidied up, so
  // the ".." stays in the result. An absolute path is kept as it is written.
  EXPECT_EQ(site.plugins,
            (std::vector<std::string>{"/etc/smd/../lib/q816_305c2.so", "/opt/other.so"}));
  EXPECT_EQ(site.workdir, "/etc/smd/site");
  EXPECT_EQ(site.history, "/var/lib/smd/history.db");
  EXPECT_EQ(site.responseTimeout.count(), 1500);
  EXPECT_EQ(site.pause.count(), 20);
  EXPECT_EQ(site.lostAfter, 5u);
  ASSERT_EQ(site.devices.size(), 2u);
  const auto& first = site.devices[0];
  // The largest id needs all 32 bits, so a signed 32-bit member or conversion anywhere on the way
  // would change the value.
  EXPECT_EQ(first.dataId, 4294967295u);
  EXPECT_EQ(first.baud, 19200);
  // The file gives seconds and may use a fraction, while the loaded value counts milliseconds: 2.5
  // becomes 2500. The second device leaves the member out and gets 5000.
  EXPECT_EQ(first.pollInterval.count(), 2500);
  EXPECT_EQ(first.config["address"].asInt(), 7);  // the device's "address" wins
  EXPECT_EQ(first.config["appSetting"]["b_mode"].asString(), "5");
  // The file keys signals by name in an object, and the loader turns them into a sequence that is
  // read by index.
  ASSERT_EQ(first.host.signals.size(), 1u);
  EXPECT_EQ(first.host.signals[0].offset, 109u);
  const auto& second = site.devices[1];
  EXPECT_EQ(second.baud, 0);  // the device's own line speed
  EXPECT_EQ(second.pollInterval.count(), 5000);
  EXPECT_TRUE(second.config.isObject());
  // Without an address in the entry or in its settings, the loader adds none. The settings are
  // still an empty object rather than null, so code that reads them needs no separate case.
  EXPECT_FALSE(second.config.isMember("address"));
}

// Only the members a device must have are given. The type "t" matches no plugin and the list of
// plugins is empty, yet the parse succeeds, so whether a type exists is not decided at this stage.
TEST(SiteConfigTest, TheWorkdirDefaultsToTheFilesFolder) {
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(parseSiteConfig(R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x"}]})",
                              "site.json", "/etc/smd", site, error))
      << error;
  EXPECT_EQ(site.workdir, "/etc/smd");
  EXPECT_TRUE(site.plugins.empty());
  EXPECT_TRUE(site.history.empty());
}

TEST(SiteConfigTest, ABadMemberIsNamed) {
  // A complete, acceptable device, so that in the rows that use it the member under test is the
  // only thing wrong. Two copies of it make the duplicate id row.
  const std::string device = R"({"dataId": 1, "type": "t", "port": "/dev/x"})";
  struct Case {
    std::string json;
    std::string error;
  };
  // Each error starts with the path of the member at fault, with list positions counted from 0.
  // For a repeated data id the later device is the one named, and the earlier one follows in
  // brackets. The upper limits are tested one past the end: address 256 is refused where 255 is
  // the last allowed.
  const Case cases[] = {
      {R"({"devices": []})", "devices: must be a list of at least one device"},
      {R"({"plugins": "x.so", "devices": [)" + device + "]}", "plugins: must be a list of paths"},
      {R"({"plugins": [""], "devices": [)" + device + "]}", "plugins[0]: must be a path"},
      {R"({"workdir": 3, "devices": [)" + device + "]}", "workdir: must be a path"},
      {R"({"responseTimeoutMs": 0, "devices": [)" + device + "]}",
       "responseTimeoutMs: must be a number of milliseconds"},
      {R"({"lostAfter": 0, "devices": [)" + device + "]}",
       "lostAfter: must be a whole number of rounds, at least 1"},
      {R"({"devices": [{"dataId": -1, "type": "t", "port": "/dev/x"}]})",
       "devices[0].dataId: must be an integer in 0 … 4294967295"},
      // Past the 64-bit range: the same refusal, not a failure of the reader.
      {R"({"devices": [{"dataId": 18446744073709551615, "type": "t", "port": "/dev/x"}]})",
       "devices[0].dataId: must be an integer in 0 … 4294967295"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "address": 9223372036854775808}]})",
       "devices[0].address: must be an integer in 0 … 255"},
      {R"({"devices": [{"dataId": 1, "port": "/dev/x"}]})",
       "devices[0].type: must be the device type, a text"},
      {R"({"devices": [{"dataId": 1, "type": "t"}]})",
       "devices[0].port: must be the path of a serial port"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "address": 256}]})",
       "devices[0].address: must be an integer in 0 … 255"},
      // The device's settings give the address when the entry does not.
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "config": {"address": 256}}]})",
       "devices[0].config.address: must be an integer in 0 … 255"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "config": {"address": {}}}]})",
       "devices[0].config.address: must be an integer in 0 … 255"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "pollInterval": "5"}]})",
       "devices[0].pollInterval: must be a number of seconds"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "config": []}]})",
       "devices[0].config: must be an object"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x",
           "signals": {"k": {"offset": 1, "type": "u24"}}}]})",
       "devices[0].signals.k.type: must be one of u8, u16le, s16le, u32le, f32le"},
      {R"({"devices": [)" + device + "," + device + "]}",
       "devices[1].dataId: data id 1 is used twice (also devices[0])"},
  };
  // The result and the error text are new in each round, so a message left from one row cannot
  // make the next row pass.
  for (const Case& c : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(parseSiteConfig(c.json, "site.json", "/etc/smd", site, error)) << c.json;
    // The rows hold only what differs. The common start, with the file name passed to the parser,
    // is added here, so a change to that wording touches this line and not the table.
    EXPECT_EQ(error, "site configuration 'site.json': " + c.error) << c.json;
  }
}

// A misspelt member is refused with the name it is nearest to, at every
// level the loader reads; a name near none gets the list of known ones.
TEST(SiteConfigTest, AnUnknownMemberIsRefusedWithTheNearestKnownName) {
  // The closing brace is left off on purpose, so that a row can add one more member to the device
  // before it closes the object itself.
  const std::string device = R"({"dataId": 1, "type": "t", "port": "/dev/x")";
  // Completes a row that opens the site's object and gives one member. For example {"histroy":
  // "h.db" followed by this tail is a whole file with one good device, so only the first name is
  // wrong.
  const std::string tail = R"(, "devices": [)" + device + "}]}";
  struct Case {
    std::string json;
    std::string error;
  };
  // Names are compared with upper and lower case kept apart: "lostafter" is unknown, but one
  // change away from "lostAfter". The "device" row has no "devices" list either, and the unknown
  // name is what gets reported. The last row spells out the known top-level names in order, so
  // adding a top-level member to the loader means extending that text too.
  const Case cases[] = {
      {R"({"histroy": "h.db")" + tail, R"(histroy: unknown member, did you mean "history"?)"},
      {R"({"lostafter": 2)" + tail, R"(lostafter: unknown member, did you mean "lostAfter"?)"},
      {R"({"device": [)" + device + "}]}",
       R"(device: unknown member, did you mean "devices"?)"},
      {R"({"devices": [)" + device + R"(, "pollIntervl": 2}]})",
       R"(devices[0].pollIntervl: unknown member, did you mean "pollInterval"?)"},
      {R"({"devices": [)" + device + R"(, "adress": 2}]})",
       R"(devices[0].adress: unknown member, did you mean "address"?)"},
      {R"({"devices": [)" + device + R"(, "signal": {}}]})",
       R"(devices[0].signal: unknown member, did you mean "signals"?)"},
      {R"({"devices": [)" + device + R"(, "thresholds": {"0401": {"upper": 9, "lowr": 1}}}]})",
       R"(devices[0].thresholds.0401.lowr: unknown member, did you mean "lower"?)"},
      {R"({"devices": [)" + device +
           R"(, "signals": {"dc": {"offset": 1, "type": "u8", "scael": 2}}}]})",
       R"(devices[0].signals.dc.scael: unknown member, did you mean "scale"?)"},
      {R"({"devices": [)" + device + R"(, "reports": {"0401": {"periodMinute": 5}}}]})",
       R"(devices[0].reports.0401.periodMinute: unknown member, did you mean "periodMinutes"?)"},
      {R"({"colour": "red")" + tail,
       "colour: unknown member (known: plugins, workdir, history, status, responseTimeoutMs, "
       "pauseMs, lostAfter, devices, mqtt, historyBatchMs, historyQueueRows, historyKeepDays, "
       "historyMaxMB)"},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(parseSiteConfig(c.json, "site.json", "/etc/smd", site, error)) << c.json;
    EXPECT_EQ(error, "site configuration 'site.json': " + c.error) << c.json;
  }
}

// The permitted number of edits grows with the length of the name. One edit in the four letters of
// "typo" still gives a suggestion; "tpyo" needs a swap and a change, two in four, and gives none.
// "level" differs from "lower" in three of five letters, which is also too far.
TEST(SiteConfigTest, NearestNameAllowsAboutOneEditInThree) {
  const smd::runtime::MemberNames known = {"history", "pollInterval", "lower", "upper", "type"};
  const struct {
    const char* name;
    // An empty text stands for no suggestion, which is also what an empty name gets.
    const char* nearest;
  } cases[] = {
      {"histroy", "history"},  // two letters swapped count once
      {"pollIntervl", "pollInterval"}, {"lowr", "lower"}, {"uper", "upper"},
      {"typo", "type"},  // one change in four
      {"tpyo", ""},      // two changes in four: not a likely misspelling
      {"level", ""},     {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smd::runtime::nearestName(c.name, known), c.nearest) << c.name;
  }
}

// The capped distance is the distance wherever it is below the cap: every
// pair of short names over three letters (swaps, repeats, empty names), at
// every cap up to past the longest, and long names far apart.
TEST(SiteConfigTest, DistanceUpToACapIsTheDistanceBelowIt) {
  std::vector<std::string> names = {""};
  // The list grows while it is walked. Names are appended in order of length, so the loop ends at
  // the first one of four letters, when every shorter one has been extended. That gives 1 + 3 + 9
  // + 27 + 81 = 121 names.
  for (std::size_t from = 0; names[from].size() < 4; ++from) {
    for (char c : {'a', 'b', 'c'}) names.push_back(names[from] + c);
  }
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      const std::size_t distance = smd::runtime::nameDistance(a, b);
      // A cap of 0 must give 0 even for different names. No name here has more than four letters,
      // so caps 5 and 6 lie above every distance and must return it unchanged.
      for (std::size_t cap = 0; cap <= 6; ++cap) {
        // An assertion that ends the test at the first mismatch; with 121 × 121 pairs and seven
        // caps, a broken distance could otherwise print around a hundred thousand failures.
        ASSERT_EQ(smd::runtime::nameDistanceUpTo(a, b, cap), std::min(distance, cap))
            << '"' << a << "\" \"" << b << "\" " << cap;
      }
    }
  }
  std::string longA, longB;
  // Both texts are computed, so each run compares the same letters. The first steps through the
  // alphabet by 7 and the second by 11, with one extra step after every 13 letters, which keeps
  // the two from following one common pattern.
  for (int i = 0; i < 300; ++i) {
    longA += static_cast<char>('a' + (i * 7) % 26);
    longB += static_cast<char>('a' + (i * 11 + (i / 13)) % 26);
  }
  const std::size_t far = smd::runtime::nameDistance(longA, longB);
  // The caps around the real distance matter most: at far and at far + 1 the answer is far in both
  // cases, so a search that gives up one step early shows here. The small caps must come back as
  // the cap itself.
  for (std::size_t cap : {std::size_t{1}, std::size_t{50}, far, far + 1, std::size_t{100000}}) {
    EXPECT_EQ(smd::runtime::nameDistanceUpTo(longA, longB, cap), std::min(far, cap)) << cap;
  }
}

// Which candidate is the nearest: the first of equals, an empty one never,
// a near one after far ones, long names a few edits apart.
TEST(SiteConfigTest, NearestNameIsTheFirstOfTheNearest) {
  std::string longName(120, 'x');
  // A 'y' at every seventh place, from 0 to 119, gives the long name some structure, so that a
  // shifted comparison does not match everywhere as it would in a run of equal letters.
  for (std::size_t i = 0; i < longName.size(); i += 7) longName[i] = 'y';
  std::string fewEdits = longName, manyEdits = longName;
  // One changed letter and one removed letter put this name two edits from longName, far inside
  // the limit for 120 letters, although its length differs and everything after the removed letter
  // is shifted.
  fewEdits[3] = 'q';
  fewEdits.erase(50, 1);
  // Every second letter becomes 'q', which longName does not contain, so 60 edits are needed for
  // 120 letters. That is half, well over one in three, and so this name is no suggestion even when
  // it is the only candidate.
  for (std::size_t i = 0; i < manyEdits.size(); i += 2) manyEdits[i] = 'q';
  const struct {
    std::string name;
    smd::runtime::MemberNames known;
    std::string nearest;
  } cases[] = {
      {"abcd", {"abce", "abcf"}, "abce"},
      {"uper", {"", "upper"}, "upper"},
      {"uper", {"upper", ""}, "upper"},
      {"u", {"", ""}, ""},
      {"pollIntervl", {"x", "plugins", "pollInterval", "pollIntervals"}, "pollInterval"},
      {std::string(30, 'z'), {"responseTimeoutMs", "historyQueueRows"}, ""},
      {longName, {"short", manyEdits, fewEdits}, fewEdits},
      {longName, {manyEdits}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smd::runtime::nearestName(c.name, c.known), c.nearest) << c.name;
  }
}

// Problems between members: each refuses the file with the member at fault.
TEST(SiteConfigTest, ACrossCheckRefusesTheFile) {
  // Leaves the device open after a comma. Each row supplies the remaining members and the device's
  // closing brace, and the loop adds the end of the list and of the file.
  const std::string head = R"({"devices": [{"dataId": 1, "type": "q816_305c2", "port": "/dev/x", )";
  struct Case {
    std::string device;
    std::string error;
  };
  // Equal limits are refused as well as reversed ones, since lower must be strictly below upper. A
  // signal's end is its offset plus its size: an f32le at 608 ends at 612, and so does a u8 at
  // 611, both one past 611. Mode 5 is recognised as the text "5" and as the number 5. The last row
  // has no signals at all, so its message carries no suggestion.
  const Case cases[] = {
      {R"("thresholds": {"0401": {"lower": 260, "upper": 180}}})",
       R"(devices[0].thresholds.0401: "lower" 260 is not below "upper" 180)"},
      {R"("thresholds": {"0401": {"lower": 5, "upper": 5}}})",
       R"(devices[0].thresholds.0401: "lower" 5 is not below "upper" 5)"},
      {R"("signals": {"last": {"offset": 608, "type": "f32le"}}})",
       "devices[0].signals.last.offset: a f32le at 608 ends at byte 612, past the 611-byte "
       "record"},
      {R"("signals": {"far": {"offset": 611, "type": "u8"}}})",
       "devices[0].signals.far.offset: a u8 at 611 ends at byte 612, past the 611-byte record"},
      {R"("signals": {"dcVoltage": {"offset": 109, "type": "f32le"}},
          "config": {"appSetting": {"b_mode": "5"}, "thresholdSetting": {
            "dc": {"ID": "0406105001", "SignalName": "dcVoltag", "UpValue": 58,
                   "UpReconverValue": 57, "UpAlarmLevel": 1}}}})",
       R"(devices[0].config.thresholdSetting.dc.SignalName: "dcVoltag" has no "signals" entry, )"
       R"(so the device never judges it; did you mean "dcVoltage"?)"},
      {R"("config": {"appSetting": {"b_mode": 5}, "thresholdSetting": {
            "dc": {"ID": "0406105001", "SignalName": "dcVoltage"}}}})",
       R"(devices[0].config.thresholdSetting.dc.SignalName: "dcVoltage" has no "signals" )"
       R"(entry, so the device never judges it)"},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(parseSiteConfig(head + c.device + "]}", "site.json", "/etc/smd", site, error))
        << c.device;
    EXPECT_EQ(error, "site configuration 'site.json': " + c.error) << c.device;
  }
}

// What the cross-checks leave alone: limits in order, a signal that ends
// with the record, a mode-5 name outside mode 5, a mode-5 entry that is no
// object (the device skips it), and devices of a type whose record this
// host does not know.
TEST(SiteConfigTest, CrossChecksPassWhatFits) {
  // The signal "end" is the exact boundary: 607 plus the four bytes of a u32le is 611, the full
  // record length. The threshold "b" has only an upper limit, so there is no order to check.
  const std::string text = R"({"devices": [
    {"dataId": 1, "type": "q816_305c2", "port": "/dev/x",
     "thresholds": {"a": {"lower": 1, "upper": 2}, "b": {"upper": 1}},
     "signals": {"end": {"offset": 607, "type": "u32le"}},
     "config": {"appSetting": {"b_mode": "3"},
                "thresholdSetting": {"x": {"ID": "1", "SignalName": "nowhere"}}}},
    {"dataId": 3, "type": "q816_305c2", "port": "/dev/x",
     "config": {"appSetting": {"b_mode": 5}, "thresholdSetting": {"note": 250, "list": []}}},
    {"dataId": 2, "type": "other", "port": "/dev/x",
     "signals": {"far": {"offset": 9000, "type": "u8"}},
     "config": {"appSetting": {"b_mode": "5"},
                "thresholdSetting": {"x": {"ID": "1", "SignalName": "nowhere"}}}}]})";
  SiteConfig site;
  std::string error;
  EXPECT_TRUE(parseSiteConfig(text, "site.json", "/etc/smd", site, error)) << error;
}

// Mode 1 takes its analog signals from the rule file's [AI]; a key there
// without a "signals" entry is refused once the working directory is known.
TEST(SiteConfigTest, ARuleFileSignalWithoutASignalsEntryIsRefused) {
  // mkdtemp writes the chosen name over the X letters, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/site-rule-file-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string work = folder;
  ASSERT_EQ(::mkdir((work + "/ini").c_str(), 0700), 0);
  const std::string ini = work + "/ini/q816_305c2.ini";
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before the host reads it. "dcVoltge" is misspelt on purpose: it is the [AI]
  // key that has no matching signal below.
  std::ofstream(ini) << "[AI]\ndcVoltage = 0406105001,直流电压\ndcVoltge = 0406105002,x\n"
                        "[ALARM]\n门禁告警 = 0418301003\n";
  // The device is left open so that a row can add its "config"; the closing braces follow in the
  // call to the parser.
  const std::string device = R"({"dataId": 7, "type": "q816_305c2", "port": "/dev/x",
      "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}})";
  const struct {
    std::string config;
    std::string error;  // "" when the rule file is not looked at
  } cases[] = {
      {"", R"(devices[0]: [AI] "dcVoltge" has no "signals" entry, so the device never judges )"
           R"(it; did you mean "dcVoltage"? (rule file )" + ini + ")"},
      {R"(, "config": {"appSetting": {"b_mode": "1"}})", "same"},
      {R"(, "config": {"appSetting": {"b_mode": "5"}})", ""},
  };
  for (const auto& c : cases) {
    SiteConfig site;
    std::string error;
    // Parsing succeeds even in the rows whose rule file has a bad key, because that file is read
    // only by the separate check afterwards. The scratch folder is passed as the file's folder,
    // and with no "workdir" given it becomes the working directory, where ini/q816_305c2.ini is
    // found.
    ASSERT_TRUE(parseSiteConfig(R"({"devices": [)" + device + c.config + "}]}", "site.json",
                                work, site, error))
        << error;
    // "same" repeats the first row's message: leaving out the mode and setting it to "1" must lead
    // to the same refusal.
    const std::string expected = c.error == "same" ? cases[0].error : c.error;
    EXPECT_EQ(smdhost::checkRuleFiles(site, error), expected.empty()) << c.config;
    if (!expected.empty()) {
      EXPECT_EQ(error, "site configuration 'site.json': " + expected);
    }
  }
  // A signal named with a line feed still gives one line.
  SiteConfig site;
  std::string error;
  // In a raw string the \n stays a backslash and a letter, so it is the JSON reader that turns it
  // into a real line feed inside the signal's name.
  ASSERT_TRUE(parseSiteConfig(R"({"devices": [{"dataId": 7, "type": "q816_305c2", "port": "/dev/x",
      "signals": {"dcVoltag\ne": {"offset": 113, "type": "f32le"}}}]})",
                              "site.json", work, site, error))
      << error;
  EXPECT_FALSE(smdhost::checkRuleFiles(site, error));
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  // The name is still suggested, being one inserted character away from "dcVoltage", but the line
  // feed is shown as a visible backslash and n.
  EXPECT_NE(error.find("did you mean \"dcVoltag\\ne\"?"), std::string::npos) << error;
  ::unlink(ini.c_str());
  ::rmdir((work + "/ini").c_str());
  ::rmdir(folder);
}

// A member twice, or text after the site's object (a second object pasted
// in, the tail of an old edit), would leave part of the file unread.
TEST(SiteConfigTest, WhatWouldGoUnreadIsNotValidJson) {
  // The first text also has an empty device list, which would be refused on its own. Expecting the
  // JSON message shows that a repeated member is caught before the members are judged.
  const char* texts[] = {
      R"({"devices": [], "devices": []})",
      R"({"devices": [{"dataId": 1, "type": "q816_305c2", "port": "/dev/x"}]} "pauseMs": 5)",
      R"({"devices": [{"dataId": 1, "type": "q816_305c2", "port": "/dev/x"}]}{"devices": []})",
  };
  for (const char* text : texts) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(parseSiteConfig(text, "site.json", "/", site, error)) << text;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the message and leaves the reader's own details after it open.
    EXPECT_EQ(error.rfind("site configuration 'site.json' is not valid JSON: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

}  // namespace
