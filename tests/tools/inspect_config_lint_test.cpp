// q816-inspect lint on configurations: each bad device configuration or
// site file with the finding it must give (file, line, key), and the ones
// the device loads as meant left clean.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/finding_match.h"

#include "tools/escape_controls.h"
#include "tools/inspect/config_lint.h"

namespace {

using q816inspect::Finding;

using inspecttest::describe;
using inspecttest::hasFinding;

// One row: a configuration text, the finding it must give, and how many findings it gives in all.
struct BadConfig {
  // Becomes the last part of the test's name, as in
  // BadConfigs/ConfigFinding.GivesItsFinding/ModeInHex. GoogleTest takes letters, digits and
  // underscores there, and a name may occur once in the table.
  const char* name;
  const char* text;
  int line;
  // The path to the member, with dots between names and array places counted from 0:
  // devices[1].config.appSetting.b_mode is in the second device. It is compared in full. It is
  // empty where the text is not valid JSON or holds no device configuration, and for a member
  // given twice it is the bare name in quotes rather than a path.
  const char* key;
  // A part of the message is enough, as hasFinding searches for it. ModeFraction uses this to
  // leave out how 5.5 is printed, and LowerRecoveryBelow to leave out whatever follows the two
  // values.
  const char* message;
  // All findings for the text, the one described included. ModeInHex, ModeBoolean and SiteDevice
  // are read as mode 0 and expect 2, whereas "3x" is read as mode 3 and expects 1.
  // SiteMisspeltMember has two misspelt names, "histroy" and "pollIntervl". The row describes the
  // first finding alone; the second is checked by number, not by content.
  std::size_t count;
};

// Line 3 is the limit line in most of them, so the line numbers are easy to
// check by eye.
const BadConfig kBadConfigs[] = {
    {"ModeWithTrailingText", R"({
  "appSetting": {"b_mode": "3x"}
})", 2, "appSetting.b_mode", "\"3x\" is not a whole number; the device reads mode 3", 1},
    {"ModeInHex", R"({
  "appSetting": {"b_mode": "0x5"}
})", 2, "appSetting.b_mode", "\"0x5\" is not a whole number; the device reads mode 0", 2},
    {"ModeWithoutMeaning", R"({
  "appSetting": {"b_mode": 2}
})", 2, "appSetting.b_mode",
     "mode 2 has no meaning; the device loads and evaluates nothing for it", 1},
    {"ModeBoolean", R"({"appSetting": {"b_mode": true}})", 1, "appSetting.b_mode",
     "\"true\" is not a whole number; the device reads mode 0", 2},
    {"ModeFraction", R"({"appSetting": {"b_mode": 5.5}})", 1, "appSetting.b_mode",
     "is not a whole number; the device reads mode 5", 1},
    {"ModeArray", R"({
  "appSetting": {
    "b_mode": [5]
  }
})", 3, "appSetting.b_mode",
     "is an array, not a number; the device's InitSetting stops with a JSON error", 1},
    {"AppSettingNotObject", R"({"appSetting": "b_mode=5"})", 1, "appSetting",
     "not an object; the device does not read \"b_mode\" from it", 1},
    {"LimitMissingLevel", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "UpValue": 57.5, "UpReconverValue": 56.5,
    "LowValue": 40, "LowReconverValue": 42, "LowAlarmLevel": 1}
}})", 2, "thresholdSetting.bus",
     "upper limit 1 incomplete, \"UpAlarmLevel\" missing; the device does not load this limit", 1},
    {"LimitNullCountsAsMissing", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "Low2Value": null, "Low2ReconverValue": 42, "Low2AlarmLevel": null}
}})", 2, "thresholdSetting.bus",
     "lower limit 2 incomplete, \"Low2Value\", \"Low2AlarmLevel\" missing", 1},
    {"LimitEmptyText", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "Up2Value": "57.5", "Up2ReconverValue": "56.5", "Up2AlarmLevel": ""}
}})", 3, "thresholdSetting.bus.Up2AlarmLevel",
     "empty, so upper limit 2 is incomplete; the device does not load this limit", 1},
    {"ValueNotANumber", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "UpValue": "abc", "UpReconverValue": "-1", "UpAlarmLevel": 2}
}})", 3, "thresholdSetting.bus.UpValue", "\"abc\" is not a number; the device reads 0", 1},
    {"RecoveryWithUnit", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "UpValue": "57.5", "UpReconverValue": "56.5V", "UpAlarmLevel": 2}
}})", 3, "thresholdSetting.bus.UpReconverValue",
     "\"56.5V\" is not a number; the device reads 56.5", 1},
    {"LevelNotWhole", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "UpValue": 57.5, "UpReconverValue": 56.5, "UpAlarmLevel": "2.7"}
}})", 3, "thresholdSetting.bus.UpAlarmLevel",
     "\"2.7\" is not a whole number; the device reads level 2", 1},
    {"UpperRecoveryAbove", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "UpValue": 57.5, "UpReconverValue": 58, "UpAlarmLevel": 2}
}})", 3, "thresholdSetting.bus.UpReconverValue",
     "upper limit 1: recovery value 58 lies above its threshold 57.5; while the value stays "
     "between them the alarm is raised and cleared in turn every round",
     1},
    {"LowerRecoveryBelow", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "Low2Value": "10", "Low2ReconverValue": "8", "Low2AlarmLevel": "1"}
}})", 3, "thresholdSetting.bus.Low2ReconverValue",
     "lower limit 2: recovery value 8 lies below its threshold 10", 1},
    {"EmptyId", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "", "SignalName": "S",
    "UpValue": 57.5, "UpReconverValue": 56.5, "UpAlarmLevel": 2}
}})", 2, "thresholdSetting.bus.ID", "empty; the device skips the whole entry", 1},
    {"MissingSignalName", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7",
    "UpValue": 57.5, "UpReconverValue": 56.5, "UpAlarmLevel": 2}
}})", 2, "thresholdSetting.bus.SignalName", "missing; the device skips the whole entry", 1},
    {"IdAsObject", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": {"x": 1}, "SignalName": "S"}
}})", 2, "thresholdSetting.bus.ID",
     "is an object; the device's InitSetting stops with a JSON error when it reads it", 1},
    {"EntryNotObject", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": 57.5
}})", 2, "thresholdSetting.bus", "not an object; the device skips it", 1},
    {"ThresholdsAsArray", R"({"appSetting": {"b_mode": 5},
  "thresholdSetting": [{"ID": "A7", "SignalName": "S"}]
})", 2, "thresholdSetting", "not an object; the device takes no threshold entry from it", 1},
    {"ModeThreeMissingId", R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
  "door": {"NMAlarmID": "A1", "SignalNumber": 2}
}})", 2, "thresholdSetting.door.ID",
     "missing; in mode 3 the device logs \"<data id> ID is missing\"", 1},
    {"DuplicateMember", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S"},
  "bus": {"ID": "A8", "SignalName": "S"}
}})", 3, "\"bus\"", "member appears twice in one object; only the last one takes effect", 1},
    {"SyntaxError", R"({"appSetting": {"b_mode": 5},
  "thresholdSetting": {
    "bus": {"ID": "A7" "SignalName": "S"}
}})", 3, "", "not valid JSON: Missing ',' or '}' in object declaration", 1},
    {"TrailingText", "{\"appSetting\": {\"b_mode\": 5}}\n}\n", 2, "", "not valid JSON", 1},
    // A member twice does not hide bad JSON after it.
    {"DuplicateThenSyntaxError", R"({"appSetting": {"b_mode": 5, "b_mode": 5},
  "thresholdSetting": {
    "bus": {"ID": "A7" "SignalName": "S"}
}})", 3, "", "not valid JSON: Missing ',' or '}' in object declaration", 1},
    {"DuplicateThenTooDeep", "{\"appSetting\": {\"b_mode\": 5, \"b_mode\": 5},\n  \"x\": "
                             "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                             "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     0, "", "not valid JSON: nested deeper than 64 levels", 1},
    {"NoDevice", R"({"appsetting": {"b_mode": 5}})", 0, "",
     "no device configuration in it: no object with \"appSetting\" or \"thresholdSetting\"", 1},
    {"SiteDevice", R"({"devices": [
  {"dataId": 7, "config": {"appSetting": {"b_mode": 5}}},
  {"dataId": 8, "config": {"appSetting": {"b_mode": "five"}}}
]})", 3, "devices[1].config.appSetting.b_mode",
     "\"five\" is not a whole number; the device reads mode 0", 2},
    // What smd-host refuses a site for is a finding too.
    {"SiteMisspeltMember", R"({"histroy": "h.db", "devices": [
  {"dataId": 7, "type": "q816_305c2",
   "pollIntervl": 5}
]})", 1, "histroy", "unknown member, did you mean \"history\"?", 2},
    {"SiteMisspeltDeviceMember", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2",
   "adress": 5}
]})", 3, "devices[0].adress", "unknown member, did you mean \"address\"?", 1},
    {"SiteMisspeltThresholdMember", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2", "thresholds": {
    "0401": {"upper": 260,
             "lowr": 180}}}
]})", 4, "devices[0].thresholds.0401.lowr", "unknown member, did you mean \"lower\"?", 1},
    {"SiteLowerAboveUpper", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2", "thresholds": {
    "0401": {"upper": 180, "lower": 260}}}
]})", 3, "devices[0].thresholds.0401", "\"lower\" 260 is not below \"upper\" 180", 1},
    {"SiteSignalPastTheRecord", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2", "signals": {
    "x": {"offset": 609, "type": "u16le"},
    "y": {"offset": 610, "type": "u16le"}}}
]})", 4, "devices[0].signals.y.offset",
     "a u16le at 610 ends at byte 612, past the 611-byte record", 1},
    {"SiteModeFiveSignalNotDecoded", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2", "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}},
   "config": {"appSetting": {"b_mode": "5"}, "thresholdSetting": {
     "dc": {"ID": "0406105001", "SignalName": "dcvoltage"}}}}
]})", 4, "devices[0].config.thresholdSetting.dc.SignalName",
     "\"dcvoltage\" has no \"signals\" entry, so the device never judges it; did you mean "
     "\"dcVoltage\"?", 1},
    {"SiteDataIdTwice", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2"},
  {"dataId": 7, "type": "q816_305c2"}
]})", 3, "devices[1].dataId", "data id 7 is used twice (also devices[0])", 1},
    {"SiteMqttMisspeltMember", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2"}],
 "mqtt": {"host": "broker", "qoss": 1}
})", 3, "mqtt.qoss", "unknown member, did you mean \"qos\"?", 1},
    {"SiteMqttBadQos", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2"}],
 "mqtt": {"host": "broker", "qos": 3}
})", 3, "mqtt.qos", "must be a whole number in 0 … 2", 1},
    {"SiteWithoutThisDevice", R"({"devices": [
  {"dataId": 7, "type": "ups_x", "config": {"appSetting": {"b_mode": "five"}}}
]})", 0, "devices", "no device of type \"q816_305c2\" in the site", 1},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// BadConfig. Without it, a failure would show the struct as raw bytes instead of the row's name.
void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it ties the parameter type to the tests, and one row is one test.
class ConfigFinding : public ::testing::TestWithParam<BadConfig> {};

TEST_P(ConfigFinding, GivesItsFinding) {
  const BadConfig& c = GetParam();
  // Device configurations and site files both go in under the name "site.json", so which of the
  // two a text is has to be told from its content. The name comes back as the file of the finding.
  const std::vector<Finding> findings = q816inspect::lintConfigText("site.json", c.text);
  // An EXPECT, so that the count below is still checked, and the findings still listed, when this
  // one is missing.
  EXPECT_TRUE(hasFinding(findings, "site.json", c.line, c.key, c.message));
  // hasFinding is content with one match among many; the count is what catches a surplus finding,
  // such as a second complaint about the same fault.
  EXPECT_EQ(findings.size(), c.count) << describe(findings);
}

// Turns the table's rows into tests when the program starts, so a new row needs no further code.
INSTANTIATE_TEST_SUITE_P(BadConfigs, ConfigFinding, ::testing::ValuesIn(kBadConfigs),
                         [](const ::testing::TestParamInfo<BadConfig>& info) {
                           // Names a test after its row instead of its index, so a filter on a
                           // row's name keeps working when rows are added before it.
                           return std::string(info.param.name);
                         });

// A text that must give no finding at all, so a row needs nothing beyond its name and the text.
struct GoodConfig {
  const char* name;
  const char* text;
};

// Many rows stand just across the line from a bad one. " 5" with a leading blank is a whole
// number, while "3x" is not. The threshold "1e2" equals the recovery value 100, so values are
// compared as numbers, not as text. In mode 3 an empty "ID" passes, though a missing one is
// reported, and in mode 5 an empty one is too. A null mode counts as none given, and an extra
// member such as "Other" in a threshold entry is let be.
const GoodConfig kGoodConfigs[] = {
    {"ModeFiveAsNumber", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": "A7", "SignalName": "S",
    "UpValue": 57.5, "UpReconverValue": 56.5, "UpAlarmLevel": 2,
    "LowValue": "40", "LowReconverValue": "42", "LowAlarmLevel": "1"}}})"},
    {"ModeAsTextWithBlank", R"({"appSetting": {"b_mode": " 5"}})"},
    {"ModeOne", R"({"appSetting": {"b_mode": "1"}})"},
    {"ModeNullIsNoMode", R"({"appSetting": {"b_mode": null}})"},
    {"NoAppSetting", R"({"thresholdSetting": {}})"},
    // Equal values flip at exactly the threshold; that is the configured
    // hysteresis of zero, not a recovery value on the wrong side.
    {"RecoveryEqualsThreshold", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "bus": {"ID": 7, "SignalName": "S", "UpValue": "1e2", "UpReconverValue": 100,
    "UpAlarmLevel": 2, "Other": [1, 2]}}})"},
    {"ModeThreeEntry", R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
  "door": {"NMAlarmID": "A1", "ID": "", "SignalNumber": 2}}})"},
    {"SiteOfTwo", R"({"devices": [
  {"dataId": 7, "port": "/dev/ttyS1", "config": {"appSetting": {"b_mode": 1}}},
  {"dataId": 8, "port": "/dev/ttyS1",
   "config": {"appSetting": {"b_mode": 5}, "thresholdSetting": {}}}]})"},
    {"SiteSkipsOtherDeviceTypes", R"({"devices": [
  {"dataId": 7, "type": "q816_305c2", "config": {"appSetting": {"b_mode": 1}}},
  {"dataId": 8, "type": "ups_x", "config": {"appSetting": {"b_mode": "x"}}}]})"},
};

// A second overload for the other row type; the two structs are unrelated, so the first does not
// serve it.
void PrintTo(const GoodConfig& c, std::ostream* os) { *os << c.name; }

// A fixture of its own, as TestWithParam takes a single parameter type and the good rows have no
// expected finding to carry.
class ConfigClean : public ::testing::TestWithParam<GoodConfig> {};

TEST_P(ConfigClean, GivesNoFinding) {
  const std::vector<Finding> findings = q816inspect::lintConfigText("site.json", GetParam().text);
  // A failure lists the findings, so the message shows which rule was too strict.
  EXPECT_TRUE(findings.empty()) << describe(findings);
}

// The prefix and fixture differ from those of the bad rows, so a name used in both tables would
// not clash.
INSTANTIATE_TEST_SUITE_P(GoodConfigs, ConfigClean, ::testing::ValuesIn(kGoodConfigs),
                         [](const ::testing::TestParamInfo<GoodConfig>& info) {
                           return std::string(info.param.name);
                         });

// A member name may hold any character, a line feed too (JSON takes one
// raw inside a string): its finding still prints as one line.
TEST(SiteConfig, AFindingOnAMemberWithALineBreakPrintsAsOneLine) {
  const std::vector<Finding> findings = q816inspect::lintConfigText(
      "site.json", "{\"devices\": [{\"dataId\": 7, \"dat\naId\": 1, \"\t\x01\": 2}]}");
  // An ASSERT, because the lines below index both findings and would read past the end if one were
  // missing.
  ASSERT_EQ(findings.size(), 2u) << describe(findings);
  const std::string first = q816inspect::formatFinding(findings[0]);
  // rfind with position 0 can match at the very start alone, which makes this a "begins with"
  // test. The list of known members after it is left open, so a new member does not break the
  // test. The tab name is expected first, although it is written second.
  EXPECT_EQ(first.rfind("site.json:2: devices[0].\\t\\x01: unknown member (known: ", 0), 0u)
      << first;
  // Compared in full, as nothing in this line depends on the list of members. The line feed is a
  // single character too many in "dataId", near enough for the suggestion, and it is printed as a
  // backslash and an n.
  EXPECT_EQ(q816inspect::formatFinding(findings[1]),
            "site.json:2: devices[0].dat\\naId: unknown member, did you mean \"dataId\"?");
}

// Control characters anywhere in a message, alone, in runs or at its ends,
// become escapes; every other byte stays, UTF-8 and DEL's neighbours too.
TEST(SiteConfig, ControlCharactersBecomeEscapes) {
  const struct {
    // A std::string and not a char pointer, because one row holds a zero byte: given its length of
    // 3, "a\0b" keeps all its bytes, where a plain literal would stop after the a.
    std::string text;
    // Line feed and tab have short forms; other control characters become \x and two hex digits,
    // so a carriage return is \x0d. DEL, 7f, is escaped as well, while ~ (7e) just below it and
    // the byte 80 just above stay as they are.
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\n", "\\n"},
      {"\n\nstarts", "\\n\\nstarts"},
      {"ends\t", "ends\\t"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1f \x7f~\x80", "\\x1f \\x7f~\x80"},
      {"\xe9\x97\xa8\r\n\xe7\xa6\x81", "\xe9\x97\xa8\\x0d\\n\xe7\xa6\x81"},
  };
  // The escaped form labels a failure, as it can be printed on one line where the raw text could
  // not.
  for (const auto& c : cases) EXPECT_EQ(q816tools::escapeControls(c.text), c.escaped) << c.escaped;
}

// The lookups name the rule files that a caller would have to find, by data id and folder. Device
// 7 asks for mode 1 and device 9 has no configuration, so both are listed. Device 8 is in mode 5
// and device 10 is of another type, so neither is.
TEST(SiteConfig, ModeOneDevicesLookForTheirRuleFile) {
  const char* site = R"({"workdir": "rules", "devices": [
    {"dataId": 7, "type": "q816_305c2", "config": {"appSetting": {"b_mode": "1"}}},
    {"dataId": 8, "type": "q816_305c2", "config": {"appSetting": {"b_mode": 5}}},
    {"dataId": 9, "type": "q816_305c2"},
    {"dataId": 10, "type": "ups_x"}]})";
  std::vector<q816inspect::RuleFileLookup> lookups;
  // Needing a rule file is not a finding in itself: the list of findings stays empty while the
  // lookups are filled through the pointer, which the other tests leave out.
  EXPECT_TRUE(q816inspect::lintConfigText("site.json", site, &lookups).empty());
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].dataId, 7u);
  // The folder comes back as the site file writes it, not joined to any other path.
  EXPECT_EQ(lookups[0].workdir, "rules");
  EXPECT_EQ(lookups[1].dataId, 9u);  // no configuration: the device stays in mode 1

  // Emptied first, so that the size expected below counts the second text's lookups alone.
  lookups.clear();
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number; it must come through whole, not as
  // -1 from a signed read. The device has neither type nor configuration and is still looked up.
  q816inspect::lintConfigText("site.json", R"({"devices": [{"dataId": 4294967295}]})", &lookups);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].dataId, 4294967295u);
  // Without a "workdir" in the site file, the current folder is taken.
  EXPECT_EQ(lookups[0].workdir, ".");
}

}  // namespace
