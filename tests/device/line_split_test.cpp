// Rounds of line troubles fed to the device through the protocol base in
// every way a line can split them: one read, a byte at a time, and two reads
// cut at every position. Whatever the split, a round leaves the same
// history: the same calls on the controller, the same record, the same step
// and the same outcome.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smdhost/framework/frame_codec.h"
#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace {

using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;
namespace frame = smd::framework::frame;

// The answer's group and region size of steps 11 … 28, in poll order.
struct Answer {
  std::uint8_t group;
  std::size_t size;
};
const std::vector<Answer> kAnswers = {
    {0x40, 47}, {0x41, 58}, {0x42, 52}, {0x43, 19}, {0xE1, 46}, {0x40, 5},
    {0x41, 22}, {0x42, 6},  {0x40, 16}, {0x41, 14}, {0x42, 11}, {0xE2, 11},
    {0x43, 5},  {0xE1, 6},  {0x40, 41}, {0x41, 20}, {0x42, 93}, {0xE1, 128},
};

std::string answerFrame(std::size_t index, std::uint8_t rtn = 0x00) {
  frame::Frame f;
  f.ver = 0x22;
  f.adr = 0x01;
  f.cid1 = kAnswers[index].group;
  f.cid2 = rtn;
  f.info.assign(kAnswers[index].size, static_cast<std::uint8_t>(0x10 + index));
  return frame::encode(f);
}

// What comes over the line in one round: the answers, each with what a
// trouble puts before it or in its place.
using Trouble = std::function<std::string(std::size_t index, const std::string& answer)>;

std::string roundWire(const Trouble& trouble) {
  std::string wire;
  for (std::size_t i = 0; i < kAnswers.size(); ++i) wire += trouble(i, answerFrame(i));
  return wire;
}

// The frame in lower-case hex, its CHKSUM summed over the lower-case text,
// as a controller answering in lower case sends it.
std::string lowerCase(const std::string& wire) {
  std::string body = wire.substr(0, wire.size() - 5);
  for (char& c : body) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  char sum[5];
  std::snprintf(sum, sizeof sum, "%04x", frame::checksum(body.data() + 1, body.data() + body.size()));
  return body + sum + "\r";
}

struct Case {
  const char* name;
  Trouble trouble;
  int result;      // of the last process call: 0 completed, -1 abandoned
  int failedStep;  // the step an abandoned round failed at
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"clean", [](std::size_t, const std::string& a) { return a; }, 0, 0},
      {"noise between answers",
       [](std::size_t i, const std::string& a) { return (i % 3 == 0 ? "\n\xFFzz" : "") + a; }, 0,
       0},
      {"an answer cut short, then the answer again",
       [](std::size_t i, const std::string& a) { return i == 4 ? a.substr(0, 20) + a : a; }, 0, 0},
      {"a lone '~' before every answer", [](std::size_t, const std::string& a) { return "~" + a; },
       0, 0},
      {"the last answer cut short, then sent whole",
       [](std::size_t i, const std::string& a) { return i == 17 ? a.substr(0, a.size() - 2) + a : a; },
       0, 0},
      {"answers in lower case", [](std::size_t, const std::string& a) { return lowerCase(a); }, 0,
       0},
      {"bytes after the round's end",
       [](std::size_t i, const std::string& a) { return i == 17 ? a + answerFrame(0) + "~22" : a; },
       0, 0},
      {"a bad checksum at step 14",
       [](std::size_t i, const std::string& a) {
         if (i != 3) return a;
         std::string bad = a;
         bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
         return bad;
       },
       -1, 14},
      {"a stray answer of another group at step 13, the answer behind it",
       [](std::size_t i, const std::string& a) { return i == 2 ? answerFrame(3) + a : a; }, -1,
       13},
      {"a non-zero RTN at step 20",
       [](std::size_t i, const std::string& a) { return i == 9 ? answerFrame(9, 0x02) + a : a; },
       -1, 20},
      {"a run-on line at step 16, answers behind it",
       [](std::size_t i, const std::string& a) {
         return i == 5 ? "~" + std::string(frame::kMaxFrameBytes, '0') + a : a;
       },
       -1, 16},
      {"an answer cut short by a cut answer, then the answer",
       [](std::size_t i, const std::string& a) {
         return i == 11 ? a.substr(0, 9) + a.substr(0, 15) + a : a;
       },
       0, 0},
  };
  return table;
}

// The history of one round: every call the controller received with its
// bytes, the record, the step and the outcome, as one comparable text.
std::string history(const RecordingController& host, const DeviceProbe& device, int result) {
  std::ostringstream out;
  for (const RecordingController::Call& call : host.calls()) {
    out << RecordingController::kindName(call.kind) << " " << call.bytes.size() << " ";
    for (std::uint8_t b : call.bytes) out << static_cast<int>(b) << ",";
    if (call.kind == Kind::kExchangeFailed) {
      out << " step " << call.failure.step << " " << call.failure.reason;
    }
    out << "\n";
  }
  const auto* record = reinterpret_cast<const std::uint8_t*>(&device.data_);
  out << "record ";
  for (std::size_t i = 0; i < sizeof device.data_; ++i) out << static_cast<int>(record[i]) << ",";
  out << "\nstep " << device.pollStep_.load() << "\nresult " << result << "\n";
  return out.str();
}

// Runs one round over `wire` read in the pieces `cuts` give (the offsets
// where a new read begins), as a polling loop does: a read at a time until
// the round completes or fails.
std::string runRound(const std::string& wire, const std::vector<std::size_t>& cuts) {
  auto host = std::make_shared<RecordingController>();
  auto device = DeviceProbe::make(host);
  device->RefreshStatus();
  std::vector<unsigned char> bytes(wire.begin(), wire.end());
  int result = 1;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size() && result == 1; ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    if (end > at) {
      result = device->process(bytes.data() + at, static_cast<unsigned int>(end - at));
    }
    at = end;
  }
  return history(*host, *device, result);
}

class LineSplit : public testing::TestWithParam<std::size_t> {
 protected:
  q816test::WallClock clock_{1700000000};
  q816test::QuietStdout quiet_;
};

TEST_P(LineSplit, EverySplitLeavesTheSameHistory) {
  const Case& c = cases()[GetParam()];
  const std::string wire = roundWire(c.trouble);
  const std::string whole = runRound(wire, {});

  // The round's own outcome, stated here.
  std::ostringstream last;
  last << "result " << c.result << "\n";
  ASSERT_NE(std::string::npos, whole.find(last.str())) << c.name << "\n" << whole.substr(whole.rfind("step "));
  if (c.result == 0) {
    EXPECT_NE(std::string::npos, whole.find("SaveDeviceHistory")) << c.name;
    EXPECT_EQ(std::string::npos, whole.find("process_error")) << c.name;
  } else {
    EXPECT_NE(std::string::npos, whole.find(" step " + std::to_string(c.failedStep) + " "))
        << c.name << ": not abandoned at step " << c.failedStep;
    EXPECT_EQ(std::string::npos, whole.find("SaveDeviceHistory")) << c.name;
  }

  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(whole, runRound(wire, everyByte)) << c.name << ": a byte at a time";
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    ASSERT_EQ(whole, runRound(wire, {cut})) << c.name << ": two reads cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Troubles, LineSplit, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           std::string name = cases()[info.param].name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
