// The end of a round: time stamp, hand-over, evaluation, batch, history.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;
using testing::ElementsAre;

// 2023-11-14 22:13:20 UTC; the suites run with TZ=UTC0.
constexpr std::time_t kNow = 1700000000;

// Whether another thread could take the mutex now. A thread must not
// try_lock a mutex it holds itself, so the question is asked elsewhere.
bool heldElsewhere(std::mutex& mutex) {
  // launch::async forces a new thread; a deferred task would run inside get() on the calling
  // thread, which may be the one that holds the mutex. get() then waits for the answer.
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.try_lock()) return true;
           mutex.unlock();
           return false;
         }).get();
}

// A device whose GenJsonData hook records its calls and the lock.
class HookedDevice : public DeviceProbe {
 public:
  // Stands in for the hook that RoundDone calls in modes 1 and 5. It does not call the base
  // version, and lockHeldInGenJson keeps the state of the latest call.
  void GenJsonData() override {
    ++genJsonCalls;
    lockHeldInGenJson = heldElsewhere(dataMutex_);
  }
  int genJsonCalls = 0;
  bool lockHeldInGenJson = false;
};

// Fixture around one device and one recording host. RoundDone names both this fixture and the
// device method it exercises: a test sets the mode and the tables, runs the method and reads what
// reached the host, and in which order.
class RoundDone : public testing::Test {
 protected:
  RoundDone() { device_->Init(host_, 1001, Json::Value(Json::objectValue)); }

  // The last seven of the record's 611 bytes: the year in two bytes, low byte first, then month,
  // day, hour, minute and second. 0xE7, 0x07 reads as 0x07E7, which is 2023.
  std::vector<std::uint8_t> stamp() const {
    const auto* record = reinterpret_cast<const std::uint8_t*>(&device_->data_);
    return {record + 604, record + 611};
  }
  std::vector<Kind> kinds() const { return host_->kinds(); }
  // A rule value for every verdict, as the host's services would collect them.
  void collectOnEveryVerdict() {
    host_->onCall = [](const RecordingController::Call&, std::vector<rule_value>* collected) {
      if (collected != nullptr) collected->push_back(rule_value{});
    };
  }

  q816test::WallClock clock_{kNow};
  q816test::QuietStdout quiet_;
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  std::unique_ptr<HookedDevice> device_ = std::make_unique<HookedDevice>();
};

TEST_F(RoundDone, MarksReadyAndStampsTheRecordWithTheLocalTimeInWholeSeconds) {
  device_->RoundDone();

  EXPECT_TRUE(device_->dataReady());
  EXPECT_EQ(device_->lastUpdate(), time_from_string("2023-11-14 22:13:20"));
  EXPECT_THAT(stamp(), ElementsAre(0xE7, 0x07, 11, 14, 22, 13, 20));

  // 48 days carry 14 November to 1 January and 3599 seconds carry 22:13:20 to 23:13:19, so the
  // year's low byte becomes 0xE8 and month and day go back to 1.
  clock_.set(kNow + 86400 * 48 + 3599);  // 2024-01-01 23:13:19
  device_->RoundDone();
  EXPECT_EQ(device_->lastUpdate(), time_from_string("2024-01-01 23:13:19"));
  EXPECT_EQ(device_->lastUpdate().time_of_day().fractional_seconds(), 0);
  EXPECT_THAT(stamp(), ElementsAre(0xE8, 0x07, 1, 1, 23, 13, 19));
}

TEST_F(RoundDone, HandsTheWholeRecordOverAndStoresItInTheHistoryLast) {
  device_->b_mode_ = 3;
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  // Four different bytes, so the start of the handed-over record shows both where dataId lies and
  // that its low byte comes first.
  device_->data_.dataId = 0x01020304;

  device_->RoundDone();

  EXPECT_THAT(kinds(), ElementsAre(Kind::kTakeRecord, Kind::kJudgeBool, Kind::kSubmitBatch,
                                   Kind::kSaveHistory));
  const auto handed = host_->callsOf(Kind::kTakeRecord).at(0);
  EXPECT_EQ(handed.typeCode, 5156);
  EXPECT_FALSE(handed.flag);
  ASSERT_EQ(handed.bytes.size(), 611u);
  EXPECT_THAT(std::vector<std::uint8_t>(handed.bytes.begin(), handed.bytes.begin() + 4),
              ElementsAre(0x04, 0x03, 0x02, 0x01));
  EXPECT_EQ(std::vector<std::uint8_t>(handed.bytes.begin() + 604, handed.bytes.end()), stamp())
      << "the record is handed over already stamped";
  EXPECT_EQ(host_->callsOf(Kind::kSaveHistory).at(0).bytes, handed.bytes);
}

TEST_F(RoundDone, SubmitsTheCollectedRuleValuesLogsTheirCountAndEmptiesThem) {
  device_->b_mode_ = 3;
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  device_->alarmSignalIdMap_["烟雾告警"] = "S";
  collectOnEveryVerdict();

  device_->RoundDone();

  const auto batch = host_->callsOf(Kind::kSubmitBatch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].batch.size(), 2u);
  // Emptied after the submit; values left behind would go out a second time with the next round.
  EXPECT_TRUE(device_->ruleValues().empty());
  EXPECT_THAT(quiet_.capture().lines(), ElementsAre("rvSize is 2"));
}

TEST_F(RoundDone, ClearsTheAlarmFlagBeforeTheEvaluationAndOrsInTheBatchResult) {
  device_->b_mode_ = 1;
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  std::vector<bool> flagAtVerdict;
  std::vector<unsigned short> seqAtVerdict;
  // Runs inside RoundDone, so it sees the flag as it stands at the verdict, before the batch
  // result is merged. It refers to locals of this test, so no round may run once they are gone.
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kJudgeBool) {
      flagAtVerdict.push_back(device_->roundAlarmFlag());
      seqAtVerdict.push_back(call.verdict.seq);
    }
  };

  // Leftovers of an earlier round: both must be reset before the first verdict, which therefore
  // sees false and sequence number 1 instead of one that follows 999.
  device_->roundAlarmFlag_ = true;
  device_->alarmSeq_ = 999;
  host_->batchResult = true;
  device_->RoundDone();
  EXPECT_TRUE(device_->roundAlarmFlag());

  host_->batchResult = false;
  device_->RoundDone();
  EXPECT_FALSE(device_->roundAlarmFlag()) << "the flag of one round does not outlive it";

  EXPECT_THAT(flagAtVerdict, ElementsAre(false, false));
  EXPECT_THAT(seqAtVerdict, ElementsAre(1, 1));

  // A host service that raises the flag during the round keeps it raised.
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    // batchResult is still false, so a final true shows that the batch result is or-ed in; a plain
    // assignment would wipe the flag raised here.
    if (call.kind == Kind::kJudgeBool) device_->roundAlarmFlag_ = true;
  };
  device_->RoundDone();
  EXPECT_TRUE(device_->roundAlarmFlag());
}

TEST_F(RoundDone, RunsTheTableDrivenChecksOnlyInModesOneAndFive) {
  // Both tables are filled throughout, so the mode alone decides which of them is evaluated. The
  // value 60 lies above the threshold 50, enough for a verdict in mode 5.
  device_->aiSignalMap_["v"] = {"ABCDEFGHIJ", "电压"};
  device_->upThresholds_["v"] = ThresholdEntry{"UP", 50.0f, 45.0f, false, 3};
  device_->signalJson_["v"] = 60;
  struct Case {
    int mode;
    int genJsonCalls;
    std::vector<Kind> evaluation;  // between hand-over and batch
  };
  // The -5 row shows that the sign of the mode counts. The alarm map is empty, so the kJudgeBool
  // of mode 5 comes from the upper threshold table.
  const Case cases[] = {
      {0, 0, {}},
      {1, 1, {Kind::kJudgeThreshold}},
      {2, 0, {}},
      {3, 0, {}},
      {4, 0, {}},
      {5, 1, {Kind::kJudgeBool}},
      {-5, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    device_->b_mode_ = c.mode;
    device_->genJsonCalls = 0;
    host_->clear();

    device_->RoundDone();

    EXPECT_EQ(device_->genJsonCalls, c.genJsonCalls);
    std::vector<Kind> expected = {Kind::kTakeRecord};
    expected.insert(expected.end(), c.evaluation.begin(), c.evaluation.end());
    expected.push_back(Kind::kSubmitBatch);
    expected.push_back(Kind::kSaveHistory);
    EXPECT_EQ(kinds(), expected);
  }
}

TEST_F(RoundDone, ModeFiveChecksTheFourTablesInTurnUnderTheLock) {
  device_->b_mode_ = 5;
  // 0 is not above 100 or 200, so both upper tables give an inactive verdict; it is below 10 and
  // 5, so both lower tables give an active one.
  device_->signalJson_["s"] = 0;
  device_->upThresholds_["s"] = ThresholdEntry{"up", 100.0f, 90.0f, false, 1};
  device_->up2Thresholds_["s"] = ThresholdEntry{"up2", 200.0f, 190.0f, false, 1};
  device_->lowThresholds_["s"] = ThresholdEntry{"low", 10.0f, 12.0f, false, 1};
  device_->low2Thresholds_["s"] = ThresholdEntry{"low2", 5.0f, 6.0f, false, 1};
  std::vector<std::string> order;
  std::vector<bool> held;
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kJudgeBool) {
      order.push_back(call.verdict.alarmId + (call.verdict.active ? " " : " in") + "active " +
                      call.verdict.description);
      held.push_back(heldElsewhere(device_->dataMutex_));
    }
  };

  device_->RoundDone();

  EXPECT_THAT(order, ElementsAre("up inactive ", "up2 inactive ", "low active 当前值0低于阈值:10",
                                 "low2 active 当前值0低于阈值:5"));
  EXPECT_THAT(held, ElementsAre(true, true, true, true));
  EXPECT_EQ(device_->genJsonCalls, 1);
  EXPECT_FALSE(device_->lockHeldInGenJson) << "an override may take the lock itself";
}

// The signal object's members and the rule file's keys side by side: some
// keys without a member, members without a key, a key that is a prefix of
// the next, a member that is no number, names in UTF-8 (bytes above 0x7F
// sort after every ASCII name).
class RoundDoneKeysAndMembers : public RoundDone {
 protected:
  // Against kKeys, the members 0 and d have no key, the keys b and z have no member, and c holds
  // text. That leaves a, ab, 中文 and 中文a as the numbers to find.
  RoundDoneKeysAndMembers() {
    Json::Value& members = device_->signalJson_;
    members["0"] = 1;
    members["a"] = 2;
    members["ab"] = 3;
    members["c"] = "text";
    members["d"] = 4;
    members["中文"] = 5;
    members["中文a"] = 6;
  }
  static constexpr const char* kKeys[] = {"a", "ab", "b", "c", "中文", "中文a", "z"};
};

TEST_F(RoundDoneKeysAndMembers, ModeFiveFindsEveryNumberItsTableNames) {
  device_->b_mode_ = 5;
  for (const char* key : kKeys) {
    // The numbers to find all lie above the threshold 0, and the key doubles as the alarm id, so
    // the verdicts spell out which keys found their member.
    device_->upThresholds_[key] = ThresholdEntry{key, 0.0f, -1.0f, false, 1};
  }
  std::vector<std::string> judged;
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kJudgeBool) judged.push_back(call.verdict.alarmId);
  };

  device_->RoundDone();

  EXPECT_THAT(judged, ElementsAre("a", "ab", "中文", "中文a"));
  EXPECT_FALSE(device_->signalJson_.isMember("b")) << "looking up in mode 5 adds nothing";
}

TEST_F(RoundDoneKeysAndMembers, ModeOneFindsEveryNumberAndLeavesTheMissingAsNull) {
  device_->b_mode_ = 1;
  // The keys share one signal id, so the signal name carries the key and tells the calls apart.
  for (const char* key : kKeys) device_->aiSignalMap_[key] = {"ABCDEFGHIJ", key};
  std::vector<std::pair<std::string, float>> judged;
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kJudgeThreshold) judged.emplace_back(call.signalName, call.value);
  };

  device_->RoundDone();

  EXPECT_THAT(judged, ElementsAre(std::pair<std::string, float>{"a", 2.0f},
                                  std::pair<std::string, float>{"ab", 3.0f},
                                  std::pair<std::string, float>{"中文", 5.0f},
                                  std::pair<std::string, float>{"中文a", 6.0f}));
  for (const char* missing : {"b", "z"}) {
    // isMember comes first because operator[] on a non-const Json::Value adds a missing member as
    // null, which would make isNull true by itself.
    EXPECT_TRUE(device_->signalJson_.isMember(missing) && device_->signalJson_[missing].isNull())
        << missing;
  }
}

// The kind of call does not tell whether the lock is held: the alarm map is judged with the lock
// free, while mode 5 makes the same kJudgeBool call under it.
TEST_F(RoundDone, HoldsTheLockAroundTheModeOneChecksOnly) {
  device_->b_mode_ = 1;
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  device_->aiSignalMap_["v"] = {"ABCDEFGHIJ", "电压"};
  device_->signalJson_["v"] = 1;
  std::vector<std::pair<Kind, bool>> seen;
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    // dataMutex_ is a plain std::mutex, not a recursive one, so a host service called for a
    // threshold judgement must not take it on the calling thread.
    seen.emplace_back(call.kind, heldElsewhere(device_->dataMutex_));
  };

  device_->RoundDone();

  EXPECT_THAT(seen, ElementsAre(std::pair{Kind::kTakeRecord, false},
                                std::pair{Kind::kJudgeBool, false},
                                std::pair{Kind::kJudgeThreshold, true},
                                std::pair{Kind::kSubmitBatch, false},
                                std::pair{Kind::kSaveHistory, false}));
  EXPECT_FALSE(device_->lockHeldInGenJson);
}

// The clock is read while the lock is held, and the lock is free again when
// the record is handed over: a reader holding the lock never sees the time
// point and the stamp half written.
HookedDevice* gWatched = nullptr;
// Global, like gWatched, because the clock function takes no arguments and so cannot be given the
// device or a place for its results.
std::vector<bool> gHeldAtClock;
std::time_t watchingClock() {
  gHeldAtClock.push_back(heldElsewhere(gWatched->dataMutex_));
  return kNow;
}

TEST_F(RoundDone, TakesTheTimeAndWritesTheStampUnderTheLock) {
  device_->b_mode_ = 0;
  gWatched = device_.get();
  gHeldAtClock.clear();
  // Starts as true so that a round without a hand-over fails the check below.
  bool heldAtHandOver = true;
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kTakeRecord) heldAtHandOver = heldElsewhere(device_->dataMutex_);
  };
  const smd::framework::WallClock previous = smd::framework::setWallClock(&watchingClock);

  device_->RoundDone();

  // The previous clock goes back in before the device is destroyed: a later reading through
  // watchingClock would follow a dangling gWatched.
  smd::framework::setWallClock(previous);
  EXPECT_THAT(gHeldAtClock, ElementsAre(true));
  EXPECT_FALSE(heldAtHandOver);
}

TEST_F(RoundDone, AReaderUnderTheLockAlwaysSeesAStampThatMatchesTheTimePoint) {
  device_->b_mode_ = 0;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::lock_guard<std::mutex> lock(device_->dataMutex_);
      const TTime expected = get_ttime(device_->lastUpdate_);
      if (std::memcmp(&expected, &device_->data_.updateTime, sizeof expected) != 0) {
        ++mismatches;
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    clock_.advance(86400 + 3661);  // every field of the stamp changes
    device_->RoundDone();
  }
  // The reader must be joined before its count is final, and before its std::thread object is
  // destroyed, which would end the program if it were still joinable.
  done = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(RoundDone, ALocalTimeThatCannotBeDeterminedLeavesAfterMarkingReady) {
  if (sizeof(std::time_t) < 8) {
    GTEST_SKIP() << "every 32-bit calendar time converts";
  }
  device_->RoundDone();
  const ptime before = device_->lastUpdate();
  const auto stampBefore = stamp();
  host_->clear();
  // So many seconds give a year too large for the int field of std::tm, so the conversion to local
  // time fails.
  clock_.set(static_cast<std::time_t>(LLONG_MAX));

  try {
    device_->RoundDone();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "could not convert calendar time to local time");
  }

  EXPECT_TRUE(device_->dataReady());
  EXPECT_EQ(device_->lastUpdate(), before);
  // The conversion fails before either of the two is written, so time point and stamp still belong
  // together.
  EXPECT_EQ(stamp(), stampBefore);
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_FALSE(heldElsewhere(device_->dataMutex_));
}

// A failing host service abandons the round; what was collected goes out
// with the next round that completes.
TEST_F(RoundDone, RuleValuesOfAnAbandonedRoundAreSubmittedWithTheNextOne) {
  device_->b_mode_ = 1;
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  device_->aiSignalMap_["v"] = {"ABCDEFGHIJ", "电压"};
  device_->signalJson_["v"] = 1;
  bool failThreshold = true;
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>* collected) {
    // Stored before the throw, so the failing call leaves its value too: one from the alarm
    // verdict and one from the threshold judgement make 2.
    if (collected != nullptr) collected->push_back(rule_value{});
    if (call.kind == Kind::kJudgeThreshold && failThreshold) {
      throw std::runtime_error("host threshold service failed");
    }
  };

  EXPECT_THROW(device_->RoundDone(), std::runtime_error);
  EXPECT_EQ(device_->ruleValues().size(), 2u);
  EXPECT_TRUE(host_->callsOf(Kind::kSaveHistory).empty());
  // The exception comes out of the mode 1 checks, which run under the lock; were it still held,
  // the next RoundDone could not take it.
  EXPECT_FALSE(heldElsewhere(device_->dataMutex_)) << "the lock is released on the way out";

  failThreshold = false;
  host_->clear();
  device_->RoundDone();
  const auto batch = host_->callsOf(Kind::kSubmitBatch);
  ASSERT_EQ(batch.size(), 1u);
  // 2 values kept from the abandoned round and 2 from this one.
  EXPECT_EQ(batch[0].batch.size(), 4u);
  EXPECT_TRUE(device_->ruleValues().empty());
}

}  // namespace
