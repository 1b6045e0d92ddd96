/*
 * Gives devices their default behaviour: set-up stores the controller, data id and configuration,
 * and later calls pass the device itself and their arguments on to that controller. The controller
 * is held weakly, so each forwarding call locks it, which keeps it alive until the call returns,
 * and reports failure when it is gone. Init() or InitV() therefore has to run before anything is
 * forwarded. Calls for I/O channels answer with fixed values.
 */
#include "smdhost/framework/vdevice.h"

#include <utility>

int SMDVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& retLen) {
  if (auto controller = controller_.lock()) {
    return controller->control(*this, code, in, inLen, out, outLen, retLen);
  }
  // Set here because no controller is left to fill it in; the caller would otherwise read a stale
  // length beside the -1.
  retLen = 0;
  return -1;
}

bool SMDVDevice::InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& config) {
  parent_ = parent;
  // The child takes the controller its parent holds at this moment, so the parent has to be
  // initialised first; a later change there does not reach the child. Without a parent,
  // controller_ stays as it was.
  if (parent != nullptr) {
    controller_ = parent->controller_;
  }
  dataId_ = dataId;
  config_ = config;
  return true;
}

bool SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                      const Json::Value& config) {
  controller_ = std::move(controller);
  dataId_ = dataId;
  config_ = config;
  return true;
}

int SMDVDevice::InitSetting(const Json::Value& config) {
  (void)config;
  return 1;
}

bool SMDVDevice::SendSP(int typeCode, const unsigned char* data, unsigned int length, bool flag) {
  if (auto controller = controller_.lock()) {
    return controller->takeRecord(*this, typeCode, data, length, flag);
  }
  return false;
}

// Digital outputs, delays and single-channel reads belong to devices with
// I/O channels; a record-polling device has none.
int SMDVDevice::SendDelayData(int delayMs) {
  (void)delayMs;
  return -1;
}

int SMDVDevice::SendDoData(int channel, char value) {
  (void)channel;
  (void)value;
  return -1;
}

int SMDVDevice::ReadDi(int channel) {
  (void)channel;
  return -1;
}

// Unlike the integer calls, which return -1, this result reads the same as a measured zero.
float SMDVDevice::ReadAi(int channel) {
  (void)channel;
  return 0.0f;
}

double SMDVDevice::Get_SP_Value(unsigned int index, const std::string& name) {
  return Get_Value(index, name);
}

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  if (auto controller = controller_.lock()) {
    return controller->saveHistory(*this, data, length);
  }
  return false;
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& signalId,
                                    const std::string& alarmId, const std::string& valueText,
                                    const std::string& description, bool active,
                                    unsigned short seq) {
  auto controller = controller_.lock();
  if (!controller) {
    return false;
  }
  // The verdict is a local that ends with this call. ruleValues_ goes along with it, the same
  // member that CheckThreshold() passes, so both kinds of check work on one set of rule values.
  const smd::framework::BoolVerdictView verdict(level, signalId, alarmId, valueText, description,
                                                active, seq);
  return controller->judgeVerdict(*this, verdict, ruleValues_);
}

bool SMDVDevice::CheckThreshold(const std::string& signalId, const std::string& signalName,
                                const float& value, int flag) {
  if (auto controller = controller_.lock()) {
    return controller->judgeThreshold(*this, signalId, signalName, value, flag, ruleValues_);
  }
  return false;
}

bool SMDVDevice::CheckAOReport(const std::string& signalId, float value) {
  if (auto controller = controller_.lock()) {
    return controller->reportAnalog(*this, signalId, value);
  }
  return false;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  if (auto controller = controller_.lock()) {
    return controller->submitBatch(*this, values);
  }
  return false;
}
