// A Q816_305C2 with its inner state open to tests, wired to a recording
// controller.
#pragma once

#include <memory>

#include <json/value.h>

#include "device/q816_305c2.h"
#include "smdhost/testing/recording_controller.h"

namespace q816test {

// Opens inherited state and methods to tests: each using-declaration republishes under public
// access a name that the device class or one of its bases lets derived classes reach. It overrides
// nothing, so a test runs the device's own code and reads or sets its fields directly. Probes come
// from make(), which ties each one to the controller the test passes in.
class DeviceProbe : public Q816_305C2 {
 public:
  using Generic::CheckAOReport;
  using Generic::CheckSignalThresholdMap;
  using Q816_305C2::RunCheckThreshold;
  using Q816_305C2::GenJsonData;

  using Generic::aiSignalMap_;
  using Generic::alarmSignalIdMap_;
  using Generic::b_mode_;
  using Generic::data_;
  using Generic::dataMutex_;
  using Generic::low2Thresholds_;
  using Generic::lowThresholds_;
  using Generic::signalJson_;
  using Generic::signalJsonStamp_;
  using Generic::up2Thresholds_;
  using Generic::upThresholds_;
  using Q816_305C2::controlResult_;

  using PMBusProtocol::currentResponse_;
  using PMBusProtocol::pollStep_;
  using SMDSPDevice::exclusivePort_;
  using SMDSPDevice::lineSpeed_;
  using SMDVDevice::alarmSeq_;
  using SMDVDevice::aoSettingMap_;
  using SMDVDevice::dataReady_;
  using SMDVDevice::lastUpdate_;
  using SMDVDevice::roundAlarmFlag_;
  using SMDVDevice::ruleValues_;
  using SMDVDevice::signalLevelMap_;
  using SMDVDevice::signalValueMap_;
  using VDeviceInterface::dataId_;

  // A probe with its own recording controller and the given data id.
  static std::unique_ptr<DeviceProbe> make(std::shared_ptr<smd::testing::RecordingController> host,
                                           unsigned int dataId = 1001) {
    auto probe = std::make_unique<DeviceProbe>();
    // Init gets an empty JSON object, so a probe starts with no configuration keys; a test that
    // needs one must supply it afterwards.
    probe->Init(host, dataId, Json::Value(Json::objectValue));
    return probe;
  }
};

}  // namespace q816test
