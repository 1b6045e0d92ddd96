/*
 * Sets line defaults at construction, then stamps the record's id before generic setup.
 */
#include "device/q816_305c2.h"

Q816_305C2::Q816_305C2() {
  deviceType_ = "q816_305c2";
  lineSpeed_ = 9600;
  exclusivePort_ = 1;
  protocolVersion_ = 0x22;
}

Q816_305C2::~Q816_305C2() = default;

int Q816_305C2::InitSetting(const Json::Value& config) {
  // Poll steps write from byte 4 on, so none fills this.
  data_.dataId = DataId();
  return Generic::InitSetting(config);
}
