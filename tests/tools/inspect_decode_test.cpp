// q816-inspect decode: a record of stated bytes printed with the right
// names, offsets and states; the wrong lengths refused.
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "tests/tools/inspect_test_files.h"
#include "tools/inspect/decode_command.h"
#include "tools/inspect/record_view.h"

namespace {

using inspect_test::ScratchDir;

// The fixture record:
//   0.. 3  78 56 34 12                data id 0x12345678 = 305419896
//   4      A1, 50 A2                  first and last byte of step 11
//  51      B1                         first byte of step 12
// 260      05                         alarm region, no alarm of its own
// 261      01                         "A相电压告警" active
// 316      01                         alarm region, no alarm of its own
// 319      80                         "门禁告警" active
// 321      FF                         "水浸告警" active
// 603      EE                         last byte of step 28
// 604..610 EA 07 0C 12 09 0B 37       2026-12-18 09:11:55
std::string fixtureRecord() {
  // All 611 bytes start as zero, so any alarm byte not set below reads as normal. The edits below
  // keep that length, the only one the decoder accepts.
  std::string r(611, '\0');
  r[0] = '\x78'; r[1] = '\x56'; r[2] = '\x34'; r[3] = '\x12';
  r[4] = '\xA1'; r[50] = '\xA2'; r[51] = '\xB1';
  r[260] = '\x05'; r[261] = '\x01'; r[316] = '\x01'; r[319] = '\x80'; r[321] = '\xFF';
  r[603] = '\xEE';
  const char time[] = {'\xEA', '\x07', '\x0C', '\x12', '\x09', '\x0B', '\x37'};
  // The count is given because the array has no closing NUL. The year is little-endian, EA 07 =
  // 0x07EA = 2026, and the other five values take one byte apiece.
  r.replace(604, 7, time, 7);
  return r;
}

// One expected entry of the JSON regions array. Group and command are text because the output
// carries them as strings; step, offset and size are compared as numbers.
struct Region {
  int step;
  const char* group;
  const char* command;
  int offset;
  int size;
  const char* field;
};

// Regions lie end to end: each offset is the previous offset plus its size, as in 4 + 47 = 51 and
// 51 + 58 = 109. The last one ends at 476 + 128 = 604, where the time stamp starts, so a changed
// size moves every offset after it. The JSON test compares by index, so the order matters too.
constexpr Region kRegions[] = {
    {11, "0x40", "0x41", 4, 47, "acAnalog"},      {12, "0x41", "0x41", 51, 58, "moduleAnalog"},
    {13, "0x42", "0x41", 109, 52, "dcAnalog"},    {14, "0x43", "0x41", 161, 19, "pvAnalog"},
    {15, "0xE1", "0x41", 180, 46, "envAnalog"},   {16, "0x40", "0x43", 226, 5, "acSwitch"},
    {17, "0x41", "0x43", 231, 22, "moduleSwitch"}, {18, "0x42", "0x43", 253, 6, "dcSwitch"},
    {19, "0x40", "0x44", 259, 16, "acAlarm"},     {20, "0x41", "0x44", 275, 14, "moduleAlarm"},
    {21, "0x42", "0x44", 289, 11, "dcAlarm"},     {22, "0xE2", "0x44", 300, 11, "branchAlarm"},
    {23, "0x43", "0x44", 311, 5, "pvAlarm"},      {24, "0xE1", "0x44", 316, 6, "envAlarm"},
    {25, "0x40", "0x46", 322, 41, "acParam"},     {26, "0x41", "0x46", 363, 20, "moduleParam"},
    {27, "0x42", "0x46", 383, 93, "dcParam"},     {28, "0xE1", "0x46", 476, 128, "envParam"},
};

// Expected name and record offset of one alarm. The table row is implied by position, row n being
// element n - 1 of kAlarms, so inserting or reordering entries changes what the JSON test looks
// up.
struct Alarm {
  const char* name;
  int offset;
};

// In table order.
constexpr Alarm kAlarms[] = {
    {"A相电压告警", 261}, {"B相电压告警", 262}, {"C相电压告警", 263}, {"频率告警", 264},
    {"熔丝开关1告警", 266}, {"防雷器告警", 267}, {"主开关告警", 269}, {"交流停电", 270},
    {"油机告警", 271}, {"A相电流告警", 272}, {"B相电流告警", 273}, {"C相电流告警", 274},
    {"模块1故障", 277}, {"模块1通信", 279}, {"模块2故障", 280}, {"模块2通信", 282},
    {"模块3故障", 283}, {"模块3通信", 285}, {"模块4故障", 286}, {"模块4通信", 288},
    {"直流电压告警", 290}, {"电池熔丝1告警", 292}, {"绝缘告警", 294}, {"电池下电告警", 296},
    {"电池温度1告警", 298}, {"分路1下电告警", 302}, {"分路1熔丝告警", 303},
    {"分路2下电告警", 304}, {"分路2熔丝告警", 305}, {"分路3下电告警", 306},
    {"分路3熔丝告警", 307}, {"分路4下电告警", 308}, {"分路4熔丝告警", 309},
    {"光伏模块1故障", 313}, {"光伏模块1通信", 315}, {"环境温度告警", 317},
    {"相对湿度告警", 318}, {"门禁告警", 319}, {"烟雾告警", 320}, {"水浸告警", 321},
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command in-process and captures both streams. Only the input and the format are set, so
// no site configuration or database is involved.
Outcome decode(const std::string& path, bool json) {
  q816inspect::DecodeOptions options;
  options.input = path;
  options.json = json;
  std::ostringstream out;
  std::ostringstream err;
  const int status = q816inspect::runDecode(options, out, err);
  return Outcome{status, out.str(), err.str()};
}

class DecodeTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one writes
  // through dir_.
  std::string path_ = dir_.write("record.bin", fixtureRecord());
};

TEST_F(DecodeTest, TextNamesTheFieldsRegionsAndAlarms) {
  const Outcome run = decode(path_, false);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string& out = run.out;
  // The least significant byte comes first; read the other way round, the id would be 0x78563412.
  EXPECT_NE(out.find("data id: 305419896 (0x12345678)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("time stamp: 2026-12-18 09:11:55\n"), std::string::npos);
  // A hex row holds 16 bytes and is labelled with its offset in the whole record, not in the
  // region, so the rows of step 11 are 4, 20 and 36.
  EXPECT_NE(out.find("region: step 11, group 0x40, command 0x41, offset 4, size 47 (acAnalog)\n"
                     "      4: A1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"),
            std::string::npos);
  // The 47 bytes of step 11 split into 16 + 16 + 15, so the row at 36 stops at byte 50, the A2.
  // Byte 51, the B1, must open step 12; a boundary wrong by one would move a marker.
  EXPECT_NE(out.find("     36: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 A2\n"
                     "region: step 12, group 0x41, command 0x41, offset 51, size 58 (moduleAnalog)\n"
                     "     51: B1 00"),
            std::string::npos);
  EXPECT_NE(out.find("region: step 22, group 0xE2, command 0x44, offset 300, size 11 (branchAlarm)\n"),
            std::string::npos);
  // Step 28 fills eight full rows, the last starting at 476 + 112 = 588. The alarms heading must
  // follow at once, so the stamp bytes are not dumped as another row.
  EXPECT_NE(out.find("    588: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE\nalarms:"),
            std::string::npos);
  // Active ones first, in table order, then the rest; bytes 260 and 316
  // belong to no alarm and change nothing here.
  EXPECT_NE(out.find("alarms: 3 of 40 active\n"
                     "  * 261 0x01 active  A相电压告警 (phase-A voltage alarm)\n"
                     "  * 319 0x80 active  门禁告警 (door alarm)\n"
                     "  * 321 0xFF active  水浸告警 (water leak alarm)\n"
                     "    262 0x00 normal  B相电压告警 (phase-B voltage alarm)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    320 0x00 normal  烟雾告警 (smoke alarm)\n"), std::string::npos);
}

TEST_F(DecodeTest, JsonCarriesEveryRegionAndAlarm) {
  const Outcome run = decode(path_, true);
  ASSERT_EQ(run.status, 0) << run.err;
  Json::Value doc;
  std::string errors;
  std::istringstream in(run.out);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, &errors)) << errors;

  EXPECT_EQ(doc["length"].asInt(), 611);
  EXPECT_EQ(doc["dataId"].asUInt(), 305419896u);
  EXPECT_EQ(doc["time"]["year"].asInt(), 2026);
  EXPECT_EQ(doc["time"]["month"].asInt(), 12);
  EXPECT_EQ(doc["time"]["second"].asInt(), 55);
  EXPECT_EQ(doc["time"]["text"].asString(), "2026-12-18 09:11:55");

  // Fatal on a mismatch, because the loop below indexes 18 entries on both sides.
  ASSERT_EQ(doc["regions"].size(), 18u);
  for (Json::ArrayIndex i = 0; i < 18; ++i) {
    const Region& want = kRegions[i];
    const Json::Value& got = doc["regions"][i];
    SCOPED_TRACE(want.field);
    EXPECT_EQ(got["step"].asInt(), want.step);
    EXPECT_EQ(got["group"].asString(), want.group);
    EXPECT_EQ(got["command"].asString(), want.command);
    EXPECT_EQ(got["offset"].asInt(), want.offset);
    EXPECT_EQ(got["size"].asInt(), want.size);
    EXPECT_EQ(got["field"].asString(), want.field);
    // Two digits per byte without separators, unlike the text rows: the 47 bytes of step 11 give
    // 94 characters, so its last byte is the pair at index 92.
    EXPECT_EQ(got["hex"].asString().size(), 2u * static_cast<unsigned>(want.size));
  }
  const std::string step11 = doc["regions"][0]["hex"].asString();
  EXPECT_EQ(step11.substr(0, 2), "A1");
  EXPECT_EQ(step11.substr(92), "A2");
  // Index 8 is step 19 at offset 259, so bytes 260 and 261 are its second and third pairs. Byte
  // 260 shows up here although no alarm reads it.
  EXPECT_EQ(doc["regions"][8]["hex"].asString(), "00050100000000000000000000000000");
  EXPECT_EQ(doc["regions"][17]["hex"].asString().substr(254), "EE");

  // Counts alarms, not non-zero bytes, of which the alarm regions hold five.
  EXPECT_EQ(doc["activeAlarms"].asInt(), 3);
  const Json::Value& alarms = doc["alarms"];
  ASSERT_EQ(alarms.size(), 40u);
  // Rows count from 1 in table order: byte 261 is row 1, 319 is row 38 and 321 is row 40.
  const int activeRows[] = {1, 38, 40};
  const int activeValues[] = {0x01, 0x80, 0xFF};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    EXPECT_TRUE(alarms[i]["active"].asBool());
    EXPECT_EQ(alarms[i]["row"].asInt(), activeRows[i]);
    EXPECT_EQ(alarms[i]["value"].asInt(), activeValues[i]);
  }
  // Active alarms are moved to the front, so the position is not the row. Each entry is matched
  // through its own row, less 1 for the zero-based array; the position only decides the expected
  // state.
  for (Json::ArrayIndex i = 0; i < 40; ++i) {
    const Json::Value& got = alarms[i];
    const Alarm& want = kAlarms[got["row"].asInt() - 1];
    EXPECT_EQ(got["name"].asString(), want.name);
    EXPECT_EQ(got["offset"].asInt(), want.offset);
    EXPECT_EQ(got["active"].asBool(), i < 3) << want.name;
  }
  EXPECT_EQ(alarms[3]["name"].asString(), "B相电压告警");
}

// Seven zero stamp bytes mean that no time was recorded, which is shown in words and not as a date
// of zeros.
TEST(DecodeRecord, ZeroTimeStampIsNotSet) {
  std::string record(611, '\0');
  EXPECT_EQ(q816inspect::timeText(q816inspect::decodeRecord(record).time), "not set");
  record[610] = '\x01';  // one second past nothing is still a stamp
  EXPECT_EQ(q816inspect::timeText(q816inspect::decodeRecord(record).time), "0000-00-00 00:00:01");
}

// Checks each length twice: decodeRecord throws, and the command returns status 1 with one error
// line and no output. 610 and 612 miss by one on either side; 1222 is two whole records, which are
// refused rather than read as the first one.
TEST(DecodeRecord, RefusesEveryOtherLength) {
  ScratchDir dir;
  for (const std::size_t length : {0u, 1u, 610u, 612u, 1222u}) {
    SCOPED_TRACE(length);
    EXPECT_THROW(q816inspect::decodeRecord(std::string(length, '\0')),
                 q816inspect::RecordLengthError);
    const std::string path = dir.write("r" + std::to_string(length), std::string(length, '\x01'));
    const Outcome run = decode(path, false);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "q816-inspect: " + path + ": " + std::to_string(length) +
                           " bytes, a record is 611\n");
  }
}

TEST(DecodeRecord, ReadsStandardInput) {
  std::istringstream in(fixtureRecord().substr(0, 600));
  // rdbuf returns the old buffer, which has to be kept: the replacement belongs to a local stream
  // and is gone when the test ends.
  std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
  const Outcome refused = decode("-", false);
  in.str(fixtureRecord());
  in.clear();
  const Outcome decoded = decode("-", false);
  // Restored before any expectation, so std::cin has its own buffer again whatever the checks
  // find.
  std::cin.rdbuf(saved);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "q816-inspect: stdin: 600 bytes, a record is 611\n");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out.substr(0, 30), "record: stdin (611 bytes)\ndata");
}

// Status 2 stands for input that cannot be read, status 1 for input that was read but is no
// record.
TEST(DecodeRecord, UnreadableInputIsNamed) {
  ScratchDir dir;
  const Outcome missing = decode(dir.path() + "/none.bin", false);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "q816-inspect: " + dir.path() + "/none.bin: cannot read: No such file or directory\n");
  // A directory exists but has no content to read, so it is reported as unreadable and not as a
  // record of 0 bytes.
  EXPECT_EQ(decode(dir.path(), false).status, 2);
}

// With a site configuration the values its "signals" name are decoded from
// the record of the device with the record's data id: names from the entry,
// else from the rule file in the site's working directory, with the unit.
TEST(DecodeNamedValues, TheSitesSignalsAreShownWithNamesAndUnits) {
  ScratchDir dir;
  std::string record = fixtureRecord();
  // 109 … 112: 53.5f (0x42560000) little-endian; 180 … 181: 245 as u16 (24.5 °C, scale 0.1).
  const char dc[] = {'\x00', '\x00', '\x56', '\x42'};
  // The length is needed because the value starts with zero bytes, which would end a C string at
  // once. In 0x42560000 the exponent is 132 - 127 = 5 and the mantissa 1.671875, and 1.671875 x 32
  // = 53.5.
  record.replace(109, 4, dc, 4);
  record[180] = '\xF5';
  record[181] = '\x00';
  const std::string path = dir.write("record.bin", record);
  // The file is named after the decimal data id and lies in ini beside site.json. It supplies the
  // name of dcVoltage, the text after the comma.
  dir.write("site/ini/305419896.ini",
            "[AI]\ndcVoltage = 0406105001,直流电压\n[ALARM]\n门禁告警 = 0418301003\n");
  // Device 7 comes first and has no signals, so values appear only if the device is picked by data
  // id and not by position. One signal has its own name and the other has none, which covers both
  // name sources.
  const std::string site = dir.write("site/site.json", R"({"devices": [
      {"dataId": 7, "type": "q816_305c2", "port": "/dev/ttyS0"},
      {"dataId": 305419896, "type": "q816_305c2", "port": "/dev/ttyS1",
       "signals": {"dcVoltage": {"offset": 109, "type": "f32le", "unit": "V"},
                   "temperature": {"offset": 180, "type": "u16le", "scale": 0.1,
                                   "name": "环境温度", "unit": "°C"}}}]})");
  q816inspect::DecodeOptions options;
  options.input = path;
  options.config = site;
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(q816inspect::runDecode(options, out, err), 0) << err.str();
  const std::string text = out.str();
  // Keys are padded to the longest one, temperature. The scale is shown as x0.1 there and left out
  // for dcVoltage, which states none.
  for (const char* line :
       {"named values (", "  dcVoltage    直流电压  53.5 V  [offset 109 f32le]\n",
        "  temperature  环境温度  24.5 °C  [offset 180 u16le x0.1]\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }

  options.json = true;
  // The stream still holds the text of the first run, which would stand before the JSON and break
  // the parse.
  out.str("");
  ASSERT_EQ(q816inspect::runDecode(options, out, err), 0) << err.str();
  Json::Value json;
  std::istringstream in(out.str());
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &json, nullptr));
  const Json::Value& values = json["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["key"].asString(), "dcVoltage");
  EXPECT_EQ(values[0]["name"].asString(), "直流电压");
  // Compared without a tolerance: 53.5 and 24.5 have exact binary forms, so 245 scaled by 0.1 has
  // to round to exactly 24.5.
  EXPECT_EQ(values[0]["value"].asDouble(), 53.5);
  EXPECT_EQ(values[0]["unit"].asString(), "V");
  EXPECT_EQ(values[1]["value"].asDouble(), 24.5);

  // A record of a device the site does not have, and a bad site.
  dir.write("other/site.json",
            R"({"devices": [{"dataId": 7, "type": "q816_305c2", "port": "/x"}]})");
  options.json = false;
  options.config = dir.path() + "/other/site.json";
  out.str("");
  // An unknown device is no failure: the record still decodes with status 0, and a line says why
  // there are no named values.
  ASSERT_EQ(q816inspect::runDecode(options, out, err), 0);
  EXPECT_NE(out.str().find("named values: no device with data id 305419896 in "),
            std::string::npos);
  // A misspelt key, by contrast, makes the site unusable: status 2, with a hint at the right key.
  options.config = dir.write("bad.json", R"({"devices": [{"dataId": 7, "typ": "q"}]})");
  err.str("");
  EXPECT_EQ(q816inspect::runDecode(options, out, err), 2);
  EXPECT_NE(err.str().find("did you mean \"type\""), std::string::npos) << err.str();
}

}  // namespace
