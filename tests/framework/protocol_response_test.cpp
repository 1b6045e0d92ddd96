// What process_payload sees of a response handed over by the protocol base,
// and the command frames it sends.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smdhost/framework/frame_codec.h"
#include "smdhost/framework/pmbus_protocol.h"
#include "smdhost/testing/recording_controller.h"

namespace {

// Keeps a copy of the whole response buffer at every hand-over.
class BufferProbe : public PMBusProtocol {
 public:
  int process_payload() override {
    seen.assign(currentResponse_->payload, currentResponse_->payload + PMBusResponse::kCapacity);
    return 1;
  }
  std::vector<unsigned char> seen;
};

// Past the bytes of a response the buffer reads zero, whatever longer
// responses came before it: a device copying LENID/2 bytes of a response
// with fewer INFO bytes must never see an earlier response's bytes.
TEST(ProtocolResponse, BytesPastTheResponseReadZeroAfterLongerOnes) {
  BufferProbe device;
  const std::size_t sizes[] = {PMBusResponse::kCapacity, 300, 0, 5, 2047, 1, 128, 0};
  unsigned char fill = 0x10;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> payload(size, ++fill);
    device.deliverResponse(static_cast<std::uint16_t>(4000), payload.data(), payload.size());
    ASSERT_EQ(device.seen.size(), PMBusResponse::kCapacity);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < device.seen.size(); ++i) {
      wrong += device.seen[i] != (i < size ? fill : 0) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
  }
  // More than the buffer holds: the rest is dropped.
  const std::vector<unsigned char> tooLong(PMBusResponse::kCapacity + 10, 0x77);
  device.deliverResponse(4095, tooLong.data(), tooLong.size());
  EXPECT_EQ(device.seen, std::vector<unsigned char>(PMBusResponse::kCapacity, 0x77));
}

// The command frame goes to the port as the frame codec encodes it, for no
// INFO, a few bytes and more than a command usually carries.
TEST(ProtocolCommand, SendsTheEncodedFrame) {
  namespace frame = smd::framework::frame;
  auto host = std::make_shared<smd::testing::RecordingController>();
  BufferProbe device;
  device.Init(host, 7, Json::Value(Json::objectValue));
  for (const std::size_t count : {0u, 1u, 4u, 32u, 33u, 200u}) {
    SCOPED_TRACE(count);
    std::vector<unsigned char> info(count);
    for (std::size_t i = 0; i < count; ++i) info[i] = static_cast<unsigned char>(i * 37 + 5);
    host->clear();
    const int sent = device.write_pmbus_cmd(0xE1, 0x44, count ? info.data() : nullptr,
                                            static_cast<unsigned>(count));
    frame::Frame expected;
    expected.ver = device.protocolVersion();
    expected.adr = device.address();
    expected.cid1 = 0xE1;
    expected.cid2 = 0x44;
    expected.info = info;
    const std::string wire = frame::encode(expected);
    EXPECT_EQ(sent, static_cast<int>(wire.size()));
    const auto calls = host->callsOf(smd::testing::RecordingController::Kind::kSendBytes);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::string(calls[0].bytes.begin(), calls[0].bytes.end()), wire);
  }
}

TEST(FrameEncodeInto, WritesNothingWhenTheFrameDoesNotFit) {
  namespace frame = smd::framework::frame;
  const unsigned char info[] = {0x01, 0xFF};
  char out[frame::kOverhead + 4 + 1];
  std::fill(std::begin(out), std::end(out), '#');
  EXPECT_EQ(frame::encodeInto(out, frame::kOverhead + 3, 0x22, 1, 0x40, 0x44, info, 2), 0u);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
  EXPECT_EQ(frame::encodeInto(out, frame::kOverhead + 4, 0x22, 1, 0x40, 0x44, info, 2),
            frame::kOverhead + 4);
  EXPECT_EQ(std::string(out, frame::kOverhead + 4),
            frame::encode(frame::Frame{0x22, 1, 0x40, 0x44, {1, 0xFF}}));
  EXPECT_EQ(out[frame::kOverhead + 4], '#');
}

}  // namespace

namespace {

// How much of a frame under way is still to come, byte by byte through a
// frame with four INFO bytes (26 characters), and for broken headers.
TEST(StreamDecoderAwaited, CountsWhatTheHeaderDeclares) {
  namespace frame = smd::framework::frame;
  const std::string wire = frame::encode(frame::Frame{0x22, 1, 0x40, 0x00, {1, 2, 3, 4}});
  ASSERT_EQ(wire.size(), 26u);
  frame::StreamDecoder decoder;
  EXPECT_EQ(decoder.awaitedBytes(), 0u) << "no frame under way";
  const auto ignore = [](const frame::DecodeResult&, const std::string&) {};
  const std::uint8_t noise[] = {'x', 0x0D};
  decoder.feed(noise, sizeof noise, ignore);
  EXPECT_EQ(decoder.awaitedBytes(), 0u) << "noise starts no frame";
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    decoder.feed(reinterpret_cast<const std::uint8_t*>(&wire[i]), 1, ignore);
    const std::size_t have = i + 1;
    SCOPED_TRACE(have);
    EXPECT_EQ(decoder.awaitedBytes(), have < 13 ? 18 - have : 26 - have);
  }
  decoder.feed(reinterpret_cast<const std::uint8_t*>(&wire.back()), 1, ignore);
  EXPECT_EQ(decoder.awaitedBytes(), 0u) << "the frame is complete";

  struct Case {
    const char* header;
    std::size_t awaited;
  };
  const Case cases[] = {
      {"~22014000E00C", 18 + 12 - 13},    // lower LCHKSUM nibble ignored: LENID 0x00C
      {"~220140000000", 5},               // no INFO
      {"~22014000FFFF", 18 + 0xFFF - 13}, // the largest LENID
      {"~2201400000G0", 0},               // LENGTH is no hex: nothing to wait for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    frame::StreamDecoder fresh;
    fresh.feed(reinterpret_cast<const std::uint8_t*>(c.header), 13, ignore);
    EXPECT_EQ(fresh.awaitedBytes(), c.awaited);
  }
}

}  // namespace
