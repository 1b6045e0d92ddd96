// The host's protocol base for controllers that speak the ASCII-hex frame
// (host/frame_codec.h). It sends commands, decodes responses as bytes arrive
// and hands each accepted response to the device's process_payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "smdhost/framework/frame_codec.h"
#include "smdhost/framework/sp_device.h"
#include "smdhost/framework/export.h"

// A decoded response as process_payload sees it.
struct PMBusResponse {
  static constexpr std::size_t kCapacity = smd::framework::frame::kMaxLenid / 2 + 1;
  // LENID of the frame: two units per payload byte.
  std::uint16_t length = 0;
  unsigned char payload[kCapacity] = {};
};

class SMD_FRAMEWORK_API PMBusProtocol : public SMDSPDevice {
 public:
  PMBusProtocol();

  // Reads the protocol's own settings from the device configuration:
  // "address" (0 … 255, default 1) and "tolerateLengthChecksum" (bool).
  // Result 1; 0 when "address" is present but out of range (the address is
  // then left unchanged).
  int InitSetting(const Json::Value& config) override;

  int RefreshStatus() override;
  int process(unsigned char* bytes, unsigned int count) override;
  virtual int process_payload() = 0;
  // An exchange failed: a bad frame, a non-zero RTN or a timeout. The base
  // tells the controller and leaves pollStep_ as it is. Result -1.
  virtual int process_error();

  // Sends one command frame: VER, ADR, CID1 = group, CID2 = command, INFO.
  // Result: bytes sent, or -1.
  int write_pmbus_cmd(unsigned char group, unsigned char command);
  int write_pmbus_cmd(unsigned char group, unsigned char command, const unsigned char* info,
                      unsigned int count);

  // Hands a decoded response to process_payload, as process does for a good
  // frame. Payload bytes beyond the capacity are dropped.
  int deliverResponse(std::uint16_t length, const unsigned char* payload, std::size_t count);
  // The host's polling loop calls this when no response came in time.
  int exchangeTimedOut();

  int pollStep() const { return pollStep_.load(); }
  unsigned char protocolVersion() const { return protocolVersion_; }
  unsigned char address() const { return address_; }
  const std::string& lastFailure() const { return lastFailure_; }
  // Well-formed responses whose CID1 is not the group of the command sent
  // last (late answers to an earlier command); they are dropped unseen.
  std::uint64_t strayResponses() const { return strayResponses_; }
  // Unfinished frames the line cut short with a new '~'; dropped as noise.
  std::uint64_t cutFrames() const { return decoder_.cutFrames(); }
  // Bytes still to come of the response being received (see
  // frame::StreamDecoder::awaitedBytes); 0 when none is under way.
  std::size_t awaitedBytes() const { return decoder_.awaitedBytes(); }

 protected:
  // The exchange that owns the line hands it to the next poll step:
  // pollStep_ becomes `next` only if it still holds `awaited`. False when a
  // request thread took the exchange in between (a control code): the
  // control code wins, and the caller sends nothing for the poll sequence.
  bool handOverStep(std::int32_t awaited, std::int32_t next) {
    return pollStep_.compare_exchange_strong(awaited, next);
  }
  // A control request takes the exchange, from any thread: whatever the
  // poll sequence awaited is abandoned.
  void takeExchange(std::int32_t code) { pollStep_.store(code); }

  // The step whose response is awaited. The polling thread moves it along
  // the poll sequence while request threads may take it for a control
  // exchange, hence atomic.
  std::atomic<std::int32_t> pollStep_{0};
  // VER of every frame sent.
  unsigned char protocolVersion_ = 0x20;
  unsigned char address_ = 1;
  PMBusResponse* currentResponse_;

 private:
  SMD_FRAMEWORK_LOCAL int failExchange(const std::string& reason);

  PMBusResponse response_;
  std::size_t dirtyEnd_ = 0;  // payload bytes from here on are zero
  smd::framework::frame::StreamDecoder decoder_;
  std::string lastFailure_;
  int awaitedGroup_ = -1;  // CID1 of the command sent last
  std::uint64_t strayResponses_ = 0;
};
