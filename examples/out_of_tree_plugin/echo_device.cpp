// The smallest useful serial device: one command per round (group 0x40,
// command 0x4F, the protocol version query), whose answer it hands to the
// host as a 2-byte record: the response's LENID and its first INFO byte.
#include <cstdint>
#include <memory>
#include <vector>

#include <smdhost/framework/pmbus_protocol.h>
#include <smdhost/framework/provider.h>

namespace {

constexpr int kEchoRecordType = 9001;

class EchoDevice : public PMBusProtocol {
 public:
  EchoDevice() { deviceType_ = "echo_device"; }

  int RefreshStatus() override {
    PMBusProtocol::RefreshStatus();
    pollStep_ = 1;
    write_pmbus_cmd(0x40, 0x4F);
    return 1;
  }

  int process_payload() override {
    if (pollStep_ != 1) {
      return 1;
    }
    record_[0] = static_cast<std::uint8_t>(currentResponse_->length & 0xFF);
    record_[1] = currentResponse_->length / 2 > 0 ? currentResponse_->payload[0] : 0;
    dataReady_ = true;
    SendSP(kEchoRecordType, record_, sizeof record_, false);
    SaveDeviceHistory(record_, sizeof record_);
    return 0;
  }

 private:
  unsigned char record_[2] = {};
};

class EchoProvider : public SMDSPDeviceProvider {
 public:
  SMDVDevice* create() const override { return new EchoDevice(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
  return {std::make_shared<EchoProvider>()};
}
