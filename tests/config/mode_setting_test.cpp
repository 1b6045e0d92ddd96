// The operating mode from "appSetting" → "b_mode", its log line, the data
// id written into the record, and the host base's InitSetting running last.
#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "tests/config/config_fixture.h"

namespace q816test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

struct ModeCase {
  const char* label;
  const char* config;  // every one also sets the protocol base's "address"
  int mode;
  std::vector<std::string> lines;
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c) { return out << c.label; }

// The device starts in mode 7, which loads nothing, so "unchanged" shows.
const ModeCase kModeCases[] = {
    {"Text5", R"({"address":9,"appSetting":{"b_mode":"5"}})", 5, {"InitSetting 1001 b_mode_:5"}},
    {"Number5", R"({"address":9,"appSetting":{"b_mode":5}})", 5, {"InitSetting 1001 b_mode_:5"}},
    {"LeadingBlank",
     R"({"address":9,"appSetting":{"b_mode":" 5"}})",
     5,
     {"InitSetting 1001 b_mode_:5"}},
    {"TrailingGarbage",
     R"({"address":9,"appSetting":{"b_mode":"3x"}})",
     3,
     {"InitSetting 1001 b_mode_:3", "here 1"}},
    {"HexIsNotRead",
     R"({"address":9,"appSetting":{"b_mode":"0x5"}})",
     0,
     {"InitSetting 1001 b_mode_:0"}},
    {"Negative",
     R"({"address":9,"appSetting":{"b_mode":"-1"}})",
     -1,
     {"InitSetting 1001 b_mode_:-1"}},
    {"NoNumber",
     R"({"address":9,"appSetting":{"b_mode":"abc"}})",
     0,
     {"InitSetting 1001 b_mode_:0"}},
    {"BooleanText",
     R"({"address":9,"appSetting":{"b_mode":true}})",
     0,
     {"InitSetting 1001 b_mode_:0"}},
    {"RealTruncated",
     R"({"address":9,"appSetting":{"b_mode":5.9}})",
     5,
     {"InitSetting 1001 b_mode_:5"}},
    {"BeyondInt",
     R"({"address":9,"appSetting":{"b_mode":"99999999999"}})",
     INT_MAX,
     {"InitSetting 1001 b_mode_:2147483647"}},
    {"NullMode", R"({"address":9,"appSetting":{"b_mode":null}})", 7, {}},
    {"NoMode", R"({"address":9,"appSetting":{"other":5}})", 7, {}},
    {"AppSettingString", R"({"address":9,"appSetting":"b_mode=5"})", 7, {}},
    {"AppSettingArray", R"({"address":9,"appSetting":[{"b_mode":5}]})", 7, {}},
    {"AppSettingNull", R"({"address":9,"appSetting":null})", 7, {}},
    {"NoAppSetting", R"({"address":9})", 7, {}},
};

class ModeTest : public ConfigTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, SetsModeLogsItAndRunsHostBase) {
  device_->b_mode_ = 7;
  const auto lines = initLogged(GetParam().config);
  EXPECT_EQ(device_->b_mode_, GetParam().mode);
  EXPECT_THAT(lines, ElementsAreArray(GetParam().lines));
  EXPECT_EQ(device_->address(), 9) << "host base InitSetting did not run";
}

INSTANTIATE_TEST_SUITE_P(BMode, ModeTest, testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ModeTest, DataIdIsWrittenUnsigned) {
  device_ = DeviceProbe::make(host_, 0xFFFFFFFFu);
  EXPECT_THAT(initLogged(R"({"appSetting":{"b_mode":7}})"),
              ElementsAre("InitSetting 4294967295 b_mode_:7"));
}

TEST_F(ModeTest, ModeIsKeptAcrossCallsWithoutBMode) {
  initLogged(R"({"appSetting":{"b_mode":"5"}})");
  initLogged(R"({"appSetting":{}})");
  EXPECT_EQ(device_->b_mode_, 5);
}

// A fresh device without "appSetting" stays in mode 1 and looks for its rule
// file; there is none in the empty working directory.
TEST_F(ModeTest, NewDeviceWithoutAppSettingSearchesRuleFile) {
  EXPECT_THAT(
      initLogged(R"({"address":9})"),
      ElementsAre("data_id:1001 model:q816_305c2 b ini not found", "parse ini/yaml filename:"));
  EXPECT_EQ(device_->b_mode_, 1);
  EXPECT_EQ(device_->address(), 9);
}

TEST_F(ModeTest, RecordCarriesDataIdInEveryMode) {
  for (const char* config : {R"({})", R"({"appSetting":{"b_mode":3}})",
                             R"({"appSetting":{"b_mode":5}})", R"({"appSetting":{"b_mode":0}})"}) {
    device_ = DeviceProbe::make(host_, 0x0A0B0C0Du);
    initLogged(config);
    EXPECT_THAT(recordIdBytes(), ElementsAre(0x0D, 0x0C, 0x0B, 0x0A)) << config;
  }
}

TEST_F(ModeTest, ReturnsWhatHostBaseReturns) {
  device_->b_mode_ = 7;
  LogCapture capture;
  EXPECT_EQ(device_->InitSetting(json(R"({"address":9})")), 1);
  EXPECT_EQ(device_->InitSetting(json(R"({"address":300})")), 0);  // out of range for the base
}

// A "b_mode" without a text form raises the JSON library's error: nothing is
// logged, the mode is kept and the host base is not reached.
TEST_F(ModeTest, BModeWithoutTextFormFailsBeforeHostBase) {
  for (const char* config : {R"({"address":9,"appSetting":{"b_mode":[5]}})",
                             R"({"address":9,"appSetting":{"b_mode":{"v":5}}})"}) {
    device_->b_mode_ = 7;
    LogCapture capture;
    EXPECT_THROW(device_->InitSetting(json(config)), Json::LogicError) << config;
    EXPECT_THAT(capture.lines(), IsEmpty());
    EXPECT_EQ(device_->b_mode_, 7);
    EXPECT_EQ(device_->address(), 1) << config;
  }
}

// Each mode touches only what it owns.
TEST_F(ModeTest, OtherModesLeaveThresholdTablesAndRuleMaps) {
  device_->upThresholds_["S"] = ThresholdEntry{"A7001", 57.5f, 56.5f, true, 2};
  device_->aiSignalMap_["k"] = {"0101001001", "name"};
  device_->alarmSignalIdMap_["alarm"] = "0101002001";
  initLogged(R"({"appSetting":{"b_mode":3},"thresholdSetting":{}})");
  initLogged(R"({"appSetting":{"b_mode":0}})");
  EXPECT_EQ(device_->upThresholds_.size(), 1u);
  EXPECT_TRUE(std::get<3>(device_->upThresholds_.at("S")));
  EXPECT_EQ(device_->aiSignalMap_.size(), 1u);
  EXPECT_EQ(device_->alarmSignalIdMap_.size(), 1u);
}

}  // namespace
}  // namespace q816test
