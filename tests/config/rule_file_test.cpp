// Mode 1: finding, reading and applying the rule file. Every test runs in a
// fresh working directory of its own (ConfigTest), where it lays out ./ini/.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/config/config_fixture.h"

namespace q816test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Pair;

// Names mode 1 explicitly, so a run logs "InitSetting 1001 b_mode_:1" before the search lines.
// Tests that pass "{}" rely on a new device already being in mode 1 and expect no such line.
constexpr const char* kModeOne = R"({"address":9,"appSetting":{"b_mode":1}})";

// A file that reading would reject: it shows a ".yaml" name is never read.
constexpr const char* kNotIni = "AI: [ broken\n";

// One directory layout and the complete output expected from it. The lines are compared in order
// and in full, so an extra log line in the device fails the case.
struct SearchCase {
  const char* label;
  std::vector<std::string> files;  // a name ending in '/' is made a directory
  std::vector<std::string> lines;
};

// GoogleTest prints a parameter through this operator when a case fails; the label keeps that
// message readable.
std::ostream& operator<<(std::ostream& out, const SearchCase& c) { return out << c.label; }

// Every ".ini" holds one entry per section whose id is the file's own path,
// so the log shows which file was read.
void layOut(const std::vector<std::string>& files) {
  // Entries must not be empty, because back() is called on each. The slash test comes first, so
  // "ini/1001.yaml/" becomes a directory rather than a file. The size check keeps size() - 5 from
  // wrapping around on names shorter than the suffix.
  for (const std::string& file : files) {
    if (file.back() == '/') {
      std::filesystem::create_directories(file);
    } else if (file.size() > 5 && file.compare(file.size() - 5, 5, ".yaml") == 0) {
      TempWorkdir::write(file, kNotIni);
    } else {
      // For "ini/1001.ini" this gives sig the value "ini/1001.ini,n". The device splits it at the
      // comma, so the dump reads "second:ini/1001.ini name:n" and names the file that was read.
      TempWorkdir::write(file, "[AI]\nsig=" + file + ",n\n[ALARM]\nalarm=" + file + "\n");
    }
  }
}

// The cases pin the search order by laying out neighbouring candidates together: ./ini/ before
// ./ini/tessan/, within each the data id before the type name, and for each name ".yaml" before
// ".ini". That makes eight candidates, the last one tested alone. A ".yaml" hit still ends the
// search and prints "AI 1001", but no entries follow because the maps are empty. The near misses
// differ partly in letter case, so they need a case-sensitive file system.
const SearchCase kSearchCases[] = {
    {"IdYamlBeforeIdIni",
     {"ini/1001.yaml", "ini/1001.ini"},
     {"parse ini/yaml filename:./ini/1001.yaml", "AI 1001"}},
    {"IdIniBeforeTypeYaml",
     {"ini/1001.ini", "ini/q816_305c2.yaml"},
     {"parse ini/yaml filename:./ini/1001.ini", "alarmSignalIdMap_ alarm : ini/1001.ini", "AI 1001",
      "first:sig second:ini/1001.ini name:n"}},
    {"TypeYamlBeforeTypeIni",
     {"ini/q816_305c2.yaml", "ini/q816_305c2.ini", "ini/tessan/1001.ini"},
     {"parse ini/yaml filename:./ini/q816_305c2.yaml", "AI 1001"}},
    {"IniBeforeTessan",
     {"ini/q816_305c2.ini", "ini/tessan/1001.yaml"},
     {"parse ini/yaml filename:./ini/q816_305c2.ini",
      "alarmSignalIdMap_ alarm : ini/q816_305c2.ini", "AI 1001",
      "first:sig second:ini/q816_305c2.ini name:n"}},
    {"TessanIdYaml",
     {"ini/tessan/1001.yaml", "ini/tessan/1001.ini"},
     {"parse ini/yaml filename:./ini/tessan/1001.yaml", "AI 1001"}},
    {"TessanIdIniBeforeTessanType",
     {"ini/tessan/1001.ini", "ini/tessan/q816_305c2.yaml"},
     {"parse ini/yaml filename:./ini/tessan/1001.ini",
      "alarmSignalIdMap_ alarm : ini/tessan/1001.ini", "AI 1001",
      "first:sig second:ini/tessan/1001.ini name:n"}},
    {"TessanTypeYaml",
     {"ini/tessan/q816_305c2.yaml", "ini/tessan/q816_305c2.ini"},
     {"parse ini/yaml filename:./ini/tessan/q816_305c2.yaml", "AI 1001"}},
    {"EighthCandidate",
     {"ini/tessan/q816_305c2.ini"},
     {"parse ini/yaml filename:./ini/tessan/q816_305c2.ini",
      "alarmSignalIdMap_ alarm : ini/tessan/q816_305c2.ini", "AI 1001",
      "first:sig second:ini/tessan/q816_305c2.ini name:n"}},
    {"DirectoryCountsAsFound",
     {"ini/1001.yaml/", "ini/1001.ini"},
     {"parse ini/yaml filename:./ini/1001.yaml", "AI 1001"}},
    {"NearMissesAreNotFound",
     {"1001.ini", "ini/1002.ini", "ini/Q816_305C2.ini", "ini/tessan/tessan/1001.ini",
      "tessan/1001.ini", "ini/1001.INI"},
     {"data_id:1001 model:q816_305c2 b ini not found", "parse ini/yaml filename:"}},
};

// Each parameter gets a new fixture, and with it an empty working directory and a new device, so
// files from one case cannot satisfy the search of another.
class RuleFileSearchTest : public ConfigTest, public testing::WithParamInterface<SearchCase> {};

// A new device is in mode 1: no "appSetting" needed.
TEST_P(RuleFileSearchTest, TakesFirstCandidateThatExists) {
  // The files must be in place before InitSetting, which does the searching.
  layOut(GetParam().files);
  EXPECT_THAT(initLogged(R"({"address":9})"), ElementsAreArray(GetParam().lines));
  // Also holds for the case where no file is found: a missing rule file is logged but does not
  // stop initialisation, unlike a broken one.
  EXPECT_EQ(device_->address(), 9) << "host base InitSetting did not run";
}

// The labels become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Candidates, RuleFileSearchTest, testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.label); });

class RuleFileTest : public ConfigTest {};

// The ini file beside the yaml one would add "sig" and "alarm" if it were read, so unchanged maps
// show that the search did not fall through to it. The dump prints the AI entry held from before,
// while the "old" alarm does not appear: alarm lines come from entries being loaded, not from the
// map.
TEST_F(RuleFileTest, YamlLeavesMapsAsTheyWereAndDumpsThem) {
  device_->aiSignalMap_["x"] = {"0101001001", "nm"};
  device_->alarmSignalIdMap_["old"] = "0101002001";
  layOut({"ini/1001.yaml", "ini/1001.ini"});
  EXPECT_THAT(initLogged(kModeOne),
              ElementsAre("InitSetting 1001 b_mode_:1", "parse ini/yaml filename:./ini/1001.yaml",
                          "AI 1001", "first:x second:0101001001 name:nm"));
  EXPECT_THAT(device_->aiSignalMap_, ElementsAre(Pair("x", Pair("0101001001", "nm"))));
  EXPECT_THAT(device_->alarmSignalIdMap_, ElementsAre(Pair("old", "0101002001")));
}

// The alarm table a round reads is resolved from the loaded map and kept;
// a rule file loaded again must reach the next round.
TEST_F(RuleFileTest, AlarmsOfARuleFileLoadedAgainReachTheNextRound) {
  // Runs the end of a round directly and returns the signal ids of the boolean verdicts in the
  // order the host received them. The host is cleared first, since its recorded calls pile up and
  // the ids of an earlier round would otherwise be counted again.
  const auto alarmIdsOfRound = [&] {
    host_->clear();
    device_->RoundDone();
    std::vector<std::string> ids;
    for (const auto& call : host_->callsOf(smd::testing::RecordingController::Kind::kJudgeBool)) {
      ids.push_back(call.verdict.signalId);
    }
    return ids;
  };
  TempWorkdir::write("ini/1001.ini", "[AI]\nsig = 0101001001,n\n[ALARM]\n门禁告警 = D1\n");
  initLogged(kModeOne);
  // This round is needed before the second load: it makes the device resolve its alarm table from
  // the first file, so a table left stale would show up below as D1.
  EXPECT_THAT(alarmIdsOfRound(), ElementsAre("D1"));
  TempWorkdir::write("ini/1001.ini",
                     "[AI]\nsig = 0101001001,n\n[ALARM]\n烟雾告警 = S\n门禁告警 = D2\n");
  initLogged(kModeOne);
  // D2 comes first although the file lists S first. The order is neither that of the file nor the
  // byte order of the names, so it belongs to the round itself.
  EXPECT_THAT(alarmIdsOfRound(), ElementsAre("D2", "S"));
}

TEST_F(RuleFileTest, DataIdZeroNamesFirstCandidate) {
  // Only the device is replaced; the working directory and the recording host stay. Zero is
  // treated as an ordinary id and not as "no id".
  device_ = DeviceProbe::make(host_, 0);
  layOut({"ini/0.yaml"});
  EXPECT_THAT(initLogged("{}"), ElementsAre("parse ini/yaml filename:./ini/0.yaml", "AI 0"));
}

TEST_F(RuleFileTest, DataIdMinusOneIsWrittenUnsigned) {
  // With a 32-bit unsigned int, -1 converts to 4294967295, and that is the number expected both in
  // the message and in the file name.
  device_ = DeviceProbe::make(host_, static_cast<unsigned int>(-1));
  EXPECT_THAT(initLogged("{}"), ElementsAre("data_id:4294967295 model:q816_305c2 b ini not found",
                                            "parse ini/yaml filename:"));
  // The same device has just failed to find a file. Adding one now shows that the search is
  // repeated on each InitSetting call and that the earlier miss is not remembered.
  layOut({"ini/4294967295.ini"});
  EXPECT_THAT(initLogged("{}"),
              ElementsAre("parse ini/yaml filename:./ini/4294967295.ini",
                          "alarmSignalIdMap_ alarm : ini/4294967295.ini", "AI 4294967295",
                          "first:sig second:ini/4294967295.ini name:n"));
}

// Values are split at the first ',' and otherwise kept as they are; the
// reader itself strips blanks around keys and values and skips comments,
// stray entries before the first section and other sections.
TEST_F(RuleFileTest, SplitsValuesAndDumpsInKeyOrder) {
  // Each key is one split case. "zeta" has no comma, so its id doubles as its name; "trailing" has
  // a comma with nothing after it, so its name is empty. "spaced" loses only its outer blanks,
  // leaving "0101001005 , Temp", which splits into an id with a trailing blank and a name with a
  // leading one.
  TempWorkdir::write("ini/1001.ini",
                     "; site rules\n"
                     "stray=0101009999,before any section\n"
                     "[AI]\n"
                     "zeta=0101001001\n"
                     "both=0101001002,Battery voltage\n"
                     "# comment\n"
                     "commas=0101001003,Load, branch 1\n"
                     "trailing=0101001004,\n"
                     "leading=,Name only\n"
                     "  spaced = 0101001005 , Temp  \n"
                     "Mixed=0101001006,M\n"
                     "\n"
                     "[ALARM]\n"
                     "zAlarm=0101002001,described, at length\n"
                     "plain=0101002002\n"
                     "noId=,described\n"
                     "empty=\n"
                     "[OTHER]\n"
                     "x=1\n");
  // Alarm lines follow the order of the file, as they are written while entries are loaded. The AI
  // lines are a dump of the map and follow its byte order, which puts "Mixed" before "both"
  // because capitals sort before small letters.
  EXPECT_THAT(
      initLogged("{}"),
      ElementsAre("parse ini/yaml filename:./ini/1001.ini", "alarmSignalIdMap_ zAlarm : 0101002001",
                  "alarmSignalIdMap_ plain : 0101002002", "alarmSignalIdMap_ noId : ",
                  "alarmSignalIdMap_ empty : ", "AI 1001", "first:Mixed second:0101001006 name:M",
                  "first:both second:0101001002 name:Battery voltage",
                  "first:commas second:0101001003 name:Load, branch 1",
                  "first:leading second: name:Name only",
                  "first:spaced second:0101001005  name: Temp",
                  "first:trailing second:0101001004 name:",
                  "first:zeta second:0101001001 name:0101001001"));
  EXPECT_THAT(device_->aiSignalMap_,
              ElementsAre(Pair("Mixed", Pair("0101001006", "M")),
                          Pair("both", Pair("0101001002", "Battery voltage")),
                          Pair("commas", Pair("0101001003", "Load, branch 1")),
                          Pair("leading", Pair("", "Name only")),
                          Pair("spaced", Pair("0101001005 ", " Temp")),
                          Pair("trailing", Pair("0101001004", "")),
                          Pair("zeta", Pair("0101001001", "0101001001"))));
  // For alarms only the part before the comma is kept and the description is dropped. Entries with
  // an empty id are stored too, so a key being present does not mean it has an id.
  EXPECT_THAT(device_->alarmSignalIdMap_,
              ElementsAre(Pair("empty", ""), Pair("noId", ""), Pair("plain", "0101002002"),
                          Pair("zAlarm", "0101002001")));
}

// Names are bytes: UTF-8 stays UTF-8, a GBK-encoded name is kept as its own
// bytes and does not stand for the UTF-8 one.
TEST_F(RuleFileTest, AlarmNamesAreKeptByteForByte) {
  // Escapes fix the exact bytes, so the test does not depend on the encoding this source is saved
  // in.
  const std::string phaseA = "A\xE7\x9B\xB8\xE7\x94\xB5\xE5\x8E\x8B\xE5\x91\x8A\xE8\xAD\xA6";
  const std::string doorUtf8 = "\xE9\x97\xA8\xE7\xA6\x81\xE5\x91\x8A\xE8\xAD\xA6";
  const std::string doorGbk = "\xC3\xC5\xBD\xFB\xB8\xE6\xBE\xAF";
  // The blank before the first "=" is not part of the key: the lookup below expects the name
  // without it. The text after the comma is a description and is not stored.
  TempWorkdir::write("ini/1001.ini", "[AI]\nbattV=0101001001,V\n[ALARM]\n" + phaseA +
                                         " =0101002001,A相\n" + doorGbk + "=0101002002\n");
  const auto lines = initLogged("{}");
  EXPECT_THAT(device_->alarmSignalIdMap_,
              ElementsAre(Pair(phaseA, "0101002001"), Pair(doorGbk, "0101002002")));
  // Would be 1 if the device converted names to UTF-8 while loading.
  EXPECT_EQ(device_->alarmSignalIdMap_.count(doorUtf8), 0u);
  EXPECT_THAT(lines, testing::Contains("alarmSignalIdMap_ " + phaseA + " : 0101002001"));
}

// "a" and "x" appear only in the first file and must survive, "b" and "y" change their ids, and
// "c" and "z" are new. Removing an entry from a rule file therefore does not remove it from a
// running device.
TEST_F(RuleFileTest, SecondLoadAddsAndOverwrites) {
  TempWorkdir::write(
      "ini/1001.ini",
      "[AI]\na=0101001001,A1\nb=0101001002,B1\n[ALARM]\nx=0101002001\ny=0101002002\n");
  initLogged("{}");
  TempWorkdir::write(
      "ini/1001.ini",
      "[AI]\nc=0101001013,C2\nb=0101001012,B2\n[ALARM]\nz=0101002013\ny=0101002012\n");
  // The alarm lines name just the two entries of the second file, while the AI dump covers the
  // merged map and so still shows "a".
  EXPECT_THAT(
      initLogged("{}"),
      ElementsAre("parse ini/yaml filename:./ini/1001.ini", "alarmSignalIdMap_ z : 0101002013",
                  "alarmSignalIdMap_ y : 0101002012", "AI 1001",
                  "first:a second:0101001001 name:A1", "first:b second:0101001012 name:B2",
                  "first:c second:0101001013 name:C2"));
  EXPECT_THAT(
      device_->alarmSignalIdMap_,
      ElementsAre(Pair("x", "0101002001"), Pair("y", "0101002012"), Pair("z", "0101002013")));
}

// A file is applied whole or not at all: whatever is wrong with it, both maps
// keep what they held, the error reaches the caller and the host base does
// not run.
enum class Failure { kBadPath, kParser };

// The failure field selects the exception type expected: a section that cannot be looked up, or a
// file the ini reader rejects.
struct BrokenCase {
  const char* label;
  const char* content;  // nullptr: ./ini/1001.ini is a directory
  Failure failure;
};

std::ostream& operator<<(std::ostream& out, const BrokenCase& c) { return out << c.label; }

// The first two cases each hold one good section, so storing it before looking up the other would
// leave "new" or "newAlarm" behind. Several parser cases also lack a usable [ALARM] section, yet
// expect the parser error, because the whole file is parsed before sections are looked up.
const BrokenCase kBrokenCases[] = {
    {"NoAlarmSection", "[AI]\nnew=0101001009,New\n", Failure::kBadPath},
    {"NoAiSection", "[ALARM]\nnewAlarm=0101002009\n", Failure::kBadPath},
    {"NeitherSection", "[OTHER]\nnew=1\n", Failure::kBadPath},
    // The reader drops a section without entries: it counts as missing.
    {"EmptyAlarmSection", "[AI]\nnew=0101001009,New\n[ALARM]\n", Failure::kBadPath},
    {"LineWithoutEquals", "[AI]\nnew=0101001009,New\nnoequals\n[ALARM]\n", Failure::kParser},
    {"UnclosedSection", "[AI]\nnew=0101001009,New\n[ALARM\n", Failure::kParser},
    {"KeyWithoutName", "[AI]\nnew=0101001009,New\n=v\n[ALARM]\n", Failure::kParser},
    {"RepeatedSection", "[AI]\nnew=1\n[ALARM]\n[AI]\nother=2\n", Failure::kParser},
    {"RepeatedKey", "[AI]\nnew=1\nnew=2\n[ALARM]\n", Failure::kParser},
    {"DirectoryNotFile", nullptr, Failure::kParser},
};

class RuleFileBrokenTest : public ConfigTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(RuleFileBrokenTest, StoresNothingAndFails) {
  // Seeds both maps, so that a load which cleared them before failing is caught as well as one
  // that stored part of the file.
  device_->aiSignalMap_["keep"] = {"0101001001", "kept"};
  device_->alarmSignalIdMap_["old"] = "0101002001";
  if (GetParam().content != nullptr) {
    TempWorkdir::write("ini/1001.ini", GetParam().content);
  } else {
    std::filesystem::create_directories("ini/1001.ini");
  }
  // The capture is held here instead of using initLogged, which would lose the lines when
  // InitSetting throws.
  LogCapture capture;
  // The expected type depends on the case, so both are caught and compared with the parameter. An
  // exception of another type leaves the test body and GoogleTest reports it as a failure.
  try {
    device_->InitSetting(json(R"({"address":9})"));
    ADD_FAILURE() << "no error";
  } catch (const boost::property_tree::ptree_bad_path&) {
    EXPECT_EQ(GetParam().failure, Failure::kBadPath);
  } catch (const boost::property_tree::ini_parser_error&) {
    EXPECT_EQ(GetParam().failure, Failure::kParser);
  }
  // The file name is logged before reading starts. No alarm or AI line may follow, since those
  // belong to applying the file.
  EXPECT_THAT(capture.lines(), ElementsAre("parse ini/yaml filename:./ini/1001.ini"));
  EXPECT_THAT(device_->aiSignalMap_, ElementsAre(Pair("keep", Pair("0101001001", "kept"))));
  EXPECT_THAT(device_->alarmSignalIdMap_, ElementsAre(Pair("old", "0101002001")));
  // The configuration asks for 9; 1 is the address the device had before the call.
  EXPECT_EQ(device_->address(), 1) << "host base ran after an error";
}

INSTANTIATE_TEST_SUITE_P(Files, RuleFileBrokenTest, testing::ValuesIn(kBrokenCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace q816test
