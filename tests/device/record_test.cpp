// The device record's layout and the device object as the provider makes it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device/q816_305c2.h"
#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace {

using q816test::DeviceProbe;
using Record = Q816_305C2_Data_t;

// Pairs what the compiler laid out with the numbers the tests rely on; the name is there only to
// label a failure.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::size_t expectedOffset;
  std::size_t expectedSize;
};

// Each expected offset is the end of the field before, and 604 + 7 = 611, so together the checks
// leave no room for padding. Other tests address the record by these raw offsets, so moving or
// resizing a field means changing their numbers too.
TEST(Record, Is611PackedBytesWithEveryRegionAtItsFixedOffset) {
  EXPECT_EQ(sizeof(Record), 611u);
  const Field fields[] = {
      {"dataId", offsetof(Record, dataId), sizeof(Record::dataId), 0, 4},
      {"acAnalog", offsetof(Record, acAnalog), sizeof(Record::acAnalog), 4, 47},
      {"moduleAnalog", offsetof(Record, moduleAnalog), sizeof(Record::moduleAnalog), 51, 58},
      {"dcAnalog", offsetof(Record, dcAnalog), sizeof(Record::dcAnalog), 109, 52},
      {"pvAnalog", offsetof(Record, pvAnalog), sizeof(Record::pvAnalog), 161, 19},
      {"envAnalog", offsetof(Record, envAnalog), sizeof(Record::envAnalog), 180, 46},
      {"acSwitch", offsetof(Record, acSwitch), sizeof(Record::acSwitch), 226, 5},
      {"moduleSwitch", offsetof(Record, moduleSwitch), sizeof(Record::moduleSwitch), 231, 22},
      {"dcSwitch", offsetof(Record, dcSwitch), sizeof(Record::dcSwitch), 253, 6},
      {"acAlarm", offsetof(Record, acAlarm), sizeof(Record::acAlarm), 259, 16},
      {"moduleAlarm", offsetof(Record, moduleAlarm), sizeof(Record::moduleAlarm), 275, 14},
      {"dcAlarm", offsetof(Record, dcAlarm), sizeof(Record::dcAlarm), 289, 11},
      {"branchAlarm", offsetof(Record, branchAlarm), sizeof(Record::branchAlarm), 300, 11},
      {"pvAlarm", offsetof(Record, pvAlarm), sizeof(Record::pvAlarm), 311, 5},
      {"envAlarm", offsetof(Record, envAlarm), sizeof(Record::envAlarm), 316, 6},
      {"acParam", offsetof(Record, acParam), sizeof(Record::acParam), 322, 41},
      {"moduleParam", offsetof(Record, moduleParam), sizeof(Record::moduleParam), 363, 20},
      {"dcParam", offsetof(Record, dcParam), sizeof(Record::dcParam), 383, 93},
      {"envParam", offsetof(Record, envParam), sizeof(Record::envParam), 476, 128},
      {"updateTime", offsetof(Record, updateTime), sizeof(Record::updateTime), 604, 7},
  };
  for (const Field& field : fields) {
    EXPECT_EQ(field.offset, field.expectedOffset) << field.name;
    EXPECT_EQ(field.size, field.expectedSize) << field.name;
  }
}

TEST(DeviceObject, StartsWithItsConstructionDefaults) {
  // A const object shows that these getters can be called on a const device. The fields further
  // down are read through DeviceProbe instead.
  const Q816_305C2 plain;
  EXPECT_EQ(plain.DeviceType(), "q816_305c2");
  EXPECT_EQ(plain.lineSpeed(), 9600);
  EXPECT_EQ(plain.exclusivePort(), 1);
  EXPECT_EQ(plain.protocolVersion(), 0x22);
  EXPECT_FALSE(plain.dataReady());
  EXPECT_TRUE(plain.lastUpdate().is_not_a_date_time());

  DeviceProbe probe;
  const auto* record = reinterpret_cast<const std::uint8_t*>(&probe.data_);
  // The record starts as 611 zero bytes, so a region no response has reached yet reads as zeros.
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + 611), std::vector<std::uint8_t>(611, 0));
  EXPECT_EQ(probe.b_mode_, 1);
  EXPECT_EQ(probe.controlResult_, -1);
  EXPECT_TRUE(probe.signalJson_.isNull());
  EXPECT_TRUE(probe.signalJsonStamp_.is_not_a_date_time());
  EXPECT_TRUE(probe.alarmSignalIdMap_.empty());
  EXPECT_TRUE(probe.aiSignalMap_.empty());
  EXPECT_TRUE(probe.upThresholds_.empty());
  EXPECT_TRUE(probe.up2Thresholds_.empty());
  EXPECT_TRUE(probe.lowThresholds_.empty());
  EXPECT_TRUE(probe.low2Thresholds_.empty());
}

TEST(DeviceObject, InitSettingWritesTheDataIdWhichAPollRoundLeavesAlone) {
  auto host = std::make_shared<smd::testing::RecordingController>();
  // The four bytes of the id all differ, so a swapped byte order cannot go unnoticed: 0x01020304
  // is stored low byte first as 04 03 02 01.
  auto device = DeviceProbe::make(host, 0x01020304u);
  q816test::WallClock clock(1700000000);
  q816test::QuietStdout quiet;
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = 0;  // a mode that loads nothing

  device->InitSetting(config);
  // The pointer looks into the device's own record, so the second comparison below sees the bytes
  // as they are after the round without fetching it again.
  const auto* record = reinterpret_cast<const std::uint8_t*>(&device->data_);
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + 4),
            (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));

  device->RefreshStatus();
  const std::vector<std::uint8_t> payload(128, 0xFF);
  // Answers all 18 steps with 128 bytes each, which fits the last region exactly and is more than
  // any other holds. The fill 0xFF occurs nowhere in the id, so one stray byte in front would
  // break the comparison.
  for (int step = 11; step <= 28; ++step) {
    device->deliverResponse(256, payload.data(), payload.size());
  }
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + 4),
            (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
}

// 1001 and 0 give the same result: a lookup yields a null pointer rather than an error, and the
// list of children is empty.
TEST(DeviceObject, HasNoChildDevices) {
  Q816_305C2 device;
  EXPECT_EQ(device.GetChildVDevice(1001), nullptr);
  EXPECT_EQ(device.GetChildVDevice(0), nullptr);
  EXPECT_TRUE(device.GetAllChildVDevices().empty());
}

// The host owns the object as its interface type; everything the device
// holds must go with it (the sanitizer builds report what stays behind).
TEST(DeviceObject, IsDestroyedCompletelyThroughItsInterface) {
  auto probe = std::make_unique<DeviceProbe>();
  // 64 characters are more than the usual library implementations keep inside the string object,
  // so each of these strings owns heap memory that a leak report would show.
  probe->alarmSignalIdMap_["门禁告警"] = std::string(64, 'a');
  probe->aiSignalMap_["直流电压"] = {std::string(64, 'b'), std::string(64, 'c')};
  probe->upThresholds_["直流电压"] = ThresholdEntry{std::string(64, 'd'), 1.0f, 0.5f, false, 2};
  probe->signalJson_["直流电压"] = std::string(64, 'e');

  // release() gives up the probe's ownership, so the object is deleted once, through
  // VDeviceInterface. That needs a virtual destructor there; without one the deletion is undefined
  // behaviour and the maps may stay behind.
  std::unique_ptr<VDeviceInterface> owned(probe.release());
  EXPECT_EQ(owned->DeviceType(), "q816_305c2");
  // Destroys the device inside the test body, so a crash in the destructor falls within this test.
  owned.reset();
}

}  // namespace
