// The simulator on a line: a round of eighteen commands answered with the
// scenario's bytes, what it refuses or ignores, pacing, the journal, and
// how serving ends.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/sim_test_line.h"
#include "tests/tools/sim_test_runner.h"

namespace {

using q816sim::Fault;
using q816sim::JournalEntry;
using simtest::kSteps;
using simtest::Received;
using simtest::SimRunner;
using simtest::StepRow;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

TEST(SimRound, EighteenCommandsAnsweredWithTheScenarioBytes) {
  SimRunner run;
  run.onPty(simtest::scenario(R"({"address": 3, "rounds": [
      {"dcSwitch": "0A 0B 0C 0D 0E 0F", "alarms": {"门禁告警": 1}}]})"));
  std::size_t responseBytes = 0;
  std::vector<std::string> raws;
  for (const StepRow& step : kSteps) {
    // The second argument is the address. It has to match the scenario's 3, because commands for
    // another address get no answer.
    const Received r = run.host().exchange(step.step, 3);
    ASSERT_TRUE(r.result.ok()) << "step " << step.step << ": "
                               << smd::framework::frame::errorName(r.result.error);
    const smd::framework::frame::Frame& f = r.result.frame;
    EXPECT_EQ(0x22, f.ver);
    EXPECT_EQ(3, f.adr);
    EXPECT_EQ(step.group, f.cid1) << "step " << step.step;
    EXPECT_EQ(0x00, f.cid2) << "step " << step.step;
    Bytes expected = simtest::filled(step);
    // Region hex and alarm change two payloads; the other sixteen must still carry the default
    // fill.
    if (step.step == 18) expected = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    if (step.step == 24) expected[3] = 0x01;  // record byte 319
    EXPECT_EQ(expected, f.info) << "step " << step.step;
    responseBytes += r.raw.size();
    // Keeps the characters as received, to be compared below with what the journal claims was
    // sent.
    raws.push_back(r.raw);
  }
  // Full-size payloads: 18 frames of 18 characters plus 600 bytes as hex.
  EXPECT_EQ(1524u, responseBytes);

  const std::vector<JournalEntry> journal = run.journal(18);
  ASSERT_EQ(18u, journal.size());
  for (std::size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(1u, journal[i].round);
    EXPECT_EQ(kSteps[i].step, journal[i].step);
    EXPECT_EQ(kSteps[i].group, journal[i].group);
    EXPECT_EQ(kSteps[i].command, journal[i].command);
    EXPECT_EQ(Fault::kNone, journal[i].fault);
    EXPECT_TRUE(journal[i].sent);
    EXPECT_EQ(raws[i], journal[i].wire) << "step " << kSteps[i].step;
    // Decoding the received frame ties the journal's payload to the bytes on the wire, so the two
    // journal fields cannot drift apart unnoticed.
    EXPECT_EQ(smd::framework::frame::decode(raws[i]).frame.info, journal[i].payload);
  }
  const q816sim::Stats stats = run.sim().stats();
  EXPECT_EQ(1u, stats.rounds);
  EXPECT_EQ(18u, stats.commands);
  EXPECT_EQ(18u, stats.responses);
  EXPECT_EQ(0u, stats.faults);
}

TEST(SimRound, RoundsFollowTheScenarioCycleFromTheRoundStartCommand) {
  SimRunner run;
  run.onPty(simtest::scenario(R"({"rounds": [{}, {"alarms": {"门禁告警": 1}}]})"));
  // Before any round has started the first round's bytes answer.
  EXPECT_EQ(0x00, run.host().exchange(24).result.frame.info.at(3));
  // Step 11 starts a round, and the two-round cycle repeats: rounds 1 and 3 serve the first entry,
  // rounds 2 and 4 the second. Step 24 alone does not move the cycle on.
  const std::uint8_t door[] = {0x00, 0x01, 0x00, 0x01};
  for (std::uint8_t expected : door) {
    ASSERT_TRUE(run.host().exchange(11).result.ok());
    EXPECT_EQ(expected, run.host().exchange(24).result.frame.info.at(3));
  }
  const std::vector<JournalEntry> journal = run.journal(9);
  // One command before the first round plus four times two makes nine entries. The early one is
  // filed under round 0, and the round number keeps counting to 4 instead of wrapping with the
  // cycle.
  ASSERT_EQ(9u, journal.size());
  EXPECT_EQ(0u, journal[0].round);
  EXPECT_EQ(4u, journal[8].round);
  EXPECT_EQ(4u, run.sim().stats().rounds);
}

TEST(SimRound, OtherAddressesAreIgnoredUnknownCommandsAndVersionsRefused) {
  SimRunner run;
  run.onPty(simtest::scenario("{}"));
  simtest::HostEnd& host = run.host();

  // Another controller's command, then ours: the first answer is ours.
  host.send(simtest::command(simtest::row(11), 2));
  const Received ours = host.exchange(12);
  EXPECT_EQ(0x41, ours.result.frame.cid1);
  EXPECT_EQ(58u, ours.result.frame.info.size());

  // Group 0x40 is known but command 0x47 is not. Step 0 is what the journal is expected to record
  // for a command that belongs to no step.
  const StepRow unknown{0, 0x40, 0x47, -1, 0, 0};
  host.send(simtest::command(unknown));
  Received r;
  ASSERT_TRUE(host.next(r));
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(0x40, r.result.frame.cid1);
  EXPECT_EQ(0x04, r.result.frame.cid2);  // CID2 invalid
  EXPECT_TRUE(r.result.frame.info.empty());

  // The command claims version 0x20. It is refused in a frame that itself carries the simulator's
  // version 0x22, not the one asked with.
  host.send(simtest::command(simtest::row(13), 1, 0x20));
  ASSERT_TRUE(host.next(r));
  EXPECT_EQ(0x01, r.result.frame.cid2);  // VER error
  EXPECT_EQ(0x22, r.result.frame.ver);

  // A frame that does not decode is counted and not answered.
  host.send("~22014241E00201FD3C\r");
  // A normal answer to the next command shows that the undecodable frame neither stopped serving
  // nor left remains in the input.
  EXPECT_EQ(0x43, host.exchange(14).result.frame.cid1);

  const std::vector<JournalEntry> journal = run.journal(4);
  const q816sim::Stats stats = run.sim().stats();
  // The four commands are step 12, the unknown one, the wrong version and step 14. Refused
  // commands are counted and journaled; the undecodable frame is counted apart, and the one for
  // address 2 appears in neither count.
  EXPECT_EQ(1u, stats.badCommands);
  EXPECT_EQ(4u, stats.commands);
  EXPECT_EQ(0u, stats.rounds);
  ASSERT_EQ(4u, journal.size());
  EXPECT_EQ(0, journal[1].step);
  EXPECT_EQ(0x47, journal[1].command);
}

TEST(SimPacing, APacedRoundTakesAtLeastItsWireTime) {
  q816sim::Options options;
  options.baud = 57600;
  SimRunner run;
  run.onPty(simtest::scenario("{}"), options);
  // Taken once the line is set up, so that setup time cannot help to reach the minimum. The bound
  // is 1,860 characters of 10 bits at 57,600 baud, about 0.32 s. There is no upper bound, since a
  // busy machine can add any delay.
  const Clock::time_point start = Clock::now();
  for (const StepRow& step : kSteps) ASSERT_TRUE(run.host().exchange(step.step).result.ok());
  // 336 command and 1,524 response bytes, 10 bits each at 57,600 baud.
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(1860LL * 10 * 1000000 / 57600));
}

TEST(SimPacing, UnpacedAnswersWithoutWaitingForTheLine) {
  // Paced, 50 baud would take over six minutes for this round.
  q816sim::Options options = simtest::unpaced();
  options.baud = 50;
  SimRunner run;
  run.onPty(simtest::scenario("{}"), options);
  for (const StepRow& step : kSteps) {
    Received r;
    run.host().send(simtest::command(step));
    // Paced at 50 baud, the 112 characters answering step 11 would alone need 22.4 s, so the
    // ten-second limit already tells the difference at the first step.
    ASSERT_TRUE(run.host().next(r, std::chrono::seconds(10))) << "step " << step.step;
  }
}

TEST(SimJournal, LinesAreJsonWithWhatWasSent) {
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["lost@12"]})"));
  const Received reply = run.host().exchange(11);
  // Sent without waiting for a reply, as the fault drops it. With no reply to mark the moment, the
  // test waits for the second journal entry before it reads the journal.
  run.host().send(simtest::command(simtest::row(12)));
  ASSERT_TRUE(run.sim().waitForJournal(2, std::chrono::seconds(5)));
  const std::vector<JournalEntry> journal = run.sim().journal();

  const auto parse = [](const std::string& line) {
    // An entry must stay on one line, so that a journal file can be read line by line.
    EXPECT_EQ(std::string::npos, line.find('\n'));
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors)) << errors;
    return value;
  };
  const Json::Value sent = parse(q816sim::journalLine(journal[0]));
  EXPECT_EQ(1u, sent["round"].asUInt64());
  EXPECT_EQ(11, sent["step"].asInt());
  EXPECT_EQ(0x40, sent["group"].asInt());
  EXPECT_EQ(0x41, sent["command"].asInt());
  EXPECT_EQ("none", sent["fault"].asString());
  EXPECT_TRUE(sent["sent"].asBool());
  // 47 payload bytes make 94 hex digits, and the default fill starts with 04 05 06 07 08.
  EXPECT_EQ(94u, sent["payload"].asString().size());
  EXPECT_EQ("0405060708", sent["payload"].asString().substr(0, 10));
  EXPECT_EQ(reply.raw, sent["wire"].asString());

  const Json::Value lost = parse(q816sim::journalLine(journal[1]));
  EXPECT_EQ("lost", lost["fault"].asString());
  EXPECT_FALSE(lost["sent"].asBool());
  // A lost reply is journaled with its fault, but payload and wire stay empty because nothing went
  // out.
  EXPECT_EQ("", lost["payload"].asString());
  EXPECT_EQ("", lost["wire"].asString());
}

TEST(SimJournal, ReadableWhileServingAndHandedToTheCallback) {
  // Declared before the runner and captured by reference in the callback, so it is destroyed after
  // the runner. The counter is atomic so that it can be read whichever thread runs the callback.
  std::atomic<std::size_t> seen{0};
  q816sim::Options options = simtest::unpaced();
  options.onJournal = [&seen](const JournalEntry&) { ++seen; };
  SimRunner run;
  run.onPty(simtest::scenario("{}"), options);
  std::atomic<bool> done{false};
  // Reads the journal and the stats while the main thread drives three rounds. The journal may
  // grow between two looks but not shrink, and the responses cannot pass 3 x 18 = 54.
  std::thread reader([&] {
    std::size_t last = 0;
    while (!done) {
      const std::size_t now = run.sim().journal().size();
      EXPECT_GE(now, last);
      last = now;
      EXPECT_LE(run.sim().stats().responses, 54u);
      // The wait is bounded because after the last entry no further one comes; without the limit
      // the loop would not get back to checking done.
      run.sim().waitForJournal(last + 1, std::chrono::milliseconds(50));
    }
  });
  for (int round = 0; round < 3; ++round) {
    for (const StepRow& step : kSteps) ASSERT_TRUE(run.host().exchange(step.step).result.ok());
  }
  EXPECT_EQ(54u, run.journal(54).size());
  done = true;
  reader.join();
  EXPECT_EQ(54u, seen.load());
}

TEST(SimJournal, KeptOutOfMemoryOnRequestYetCounted) {
  q816sim::Options options = simtest::unpaced();
  options.keepJournal = false;
  SimRunner run;
  run.onSocket(simtest::scenario("{}"), options);
  run.host().exchange(11);
  run.host().exchange(12);
  // waitForJournal goes by the number of entries made, not by those kept, so it still works when
  // the journal stays empty.
  EXPECT_TRUE(run.sim().waitForJournal(2, std::chrono::seconds(5)));
  EXPECT_TRUE(run.sim().journal().empty());
}

TEST(SimEnd, StopsAfterTheLastStepOfTheLastRound) {
  q816sim::Options options = simtest::unpaced();
  options.rounds = 2;
  SimRunner run;
  run.onSocket(simtest::scenario("{}"), options);
  for (int round = 0; round < 2; ++round) {
    for (const StepRow& step : kSteps) ASSERT_TRUE(run.host().exchange(step.step).result.ok());
  }
  EXPECT_FALSE(run.join());
  // An empty error marks the planned end at the round limit; a line that closes leaves its reason
  // here instead.
  EXPECT_EQ("", run.sim().lastError());
  EXPECT_EQ(2u, run.sim().stats().rounds);
}

TEST(SimEnd, ARoundAfterTheLastIsNotStarted) {
  // The last response is lost, so the host starts over: that round is past
  // the limit and gets no answer.
  q816sim::Options options = simtest::unpaced();
  options.rounds = 1;
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["lost@28"]})"), options);
  for (int step = 11; step < 28; ++step) ASSERT_TRUE(run.host().exchange(step).result.ok());
  run.host().send(simtest::command(simtest::row(28)));
  run.host().send(simtest::command(simtest::row(11)));
  EXPECT_FALSE(run.join());
  EXPECT_EQ(1u, run.sim().stats().rounds);
  // Steps 11 to 27 and the lost step 28 make 18 entries. The step 11 sent afterwards is neither
  // journaled nor counted as a round.
  EXPECT_EQ(18u, run.sim().journal().size());
}

TEST(SimEnd, StopEndsServingAtOnceEvenDuringALateReply) {
  q816sim::Options options = simtest::unpaced();
  options.lateDelay = std::chrono::hours(1);
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["late@11"]})"), options);
  run.host().send(simtest::command(simtest::row(11)));
  // Stopping and joining run on another thread so that the wait can be limited to ten seconds
  // against a reply delay of an hour. The async policy is needed: a deferred task would not start
  // during wait_for.
  auto stopped = std::async(std::launch::async, [&run] {
    run.sim().stop();
    return run.join();
  });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(stopped.get());
}

TEST(SimEnd, AClosedLineEndsServingWithTheReason) {
  SimRunner run;
  // A socket rather than a pty, because ::shutdown works only on sockets. The exchange before it
  // shows that the line was being served when it closed.
  run.onSocket(simtest::scenario("{}"));
  run.host().exchange(11);
  ::shutdown(run.host().fd(), SHUT_RDWR);
  EXPECT_FALSE(run.join());
  EXPECT_EQ("the line was closed", run.sim().lastError());
}

}  // namespace
