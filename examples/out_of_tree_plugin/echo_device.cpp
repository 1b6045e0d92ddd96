/*
 * Polls in two halves: RefreshStatus sets pollStep_ to 1 and sends the query, process_payload
 * records the answer only at that step.
 */
#include "echo_device.h"

#include <cstdint>

EchoDevice::EchoDevice() { deviceType_ = "echo_device"; }

int EchoDevice::RefreshStatus() {
  PMBusProtocol::RefreshStatus();
  pollStep_ = 1;
  write_pmbus_cmd(0x40, 0x4F);
  return 1;
}

int EchoDevice::process_payload() {
  if (pollStep_ != 1) {
    return 1;
  }
  record_[0] = static_cast<std::uint8_t>(currentResponse_->length & 0xFF);
  // Length 2 means one payload byte; below 2 there is none, so 0 is stored.
  record_[1] = currentResponse_->length / 2 > 0 ? currentResponse_->payload[0] : 0;
  dataReady_ = true;
  SendSP(kRecordType, record_, sizeof record_, false);
  SaveDeviceHistory(record_, sizeof record_);
  return 0;
}
