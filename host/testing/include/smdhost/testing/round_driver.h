// Drives a device on the ASCII-hex protocol through poll rounds the way a
// host's polling loop does, with the controller's answers given by the test
// instead of a line:
//
//   auto controller = std::make_shared<smd::testing::RecordingController>();
//   MyDevice device;
//   device.Init(controller, 1001, config);
//   device.InitSetting(config);
//   smd::testing::RoundDriver driver(device, *controller);
//   const auto round = driver.runRound({{0x21}, {0x01, 0x02, 0x03}});
//   EXPECT_TRUE(round.completed());
//   EXPECT_EQ(round.commands[0].group, 0x40);
//
// runRound starts a round (RefreshStatus) and answers each command the
// device sends with the next reply, in order, until the device completes
// the round (process returns 0), an exchange fails (process returns -1, or
// the reply is a timeout), or the replies run out while the device still
// waits. A reply is the INFO of a well-formed response to the command sent
// last (same VER, ADR and group, RTN 0 unless given), or bytes as they come
// off the line (noise, a broken frame), or a timeout.
//
// The device must have been handed `controller` (Init) before: what it
// sends and every host service it calls reach the test through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "smdhost/framework/pmbus_protocol.h"
#include "smdhost/testing/recording_controller.h"

namespace smd::testing {

// One answer of the controller in a round.
struct Reply {
  enum class Kind { kResponse, kRaw, kTimeout };

  Reply() = default;
  // A response whose INFO is these bytes, RTN 0: runRound({{0x01, 0x02}, {0x03}}).
  Reply(std::initializer_list<std::uint8_t> bytes) : info(bytes) {}
  explicit Reply(std::vector<std::uint8_t> bytes) : info(std::move(bytes)) {}

  static Reply response(std::vector<std::uint8_t> info, std::uint8_t rtn = 0x00);
  // A response with a non-zero return code and no INFO ("rtn 0x02 ...").
  static Reply error(std::uint8_t rtn);
  // Bytes fed to the device as they are, e.g. a frame with a bad checksum.
  static Reply raw(std::string bytes);
  // No answer in time: the host's timeout (PMBusProtocol::exchangeTimedOut).
  static Reply timeout();

  Kind kind = Kind::kResponse;
  std::vector<std::uint8_t> info;
  std::uint8_t rtn = 0x00;
  std::string bytes;  // kRaw
};

class RoundDriver {
 public:
  enum class Outcome {
    kCompleted,  // process returned 0: the device finished its round
    kFailed,     // an exchange failed: a bad or refused response, a timeout
    kWaiting,    // the replies ran out; the device still awaits an answer
    kNoCommand,  // a response was due but the device has sent no command
  };
  static const char* outcomeName(Outcome outcome);

  struct Round {
    Outcome outcome = Outcome::kWaiting;
    // The commands the device sent in this round, decoded, in order.
    std::vector<RecordingController::Command> commands;
    // Every host call of the device in this round (commands included).
    std::vector<RecordingController::Call> calls;
    std::size_t repliesUsed = 0;
    std::string failure;  // the device's lastFailure() when kFailed

    bool completed() const { return outcome == Outcome::kCompleted; }
    // The calls of one kind, for instance the records handed over.
    std::vector<RecordingController::Call> callsOf(RecordingController::Kind kind) const;
  };

  RoundDriver(PMBusProtocol& device, RecordingController& controller)
      : device_(device), controller_(controller) {}

  // Feeds each reply in pieces of at most `bytes` bytes (0: whole), as a
  // line delivers them across reads.
  void setChunkSize(std::size_t bytes) { chunkSize_ = bytes; }

  Round runRound(const std::vector<Reply>& replies);

 private:
  int feed(std::string wire);

  PMBusProtocol& device_;
  RecordingController& controller_;
  std::size_t chunkSize_ = 0;
};

}  // namespace smd::testing
