// The smallest useful serial device: one command per round (group 0x40,
// command 0x4F, the protocol version query), whose answer it hands to the
// host as a 2-byte record: the response's LENID and its first INFO byte.
#pragma once

#include <smdhost/framework/pmbus_protocol.h>

class EchoDevice : public PMBusProtocol {
 public:
  static constexpr int kRecordType = 9001;

  EchoDevice();

  int RefreshStatus() override;
  int process_payload() override;

 private:
  unsigned char record_[2] = {};
};
