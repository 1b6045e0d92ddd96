// The control codes 0x136 and 0x140, the codes passed on, and the log line
// every request writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/requests/request_fixture.h"
#include "tests/support/log_capture.h"

namespace q816test {
namespace {

using Kind = smd::testing::RecordingController::Kind;
using testing::ElementsAre;

constexpr int kControl = 0x136;
// Differs from 0x136 in two ways tried below: in mode 1 the input is not checked, and in mode 5 a
// "signal_id" that is an array or object is refused.
constexpr int kControlLenient = 0x140;
const std::string kRequest = "{\"signal_id\":\"0B1011001\"}";

// Starts each test from values that differ from what a control code leaves behind, so a missing
// write shows: pollStep_ has to become the code itself and controlResult_ has to become -1,
// whether the request is refused or passed on.
class ControlCodeTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    host_->controlResult = 7;
    device_->pollStep_ = 15;  // a round under way
    device_->controlResult_ = 3;
  }

  // What the request left behind when the device refused it on its own.
  void expectRefusedBeforeTheHost(const Reply& reply, int code, const std::string& what) {
    EXPECT_EQ(-1, reply.result) << what;
    // The port is opened even for a request that is then refused; what must be missing is the
    // Control call after it.
    EXPECT_THAT(host_->kinds(), ElementsAre(Kind::kOpenPort)) << what;
    EXPECT_EQ(code, device_->pollStep_) << what;
    EXPECT_EQ(-1, device_->controlResult_) << what;
    EXPECT_EQ(kRetLenUntouched, reply.retLen) << what;
    EXPECT_TRUE(reply.untouched()) << what;
  }

  // The request reached the host with the caller's own arguments, after the port.
  void expectPassedOn(const Reply& reply, int code, const std::string& input, int outLen,
                      const std::string& what) {
    EXPECT_EQ(7, reply.result) << what;
    // ASSERT rather than EXPECT because front() below needs at least one Control call; it leaves
    // this helper only, and the calling test carries on.
    ASSERT_THAT(host_->kinds(), ElementsAre(Kind::kOpenPort, Kind::kControl)) << what;
    const auto control = host_->callsOf(Kind::kControl).front();
    EXPECT_EQ(code, control.code) << what;
    EXPECT_EQ(std::vector<std::uint8_t>(input.begin(), input.end()), control.input) << what;
    EXPECT_EQ(outLen, control.outLen) << what;
    EXPECT_EQ(code, device_->pollStep_) << what;
    EXPECT_EQ(-1, device_->controlResult_) << what;
  }

  // Needed between requests in one test: the last one left its code in pollStep_ and -1 in
  // controlResult_, which could satisfy the next check by themselves. b_mode_ keeps what the test
  // set, and the host must still answer 7 after clear().
  void reset() {
    host_->clear();
    device_->pollStep_ = 15;
    device_->controlResult_ = 3;
  }
};

// Runs without the fixture, so its quiet_ is not in place while LogCapture collects the line. The
// code is converted by value, 0x136 = 256 + 48 + 6 = 310, and input that does not parse or a
// negative code still gets its line.
TEST(RequestLog, EveryRequestWritesOneLineWithItsCodeInDecimal) {
  auto host = std::make_shared<smd::testing::RecordingController>();
  auto device = DeviceProbe::make(host);
  const struct {
    int code;
    std::string input;
    const char* line;
  } cases[] = {
      {0x136, "{}", "Q816_305C2::DeviceIoControl 310"},
      {0x136, "{", "Q816_305C2::DeviceIoControl 310"},
      {0x140, "", "Q816_305C2::DeviceIoControl 320"},
      {0x321, "", "Q816_305C2::DeviceIoControl 801"},
      {0x323, "", "Q816_305C2::DeviceIoControl 803"},
      {0x999, "", "Q816_305C2::DeviceIoControl 2457"},
      {-2, "", "Q816_305C2::DeviceIoControl -2"},
  };
  for (const auto& c : cases) {
    unsigned char out[64];
    int retLen = 0;
    LogCapture log;
    device->DeviceIoControl(c.code, c.input.data(), static_cast<int>(c.input.size()), out,
                            sizeof out, retLen);
    EXPECT_EQ(std::string(c.line) + "\n", log.text()) << "code " << c.code;
  }
}

// Standard output into a string for the life of the object.
class CoutToString {
 public:
  CoutToString() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  // Has to run before text_ goes away, or std::cout would keep writing into a destroyed buffer.
  ~CoutToString() { std::cout.rdbuf(previous_); }
  std::string text() const { return text_.str(); }

 private:
  // Declared ahead of previous_: members are built in this order, and the initialiser of previous_
  // already uses this buffer.
  std::stringstream text_;
  std::streambuf* previous_;
};

TEST_F(ControlCodeTest, LogLineComesBeforeThePortAndTheHost) {
  std::vector<std::string> logAtCall;
  CoutToString log;
  host_->onCall = [&](const smd::testing::RecordingController::Call&, std::vector<rule_value>*) {
    logAtCall.push_back(log.text());
  };
  // Makes two host calls, OpenPort and Control, and both see the one line already written. The
  // 0x999 request makes a single call, which sees both lines, hence three entries.
  call(kControl, kRequest, 16);
  call(0x999, "", 16);
  EXPECT_THAT(logAtCall,
              ElementsAre("Q816_305C2::DeviceIoControl 310\n", "Q816_305C2::DeviceIoControl 310\n",
                          "Q816_305C2::DeviceIoControl 310\n"
                          "Q816_305C2::DeviceIoControl 2457\n"));
}

TEST_F(ControlCodeTest, ValidRequestReopensThePortAndGoesToTheHost) {
  const Reply reply = call(kControl, kRequest, 32);
  expectPassedOn(reply, kControl, kRequest, 32, "0x136");
}

TEST_F(ControlCodeTest, InputThatDoesNotParseIsRefusedBeforeTheHost) {
  // Past its nesting limit the JSON reader throws rather than fail.
  const std::string deep(2000, '[');
  // Pointer and length are kept apart, as a std::string could not pair null with 4 or two
  // characters with -1. deep has to outlive the table, which holds only its pointer.
  const struct {
    const char* what;
    const char* in;
    int inLen;
  } cases[] = {
      {"nesting 2000 deep", deep.c_str(), static_cast<int>(deep.size())},
      {"an opening brace alone", "{", 1},
      {"no bytes at all", "", 0},
      {"plain text", "signal_id=0B1011001", 19},
      {"a request cut short", "{\"signal_id\":\"0B10", 18},
      {"no buffer behind a length", nullptr, 4},
      {"a negative length", "{}", -1},
  };
  for (const auto& c : cases) {
    reset();
    expectRefusedBeforeTheHost(call(kControl, c.in, c.inLen, 16), kControl, c.what);
  }
}

TEST_F(ControlCodeTest, LenientCodeSkipsTheInputCheckInModeOneOnly) {
  device_->b_mode_ = 1;
  expectPassedOn(call(kControlLenient, "{", 16), kControlLenient, "{", 16, "mode 1, not JSON");
  reset();
  // Null with a length of 4 arrives at the host as empty input, not as four bytes.
  expectPassedOn(call(kControlLenient, nullptr, 4, 16), kControlLenient, "", 16,
                 "mode 1, no buffer");

  device_->b_mode_ = 5;
  reset();
  expectRefusedBeforeTheHost(call(kControlLenient, "{", 16), kControlLenient, "mode 5, not JSON");
  reset();
  expectRefusedBeforeTheHost(call(kControlLenient, std::string(2000, '['), 16), kControlLenient,
                             "mode 5, nesting 2000 deep");
  reset();
  expectRefusedBeforeTheHost(call(kControlLenient, "{}", -2, 16), kControlLenient,
                             "mode 5, negative length");
  reset();
  expectPassedOn(call(kControlLenient, kRequest, 16), kControlLenient, kRequest, 16,
                 "mode 5, valid");
}

// JSON that parses but carries no "signal_id" to look up is refused like
// input that does not parse; null has nothing to look up in and goes on.
TEST_F(ControlCodeTest, ParsedValueThatIsNoObjectIsRefused) {
  // In mode 1 the lenient code would skip the check and pass these inputs on.
  device_->b_mode_ = 5;
  const std::vector<std::string> refused = {"42", "\"0B1011001\"", "[\"0B1011001\"]", "true"};
  for (const int code : {kControl, kControlLenient}) {
    for (const std::string& input : refused) {
      reset();
      expectRefusedBeforeTheHost(call(code, input, 16), code, std::to_string(code) + " " + input);
    }
    reset();
    expectPassedOn(call(code, "null", 16), code, "null", 16, std::to_string(code) + " null");
    const std::string numberId = "{\"signal_id\":1011001}";
    reset();
    expectPassedOn(call(code, numberId, 16), code, numberId, 16,
                   std::to_string(code) + " number id");
  }
}

// 0x140 takes "signal_id" as a text: an array or object there is refused.
TEST_F(ControlCodeTest, LenientCodeRefusesASignalIdThatIsNoScalar) {
  device_->b_mode_ = 5;
  for (const std::string input : {"{\"signal_id\":[1]}", "{\"signal_id\":{\"a\":1}}"}) {
    reset();
    expectRefusedBeforeTheHost(call(kControlLenient, input, 16), kControlLenient, input);
    reset();
    // The same input passes under 0x136, so the refusal comes from how 0x140 reads the member and
    // not from parsing.
    expectPassedOn(call(kControl, input, 16), kControl, input, 16, "0x136 " + input);
  }
}

TEST_F(ControlCodeTest, OtherCodesCarryTheResultWordInFrontOfTheHost) {
  const std::vector<unsigned char> minusOne = {0xFF, 0xFF, 0xFF, 0xFF};
  device_->controlResult_ = -1;
  std::vector<unsigned char> seenOut;
  int seenRetLen = 0;
  Reply reply;
  reply.out.assign(16, kUntouched);
  // Copies the buffer and retLen at the moment of the host call; looked at after the return, they
  // could not show that the word was there first. call() does not fit here, as its Reply is out of
  // reach until it returns.
  host_->onCall = [&](const smd::testing::RecordingController::Call& made, std::vector<rule_value>*) {
    if (made.kind == Kind::kControl) {
      seenOut = reply.out;
      seenRetLen = reply.retLen;
    }
  };
  reply.result = device_->DeviceIoControl(0x999, "x", 1, reply.out.data(), 16, reply.retLen);

  EXPECT_EQ(7, reply.result);
  EXPECT_EQ(4, seenRetLen);
  ASSERT_EQ(16u, seenOut.size());
  EXPECT_EQ(minusOne, std::vector<unsigned char>(seenOut.begin(), seenOut.begin() + 4));
  EXPECT_EQ(std::vector<unsigned char>(12, kUntouched),
            std::vector<unsigned char>(seenOut.begin() + 4, seenOut.end()));
  const auto controls = host_->callsOf(Kind::kControl);
  ASSERT_EQ(1u, controls.size());
  EXPECT_EQ(0x999, controls[0].code);
  EXPECT_EQ(16, controls[0].outLen);
  EXPECT_EQ(std::vector<std::uint8_t>{'x'}, controls[0].input);
  EXPECT_EQ(15, device_->pollStep_) << "only the control codes abandon the round";
  EXPECT_TRUE(host_->callsOf(Kind::kOpenPort).empty());
}

// The result word needs four bytes. With less room, no buffer or a negative length it is left out
// and retLen becomes 0, yet the request still goes to the host once and its 7 comes back.
TEST_F(ControlCodeTest, OtherCodesWithNoRoomForTheResultWord) {
  const struct {
    const char* what;
    bool nullOut;
    int outLen;
  } cases[] = {
      {"two bytes", false, 2},
      {"three bytes", false, 3},
      {"no buffer", true, 16},
      {"a negative length", false, -4},
  };
  for (const auto& c : cases) {
    reset();
    // Sixteen real bytes behind a claimed length of 2 or 3 let a write past that length show up.
    unsigned char buffer[16];
    std::memset(buffer, kUntouched, sizeof buffer);
    int retLen = kRetLenUntouched;
    const int result =
        device_->DeviceIoControl(0x999, nullptr, 0, c.nullOut ? nullptr : buffer, c.outLen, retLen);
    EXPECT_EQ(7, result) << c.what;
    EXPECT_EQ(0, retLen) << c.what;
    for (unsigned char byte : buffer) {
      ASSERT_EQ(kUntouched, byte) << c.what;
    }
    EXPECT_EQ(1u, host_->callsOf(Kind::kControl).size()) << c.what;
  }
}

// Payload bytes of one response of a step: LENID counts two per byte.
void respond(DeviceProbe& device, std::size_t size, unsigned char fill) {
  const std::vector<unsigned char> payload(size, fill);
  device.deliverResponse(static_cast<std::uint16_t>(2 * size), payload.data(), payload.size());
}

// The control code replaces the step number: 11 goes to 12 with the first answer, then to 0x140 =
// 320, at which a late response is neither stored nor followed by a command. RefreshStatus() puts
// the step back to 11 and so ends that state.
TEST_F(ControlCodeTest, ResponseAfterAControlCodeIsIgnoredUntilTheNextRound) {
  device_->b_mode_ = 1;
  device_->RefreshStatus();
  respond(*device_, 47, 0x11);  // step 11: bytes 4 … 50
  ASSERT_EQ(12, device_->pollStep_);
  ASSERT_EQ(7, call(kControlLenient, "{}", 16).result);

  host_->clear();
  respond(*device_, 58, 0xAB);  // would be step 12: bytes 51 … 108
  // Bytes 51 to 108 are 109 - 51 = 58 bytes; they stay zero, where a stored response would have
  // left 0xAB.
  const auto* record = reinterpret_cast<const unsigned char*>(&device_->data_);
  EXPECT_EQ(std::vector<unsigned char>(58, 0x00),
            std::vector<unsigned char>(record + 51, record + 109));
  EXPECT_TRUE(host_->commands().empty()) << "no next command";
  EXPECT_EQ(kControlLenient, device_->pollStep_);

  device_->RefreshStatus();
  EXPECT_EQ(11, device_->pollStep_);
  const auto commands = host_->commands();
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(0x40, commands[0].group);
  EXPECT_EQ(0x41, commands[0].command);
  EXPECT_EQ(std::vector<std::uint8_t>{0x01}, commands[0].info);
}

}  // namespace
}  // namespace q816test
