#include "smdhost/framework/pmbus_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

PMBusProtocol::PMBusProtocol() : currentResponse_(&response_) {}

int PMBusProtocol::InitSetting(const Json::Value& config) {
  if (!config.isObject()) {
    return 1;
  }
  int result = 1;
  const Json::Value& address = config["address"];
  if (address.isIntegral()) {
    const auto value = address.asLargestInt();
    if (value >= 0 && value <= 0xFF) {
      address_ = static_cast<unsigned char>(value);
    } else {
      result = 0;
    }
  } else if (!address.isNull()) {
    result = 0;
  }
  const Json::Value& tolerate = config["tolerateLengthChecksum"];
  smd::framework::frame::DecodeOptions options;
  options.tolerateLengthChecksum = tolerate.isBool() && tolerate.asBool();
  decoder_.setOptions(options);
  return result;
}

int PMBusProtocol::RefreshStatus() {
  decoder_.reset();
  return SMDSPDevice::RefreshStatus();
}

int PMBusProtocol::process(unsigned char* bytes, unsigned int count) {
  int result = 1;
  // A '~' that cuts an unfinished frame short is the decoder's business: the
  // cut bytes are noise and the frame that follows is taken, so a round does
  // not depend on how its bytes were split into reads.
  decoder_.feed(bytes, count, [&](const smd::framework::frame::DecodeResult& decoded,
                                  const std::string&) {
    // Once the round completed or an exchange failed in this read, frames
    // behind it in the same read belong to no awaited step.
    if (result != 1) {
      return;
    }
    if (!decoded.ok()) {
      result = failExchange(smd::framework::frame::errorName(decoded.error));
      return;
    }
    const smd::framework::frame::Frame& frame = decoded.frame;
    if (frame.adr != address_) {
      char reason[32];
      std::snprintf(reason, sizeof reason, "adr 0x%02X", frame.adr);
      result = failExchange(reason);
      return;
    }
    // A controller answers with the group of the command; another group is
    // the late answer to an earlier command, and taking it would put its
    // bytes into the awaited step's place. It also means the line is out of
    // step: a late answer of the awaited group may already have been taken
    // for the real one (steps 11, 16, 19 and 25 share group 0x40), so the
    // round cannot be trusted and is abandoned.
    if (awaitedGroup_ >= 0 && frame.cid1 != awaitedGroup_) {
      ++strayResponses_;
      char reason[64];
      std::snprintf(reason, sizeof reason, "stray answer of group 0x%02X", frame.cid1);
      result = failExchange(reason);
      return;
    }
    if (frame.cid2 != 0x00) {
      char reason[64];
      std::snprintf(reason, sizeof reason, "rtn 0x%02X %s", frame.cid2,
                    smd::framework::frame::rtnName(frame.cid2));
      result = failExchange(reason);
      return;
    }
    result = deliverResponse(decoded.lenid, frame.info.data(), frame.info.size());
  });
  return result;
}

int PMBusProtocol::deliverResponse(std::uint16_t length, const unsigned char* payload,
                                   std::size_t count) {
  response_.length = length;
  const std::size_t kept = std::min(count, PMBusResponse::kCapacity);
  if (kept > 0) {
    std::memcpy(response_.payload, payload, kept);
  }
  // Bytes past the response read as zero. Only those an earlier, longer
  // response left behind need clearing, not the whole buffer each time.
  if (dirtyEnd_ > kept) {
    std::memset(response_.payload + kept, 0, dirtyEnd_ - kept);
  }
  dirtyEnd_ = kept;
  currentResponse_ = &response_;
  const int result = process_payload();
  if (result == 0) {
    processing_ = false;
  }
  return result;
}

int PMBusProtocol::exchangeTimedOut() {
  decoder_.reset();
  stalled_ = true;
  return failExchange("timeout");
}

int PMBusProtocol::failExchange(const std::string& reason) {
  lastFailure_ = reason;
  processing_ = false;
  return process_error();
}

int PMBusProtocol::process_error() {
  if (auto controller = controller_.lock()) {
    smd::framework::ExchangeFailure failure;
    failure.step = pollStep_.load();
    failure.reason = lastFailure_;
    controller->exchangeFailed(*this, failure);
  }
  return -1;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char group, unsigned char command) {
  return write_pmbus_cmd(group, command, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char group, unsigned char command,
                                   const unsigned char* info, unsigned int count) {
  namespace frame = smd::framework::frame;
  if (info == nullptr) {
    count = 0;
  }
  // A command carries a few INFO bytes at most: it is written on the stack.
  char onStack[frame::kOverhead + 2 * 32];
  const std::size_t size = frame::encodeInto(onStack, sizeof onStack, protocolVersion_, address_,
                                             group, command, info, count);
  if (size != 0) {
    awaitedGroup_ = group;
    processing_ = true;
    return SendData(reinterpret_cast<const unsigned char*>(onStack),
                    static_cast<unsigned int>(size));
  }
  std::string onHeap(frame::kOverhead + 2 * std::size_t{count}, '\0');
  const std::size_t longSize = frame::encodeInto(&onHeap[0], onHeap.size(), protocolVersion_,
                                                 address_, group, command, info, count);
  awaitedGroup_ = group;
  processing_ = true;
  return SendData(reinterpret_cast<const unsigned char*>(onHeap.data()),
                  static_cast<unsigned int>(longSize));
}
