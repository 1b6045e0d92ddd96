// Each fault as the host sees it on the wire, the rules that choose them,
// and the hang-up of a pty that comes back behind the same path.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/tools/sim_test_line.h"
#include "tests/tools/sim_test_runner.h"

namespace {

using q816sim::Fault;
using q816sim::JournalEntry;
using simtest::Received;
using simtest::SimRunner;
using smd::framework::frame::FrameError;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// For cutting only: a count above the size would pad with zeros instead.
Bytes front(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

std::string readLink(const std::string& path) {
  char target[256];
  // readlink adds no terminating NUL, so the length must come from its result. A failure, such as
  // a missing link, gives an empty string, which the tests below take as "no link".
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

TEST(SimFaults, EachFaultShowsOnTheWire) {
  q816sim::Options options = simtest::unpaced();
  options.lateDelay = std::chrono::milliseconds(30);
  SimRunner run;
  run.onPty(simtest::scenario(R"({"faults": ["lost@12", "bad-chksum@13", "bad-lchksum@14",
      "bad-rtn@15", "short@17", "long@18", "late@19", "split@20"]})"),
            options);
  simtest::HostEnd& host = run.host();
  // The payload a faultless reply to this step carries; the checks below state each fault as a
  // difference from it.
  const auto full = [](int step) { return simtest::filled(simtest::row(step)); };

  ASSERT_TRUE(host.exchange(11).result.ok());

  // lost: nothing comes; the next command's answer is the first frame back.
  host.send(simtest::command(simtest::row(12)));
  const Received bad = host.exchange(13);
  EXPECT_EQ(FrameError::kBadChecksum, bad.result.error);
  // Only CHKSUM is off, by one: the text before it is the right frame.
  const std::string text = bad.raw.substr(1, bad.raw.size() - 6);
  // The frame ends in four hex digits of CHKSUM and one end character, so the digits start five
  // from the end. The text above leaves out those five and the start character, six in all.
  const unsigned sent = std::stoul(bad.raw.substr(bad.raw.size() - 5, 4), nullptr, 16);
  // The mask keeps the sum to 16 bits, so a right checksum of FFFF is expected to be sent as 0000.
  EXPECT_EQ((smd::framework::frame::checksum(text.data(), text.data() + text.size()) + 1u) & 0xFFFF, sent);

  const Received lchk = host.exchange(14);
  EXPECT_EQ(FrameError::kBadLengthChecksum, lchk.result.error);
  smd::framework::frame::DecodeOptions tolerant;
  // Decoding the same bytes again with this one check relaxed shows that nothing else in the frame
  // is wrong and the payload is whole.
  tolerant.tolerateLengthChecksum = true;
  const smd::framework::frame::DecodeResult tolerated = smd::framework::frame::decode(lchk.raw, tolerant);
  ASSERT_TRUE(tolerated.ok()) << smd::framework::frame::errorName(tolerated.error);
  EXPECT_EQ(full(14), tolerated.frame.info);

  const Received rtn = host.exchange(15);
  ASSERT_TRUE(rtn.result.ok());
  // The frame itself is valid and keeps the device's CID1; the refusal is in CID2, 06 instead of
  // 00, and no payload comes with it.
  EXPECT_EQ(0xE1, rtn.result.frame.cid1);
  EXPECT_EQ(0x06, rtn.result.frame.cid2);
  EXPECT_TRUE(rtn.result.frame.info.empty());

  EXPECT_EQ(full(16), host.exchange(16).result.frame.info);
  EXPECT_EQ(front(full(17), 11), host.exchange(17).result.frame.info);  // 22 halved

  Bytes longer = full(18);
  // The extra eight bytes follow the full payload, and the frame still decodes: its length and
  // checksum cover them.
  longer.insert(longer.end(), 8, 0x5A);
  EXPECT_EQ(longer, host.exchange(18).result.frame.info);

  // Taken before the command goes out, so the measured time includes the whole delay. There is no
  // upper bound, which a busy machine could break.
  const Clock::time_point asked = Clock::now();
  const Received late = host.exchange(19);
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(30));
  EXPECT_EQ(full(19), late.result.frame.info);

  // A pty may merge the pieces, so here only the reassembled frame is checked; the next test
  // counts the writes.
  const Received split = host.exchange(20);
  ASSERT_TRUE(split.result.ok());
  EXPECT_EQ(full(20), split.result.frame.info);
  EXPECT_EQ(full(21), host.exchange(21).result.frame.info);

  // Entry i belongs to step 11 + i. Step 12, whose reply was lost, has an entry as well, which
  // makes eleven for steps 11 to 21.
  const std::vector<JournalEntry> journal = run.journal(11);
  ASSERT_EQ(11u, journal.size());
  const Fault faults[] = {Fault::kNone,   Fault::kLost,  Fault::kBadChksum, Fault::kBadLchksum,
                          Fault::kBadRtn, Fault::kNone,  Fault::kShort,     Fault::kLong,
                          Fault::kLate,   Fault::kSplit, Fault::kNone};
  for (std::size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(faults[i], journal[i].fault) << "step " << journal[i].step;
    // Only the lost reply, at index 1, was not sent; the damaged ones count as sent.
    EXPECT_EQ(i != 1, journal[i].sent) << "step " << journal[i].step;
  }
  EXPECT_TRUE(journal[1].payload.empty());
  // The journal keeps the bytes as they went out, wrong checksum included, not the frame as it
  // should have been.
  EXPECT_EQ(bad.raw, journal[2].wire);
  EXPECT_TRUE(journal[4].payload.empty());
  EXPECT_EQ(longer, journal[7].payload);
  EXPECT_EQ(split.raw, journal[9].wire);
  EXPECT_EQ(8u, run.sim().stats().faults);
  // Eleven commands less the lost one. Damaged replies are counted as responses and as faults.
  EXPECT_EQ(10u, run.sim().stats().responses);
}

TEST(SimFaults, ASplitReplyComesInSeveralWritesThatReassemble) {
  q816sim::Options options = simtest::unpaced();
  options.splitPieces = 3;
  options.splitPause = std::chrono::milliseconds(1);
  SimRunner run;
  // Each write on a SOCK_SEQPACKET pair arrives as a read of its own.
  run.onSocket(simtest::scenario(R"({"faults": ["split@13"]})"), options, SOCK_SEQPACKET);
  const Received r = run.host().exchange(13);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(simtest::filled(simtest::row(13)), r.result.frame.info);
  // This socket type keeps message boundaries, so three reads mean three writes. The byte total
  // below shows that the pieces add up to the frame with nothing sent twice.
  EXPECT_EQ(3u, run.host().reads());
  EXPECT_EQ(r.raw.size(), run.host().bytesRead());
}

TEST(SimFaultRules, StepAndRoundPickOneResponse) {
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["bad-rtn@13#2"]})"));
  // The CID2 expected at step 13 in rounds 1, 2 and 3. Going back to step 11 starts a new round,
  // so the rule for round 2 must strike on the second pass alone.
  const std::uint8_t rtn[] = {0x00, 0x06, 0x00};
  for (std::uint8_t expected : rtn) {
    EXPECT_EQ(0x00, run.host().exchange(11).result.frame.cid2);
    EXPECT_EQ(0x00, run.host().exchange(12).result.frame.cid2);
    EXPECT_EQ(expected, run.host().exchange(13).result.frame.cid2);
  }
}

TEST(SimFaultRules, TheFirstMatchingRuleWins) {
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["short@13", "bad-rtn"]})"));
  // Step 12 is not named by the first rule, so the general one behind it applies.
  EXPECT_EQ(0x06, run.host().exchange(12).result.frame.cid2);
  const Received r = run.host().exchange(13);
  EXPECT_EQ(0x00, r.result.frame.cid2);
  // Both rules fit step 13. A normal CID2 with a payload shows that the short reply was chosen; a
  // refusal would have been empty.
  EXPECT_EQ(26u, r.result.frame.info.size());
}

// The faults drawn at a rate over two rounds, one letter per response.
std::string drawnFaults(std::uint64_t seed) {
  q816sim::Options options = simtest::unpaced();
  options.seed = seed;
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["lost:0.5"]})"), options);
  std::string pattern;
  for (std::size_t n = 0; n < 36; ++n) {
    // Sends without reading, since about half the commands get no reply and waiting for one would
    // stall.
    run.host().send(simtest::command(simtest::kSteps[n % 18]));
    // The journal gets its entry even for a lost reply, so it paces the loop: each command is
    // dealt with before the next one is sent.
    EXPECT_TRUE(run.sim().waitForJournal(n + 1, std::chrono::seconds(5)));
  }
  for (const JournalEntry& entry : run.sim().journal()) pattern += entry.sent ? '.' : 'L';
  return pattern;
}

TEST(SimFaultRules, RatesDrawFromTheSeedSoRunsRepeat) {
  const std::string first = drawnFaults(7);
  ASSERT_EQ(36u, first.size());
  EXPECT_EQ(first, drawnFaults(7));
  EXPECT_NE(first, drawnFaults(8));
  // These two make sure that the rate really draws. Patterns that were all lost or all sent would
  // also repeat.
  EXPECT_NE(std::string::npos, first.find('L'));
  EXPECT_NE(std::string::npos, first.find('.'));
}

TEST(SimHangup, APtyHangsUpAndANewOneStandsBehindTheSamePath) {
  SimRunner run;
  // Limited to round 1, so step 13 is answered when the host polls again below.
  run.onPty(simtest::scenario(R"({"faults": ["hangup@13#1"]})"));
  const std::string before = readLink(run.linkPath());
  ASSERT_EQ(0u, before.rfind("/dev/pts/", 0)) << before;
  ASSERT_TRUE(run.host().exchange(11).result.ok());
  ASSERT_TRUE(run.host().exchange(12).result.ok());

  run.host().send(simtest::command(simtest::row(13)));
  Received nothing;
  EXPECT_FALSE(run.host().next(nothing));
  // Tells a real hang-up from mere silence, for which next() would also have no frame to give.
  EXPECT_TRUE(run.host().closed());
  // Read without any wait, so the link has to lead to the new pty by the time the host sees the
  // old one close.
  const std::string after = readLink(run.linkPath());
  EXPECT_NE(before, after);
  EXPECT_EQ(0u, after.rfind("/dev/pts/", 0)) << after;

  // The host opens the path again and polls a whole round.
  run.reopen();
  for (const simtest::StepRow& step : simtest::kSteps) {
    ASSERT_TRUE(run.host().exchange(step.step).result.ok()) << "step " << step.step;
  }
  // Three entries up to the hang-up and 18 for the full round after it. journal[2] is step 13 of
  // round 1 and journal[3] is step 11 of round 2.
  const std::vector<JournalEntry> journal = run.journal(21);
  ASSERT_EQ(21u, journal.size());
  EXPECT_EQ(Fault::kHangup, journal[2].fault);
  EXPECT_FALSE(journal[2].sent);
  EXPECT_EQ(2u, journal[3].round);
  EXPECT_EQ(1u, run.sim().stats().hangups);
}

TEST(SimHangup, ALineThatCannotHangUpStaysSilentForTheRestOfTheRound) {
  SimRunner run;
  run.onSocket(simtest::scenario(R"({"faults": ["hangup@12#1"]})"));
  ASSERT_TRUE(run.host().exchange(11).result.ok());
  run.host().send(simtest::command(simtest::row(12)));
  EXPECT_TRUE(run.join());  // serve() reports the hang-up

  // Carries on with the same simulator on the same line, still inside the round that was cut off.
  // Step 13 must therefore get no reply.
  run.serveAgain();
  run.host().send(simtest::command(simtest::row(13)));
  // The next round start is answered, and it is the first frame back.
  const Received r = run.host().exchange(11);
  // CID1 and the length mark this frame as the reply to step 11, so nothing was sent for step 13
  // in between.
  EXPECT_EQ(0x40, r.result.frame.cid1);
  EXPECT_EQ(47u, r.result.frame.info.size());

  const std::vector<JournalEntry> journal = run.journal(4);
  ASSERT_EQ(4u, journal.size());
  EXPECT_EQ(Fault::kHangup, journal[1].fault);
  EXPECT_EQ(Fault::kHangup, journal[2].fault);  // step 13, silent
  EXPECT_FALSE(journal[2].sent);
  EXPECT_TRUE(journal[3].sent);
  // Two entries carry the fault, but the silent step 13 belongs to the same hang-up and is not
  // counted again.
  EXPECT_EQ(1u, run.sim().stats().hangups);
}

TEST(PtyLine, ReplacesAStaleLinkButNeverAFile) {
  simtest::TempDir dir;
  const std::string link = dir.file("ttyStale");
  // A link to nowhere, as an earlier run that was killed might leave. The line must take its place
  // and not refuse it.
  ASSERT_EQ(0, ::symlink("/dev/pts/nonexistent", link.c_str()));
  {
    q816sim::PtyLine line(link);
    EXPECT_EQ(line.slavePath(), readLink(link));
  }
  // Gone with the line that made it.
  EXPECT_EQ("", readLink(link));

  // The opposite case: a regular file may be somebody's data, so the constructor must throw and
  // leave it alone.
  const std::string file = dir.file("plain");
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  try {
    q816sim::PtyLine line(file);
    // Reached only if the constructor did not throw.
    FAIL() << "replaced a file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("pty " + file + ": exists and is not a symbolic link", std::string(e.what()));
  }
}

}  // namespace
