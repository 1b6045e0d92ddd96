// The polling loop over a pseudo-terminal, with a two-step device and a
// scripted controller on the master side.
#include "smdhost/runtime/port_poller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <json/reader.h>

#include "smdhost/framework/frame_codec.h"

namespace {

using namespace std::chrono_literals;
using smd::runtime::EventLog;
using smd::runtime::PortPoller;
using smd::runtime::ReferenceController;

// Long enough for an answer on a loaded machine; only lost answers wait it out.
constexpr auto kTimeout = 500ms;

// Two exchanges per round: group 0x40, then 0x41.
class TwoStepDevice : public PMBusProtocol {
 public:
  int RefreshStatus() override {
    PMBusProtocol::RefreshStatus();
    pollStep_ = 1;
    write_pmbus_cmd(0x40, 0x41);
    return 1;
  }
  int process_payload() override {
    thread = std::this_thread::get_id();
    // The line puts the group it answers for into the first payload byte.
    taken.push_back(pollStep_ * 0x100 + currentResponse_->payload[0]);
    if (pollStep_ == 1) {
      pollStep_ = 2;
      write_pmbus_cmd(0x41, 0x41);
      return 1;
    }
    ++rounds;
    return 0;
  }
  void setId(unsigned id) { dataId_ = id; }

  std::atomic<int> rounds{0};
  std::thread::id thread;
  std::vector<int> taken;  // step * 0x100 + first payload byte, per response taken
};

// Answers command n as script[n] says ('a' answer, 's' stay silent,
// 'r' RTN 0x06, 'l' answer late, after the host's timeout, 'x' send
// a frame of group 0xE1 before the answer, 'p' line noise with a CR and a
// LF in it (each ends what one read takes), then a long answer in three
// pieces 30 ms apart, the first only its header, 'c' only the header and
// three INFO characters of a long answer); past the end it answers.
class ScriptedLine {
 public:
  explicit ScriptedLine(std::string script) : script_(std::move(script)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = ptsname(master_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedLine() {
    stop_ = true;
    thread_.join();
    ::close(master_);
  }
  const std::string& slave() const { return slave_; }
  int commands() const { return commands_; }

 private:
  void serve() {
    smd::framework::frame::StreamDecoder decoder;
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) continue;
      std::uint8_t buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      decoder.feed(buffer, static_cast<std::size_t>(n),
                   [&](const smd::framework::frame::DecodeResult& command, const std::string&) {
                     const int index = commands_++;
                     const char action =
                         index < static_cast<int>(script_.size()) ? script_[index] : 'a';
                     if (action == 's' || !command.ok()) return;
                     if (action == 'l') std::this_thread::sleep_for(kTimeout + 200ms);
                     if (action == 'x') answer(0xE1, 0x00);
                     if (action == 'p' || action == 'c') {
                       longAnswer(command.frame.cid1, action == 'c');
                       return;
                     }
                     answer(command.frame.cid1, action == 'r' ? 0x06 : 0x00);
                   });
    }
  }

  void answer(std::uint8_t group, std::uint8_t rtn) {
    smd::framework::frame::Frame reply;
    reply.ver = 0x22;
    reply.adr = 1;
    reply.cid1 = group;
    reply.cid2 = rtn;
    reply.info = {group, 0x02};
    const std::string wire = smd::framework::frame::encode(reply);
    (void)!::write(master_, wire.data(), wire.size());
  }

  // 40 INFO bytes (a 98-character frame): far more than a header's worth
  // is still to come once the header is in.
  void longAnswer(std::uint8_t group, bool cut) {
    smd::framework::frame::Frame reply;
    reply.ver = 0x22;
    reply.adr = 1;
    reply.cid1 = group;
    reply.cid2 = 0x00;
    reply.info.assign(40, 0x5A);
    reply.info[0] = group;
    const std::string wire = smd::framework::frame::encode(reply);
    if (cut) {
      (void)!::write(master_, wire.data(), 16);
      return;
    }
    const std::string noise = "\r?\n!";
    (void)!::write(master_, noise.data(), noise.size());
    const std::size_t cuts[] = {0, 13, 60, wire.size()};
    for (std::size_t i = 0; i + 1 < 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);
      (void)!::write(master_, wire.data() + cuts[i], cuts[i + 1] - cuts[i]);
    }
  }

  std::string script_;
  int master_ = -1;
  std::string slave_;
  std::atomic<bool> stop_{false};
  std::atomic<int> commands_{0};
  std::thread thread_;
};

class PortPollerTest : public ::testing::Test {
 protected:
  void run(const std::string& script, std::uint64_t rounds, unsigned lostAfter = 3) {
    line_ = std::make_unique<ScriptedLine>(script);
    PortPoller::Options options;
    options.responseTimeout = kTimeout;
    options.rounds = rounds;
    options.lostAfter = lostAfter;
    poller_ = std::make_unique<PortPoller>(smd::runtime::SerialPort::Settings{line_->slave(), 9600, true},
                                           options, log_);
    controller_ =
        std::make_shared<ReferenceController>(log_, nullptr, ReferenceController::Options{});
    device_ = std::make_shared<TwoStepDevice>();
    device_->Init(controller_, 1001, Json::Value(Json::objectValue));
    ASSERT_TRUE(poller_->add(device_, controller_, 0ms));
    poller_->start();
    poller_->join();
  }

  std::vector<Json::Value> eventsOf(const std::string& kind) const {
    std::vector<Json::Value> out;
    std::istringstream lines(out_.str());
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
      Json::Value value;
      std::string errors;
      std::istringstream in(line);
      Json::parseFromStream(builder, in, &value, &errors);
      if (value["event"].asString() == kind) out.push_back(value);
    }
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : eventsOf("state")) out.push_back(e["state"].asString());
    return out;
  }

  std::ostringstream out_;
  EventLog log_{out_, EventLog::Format::kJson};
  std::unique_ptr<ScriptedLine> line_;
  std::unique_ptr<PortPoller> poller_;
  std::shared_ptr<ReferenceController> controller_;
  std::shared_ptr<TwoStepDevice> device_;
};

TEST_F(PortPollerTest, CompletesRoundsUpToTheLimit) {
  run("", 3);
  EXPECT_EQ(device_->rounds, 3);
  EXPECT_EQ(line_->commands(), 6);
  const auto stats = poller_->stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].attempted, 3u);
  EXPECT_EQ(stats[0].completed, 3u);
  EXPECT_EQ(stats[0].failed, 0u);
  EXPECT_TRUE(poller_->finished());
  EXPECT_EQ(states(), (std::vector<std::string>{"ok"}));
}

// A lost response times out its exchange: the device hears of it, the round
// is abandoned, and the next round starts from its first command.
TEST_F(PortPollerTest, ALostResponseAbandonsTheRoundAndTheNextOneCompletes) {
  run("as", 2);
  EXPECT_EQ(device_->rounds, 1);
  EXPECT_EQ(device_->lastFailure(), "timeout");
  const auto failures = eventsOf("failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["reason"].asString(), "no response to step 2 within 500 ms");
  EXPECT_EQ(failures[0]["dataId"].asUInt(), 1001u);
  EXPECT_EQ(poller_->stats()[0].failed, 1u);
  EXPECT_EQ(line_->commands(), 4);  // 40, 41 lost; 40, 41
}

// The answer to the round's last command comes after the timeout: it is
// dropped with the line's other leftovers, and the next round's steps get
// their own answers.
TEST_F(PortPollerTest, ALateAnswerDoesNotPassForTheNextRounds) {
  run("al", 2);
  EXPECT_EQ(device_->rounds, 1);
  EXPECT_EQ(device_->taken, (std::vector<int>{0x140, 0x140, 0x241}));
  EXPECT_EQ(poller_->stats()[0].failed, 1u);
}

// An answer of another group than the command's is never taken, and it
// shows that the line is out of step, so the round is abandoned.
TEST_F(PortPollerTest, AnAnswerForAnotherGroupAbandonsTheRound) {
  run("x", 1);
  EXPECT_EQ(device_->rounds, 0);
  // The answer behind the stray is not taken either, whether it came in
  // the same read or the next.
  EXPECT_TRUE(device_->taken.empty());
  EXPECT_EQ(device_->strayResponses(), 1u);
  EXPECT_EQ(device_->lastFailure(), "stray answer of group 0xE1");
  EXPECT_EQ(poller_->stats()[0].failed, 1u);
  const auto warnings = eventsOf("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["dropped"].asUInt(), 1u);
}

// A read ends at a CR or a LF: noise with both before the frame, and a
// frame whose pieces come 30 ms apart, still make a whole frame; a frame
// whose rest never comes times out its exchange as a lost answer does.
TEST_F(PortPollerTest, AFrameInPiecesCompletesAndACutOneTimesOut) {
  run("pp", 1);
  EXPECT_EQ(device_->rounds, 1);
  EXPECT_EQ(device_->taken, (std::vector<int>{0x140, 0x241}));

  run("ac", 2);
  EXPECT_EQ(device_->rounds, 1);
  EXPECT_EQ(device_->lastFailure(), "timeout");
  const auto failures = eventsOf("failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["reason"].asString(), "no response to step 2 within 500 ms");
  EXPECT_EQ(line_->commands(), 4);
}

TEST_F(PortPollerTest, ANonZeroReturnCodeAbandonsTheRoundAtItsStep) {
  run("r", 2);
  EXPECT_EQ(device_->rounds, 1);
  const auto failures = eventsOf("failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["reason"].asString(), "rtn 0x06 invalid data at step 1");
  EXPECT_EQ(line_->commands(), 3);
}

TEST_F(PortPollerTest, ADeviceIsLostAfterFailedRoundsInARowAndRestored) {
  run("aass", 4, 2);  // round 1 good, rounds 2 and 3 silent at once, round 4 good
  EXPECT_EQ(device_->rounds, 2);
  EXPECT_EQ(states(), (std::vector<std::string>{"ok", "stale", "lost", "restored"}));
  EXPECT_EQ(eventsOf("state")[2]["failuresInRow"].asUInt(), 2u);
}

TEST_F(PortPollerTest, PostedRequestsRunOnThePollingThread) {
  line_ = std::make_unique<ScriptedLine>("");
  PortPoller::Options options;
  options.rounds = 2;
  poller_ = std::make_unique<PortPoller>(smd::runtime::SerialPort::Settings{line_->slave(), 9600, false},
                                         options, log_);
  controller_ =
      std::make_shared<ReferenceController>(log_, nullptr, ReferenceController::Options{});
  device_ = std::make_shared<TwoStepDevice>();
  device_->Init(controller_, 1001, Json::Value(Json::objectValue));
  ASSERT_TRUE(poller_->add(device_, controller_, 0ms));
  std::thread::id requestThread;
  int roundsSeen = -1;
  poller_->post([&] {
    requestThread = std::this_thread::get_id();
    roundsSeen = device_->rounds;
  });
  poller_->start();
  poller_->join();
  EXPECT_EQ(roundsSeen, 0);  // before the first round
  EXPECT_EQ(requestThread, device_->thread);
  EXPECT_NE(requestThread, std::this_thread::get_id());
}

// The wait for a round an hour away ends when a request is posted: the
// request runs then, not when the round is due (the test would hang).
TEST_F(PortPollerTest, ARequestPostedBetweenRoundsRunsWithoutWaitingForTheNextRound) {
  line_ = std::make_unique<ScriptedLine>("");
  poller_ = std::make_unique<PortPoller>(smd::runtime::SerialPort::Settings{line_->slave(), 9600, false},
                                         PortPoller::Options{}, log_);
  controller_ =
      std::make_shared<ReferenceController>(log_, nullptr, ReferenceController::Options{});
  device_ = std::make_shared<TwoStepDevice>();
  device_->Init(controller_, 1001, Json::Value(Json::objectValue));
  ASSERT_TRUE(poller_->add(device_, controller_, 3600s));
  poller_->start();
  while (device_->rounds == 0) std::this_thread::sleep_for(1ms);
  for (int request = 0; request < 3; ++request) {
    std::promise<int> ran;
    poller_->post([&] { ran.set_value(device_->rounds); });
    EXPECT_EQ(ran.get_future().get(), 1) << request;
  }
  poller_->requestStop();
  poller_->join();
  EXPECT_EQ(poller_->stats()[0].attempted, 1u);
}

TEST_F(PortPollerTest, StopEndsAPollerThatWouldRunForever) {
  line_ = std::make_unique<ScriptedLine>(std::string(1000, 's'));
  PortPoller::Options options;
  options.responseTimeout = 60000ms;
  poller_ = std::make_unique<PortPoller>(smd::runtime::SerialPort::Settings{line_->slave(), 9600, false},
                                         options, log_);
  controller_ =
      std::make_shared<ReferenceController>(log_, nullptr, ReferenceController::Options{});
  device_ = std::make_shared<TwoStepDevice>();
  device_->Init(controller_, 1001, Json::Value(Json::objectValue));
  ASSERT_TRUE(poller_->add(device_, controller_, 0ms));
  poller_->start();
  while (line_->commands() == 0) std::this_thread::yield();
  poller_->requestStop();
  poller_->join();
  EXPECT_TRUE(poller_->finished());
  // A round cut short by the stop is neither completed nor failed.
  EXPECT_EQ(poller_->stats()[0].attempted, 0u);
  EXPECT_TRUE(eventsOf("failure").empty());
}

TEST_F(PortPollerTest, AMissingLineFailsTheRoundsWithItsReason) {
  PortPoller::Options options;
  options.rounds = 1;
  poller_ = std::make_unique<PortPoller>(
      smd::runtime::SerialPort::Settings{"/dev/smd-no-such-line", 9600, false}, options, log_);
  controller_ =
      std::make_shared<ReferenceController>(log_, nullptr, ReferenceController::Options{});
  device_ = std::make_shared<TwoStepDevice>();
  device_->Init(controller_, 1001, Json::Value(Json::objectValue));
  ASSERT_TRUE(poller_->add(device_, controller_, 0ms));
  poller_->run();
  const auto failures = eventsOf("failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["reason"].asString(),
            "serial port '/dev/smd-no-such-line': cannot open: No such file or directory");
}

}  // namespace
