/*
 * Plays the polling loop against a device, one reply per turn. runRound notes the length of the
 * controller's log, starts the round, then looks up the newest command in that log, builds the
 * answer to it and passes it through feed to the device's process. The sign of the result decides
 * whether the round ends or the next reply is due. The log is the only link back from the device,
 * so the calls of a round are those kept after the noted length.
 */
#include "smdhost/testing/round_driver.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "smdhost/framework/frame_codec.h"

namespace smd::testing {

Reply Reply::response(std::vector<std::uint8_t> info, std::uint8_t rtn) {
  Reply reply(std::move(info));
  reply.rtn = rtn;
  return reply;
}

Reply Reply::error(std::uint8_t rtn) { return response({}, rtn); }

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.kind = Kind::kRaw;
  reply.bytes = std::move(bytes);
  return reply;
}

Reply Reply::timeout() {
  Reply reply;
  reply.kind = Kind::kTimeout;
  return reply;
}

const char* RoundDriver::outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCompleted: return "completed";
    case Outcome::kFailed: return "failed";
    case Outcome::kWaiting: return "waiting";
    case Outcome::kNoCommand: return "no command";
  }
  return "?";
}

std::vector<RecordingController::Call> RoundDriver::Round::callsOf(
    RecordingController::Kind kind) const {
  std::vector<RecordingController::Call> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
               [kind](const RecordingController::Call& call) { return call.kind == kind; });
  return out;
}

// With a chunk size of 4, a wire of 10 bytes goes in as 4, 4 and 2. Any result but 1 stops the
// feeding, and the bytes left over are dropped. An empty wire returns 1 without a call to process.
int RoundDriver::feed(std::string wire) {
  const std::size_t step = chunkSize_ == 0 ? std::max<std::size_t>(wire.size(), 1) : chunkSize_;
  int result = 1;
  for (std::size_t at = 0; at < wire.size() && result == 1; at += step) {
    const std::size_t count = std::min(step, wire.size() - at);
    result = device_.process(reinterpret_cast<unsigned char*>(&wire[at]),
                             static_cast<unsigned int>(count));
  }
  return result;
}

RoundDriver::Round RoundDriver::runRound(const std::vector<Reply>& replies) {
  const std::size_t start = controller_.calls().size();
  Round round;
  device_.RefreshStatus();
  for (;;) {
    // Tested only after the previous result was judged, so a round that completes on its last
    // reply counts as completed, not waiting.
    if (round.repliesUsed == replies.size()) {
      round.outcome = Outcome::kWaiting;
      break;
    }
    // The command sent last in this round is the one answered.
    const std::vector<RecordingController::Call> calls = controller_.calls();
    const RecordingController::Call* command = nullptr;
    // Going back no further than start keeps a command of an earlier round from being answered:
    // with start 5 and 8 calls, indexes 7, 6 and 5 are looked at.
    for (std::size_t i = calls.size(); i > start; --i) {
      if (calls[i - 1].kind == RecordingController::Kind::kSendBytes) {
        command = &calls[i - 1];
        break;
      }
    }
    const Reply& reply = replies[round.repliesUsed];
    // Raw bytes need no command to answer, so they may come first. A reply refused here is not
    // counted in repliesUsed.
    if (command == nullptr && reply.kind != Reply::Kind::kRaw) {
      round.outcome = Outcome::kNoCommand;
      break;
    }
    ++round.repliesUsed;
    int result = 1;
    switch (reply.kind) {
      case Reply::Kind::kTimeout:
        result = device_.exchangeTimedOut();
        break;
      case Reply::Kind::kRaw:
        result = feed(reply.bytes);
        break;
      case Reply::Kind::kResponse: {
        const framework::frame::DecodeResult sent =
            framework::frame::decode(command->bytes.data(), command->bytes.size());
        framework::frame::Frame response;
        // A command the device garbled is answered as the device addressed it
        // as best as can be read; its own decoder judges the answer.
        response.ver = sent.frame.ver;
        response.adr = sent.ok() ? sent.frame.adr : device_.address();
        response.cid1 = sent.frame.cid1;
        // In a response cid2 carries the return code, where a command has its command code.
        response.cid2 = reply.rtn;
        response.info = reply.info;
        result = feed(framework::frame::encode(response));
        break;
      }
    }
    if (result == 0) {
      round.outcome = Outcome::kCompleted;
      break;
    }
    if (result < 0) {
      round.outcome = Outcome::kFailed;
      round.failure = device_.lastFailure();
      break;
    }
  }
  const std::vector<RecordingController::Call> all = controller_.calls();
  // A hook may clear the log during the round and leave it shorter than start; the clamp then
  // gives an empty range instead of one past the end.
  round.calls.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())),
                     all.end());
  for (const RecordingController::Call& call : round.calls) {
    if (call.kind == RecordingController::Kind::kSendBytes) {
      round.commands.push_back(RecordingController::commandOf(call.bytes));
    }
  }
  return round;
}

}  // namespace smd::testing
