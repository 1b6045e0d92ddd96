/*
 * Checks which error Get_Value ends a query with, since each query here is expected to throw. A
 * device that is not ready is turned away first, without a look at the clock; after that the clock
 * is read and the age of the last round decides between timed out and not supported.
 * completeRound() makes the data ready and stamps it with the test's clock, which the tests then
 * move; some set dataReady_ and lastUpdate_ directly instead. A test that installs its own clock
 * function has to put the former one back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tests/requests/request_fixture.h"

namespace q816test {
namespace {

const std::string kNotReady = "数据未就绪";
const std::string kTimedOut = "数据已超时";
// Also the answer for fresh data, so the tests below take it as the sign that the round has not
// gone stale.
const std::string kNotSupported = "不支持变量";

// The text of the std::out_of_range that Get_Value throws; any other outcome
// fails the test.
std::string verdict(const Q816_305C2& device, unsigned int index = 0,
                    const std::string& name = "直流电压") {
  try {
    device.Get_Value(index, name);
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  ADD_FAILURE() << "Get_Value returned a value";
  return {};
}

using ValueQueryTest = RequestTest;

// At namespace scope because the installed clock is a plain function and cannot carry a count of
// its own.
int clockReads = 0;
std::time_t countingClock() {
  ++clockReads;
  return kMarch7;
}

TEST_F(ValueQueryTest, NewDeviceIsNotReadyWhateverIsAsked) {
  clockReads = 0;
  const smd::framework::WallClock manual = smd::framework::setWallClock(&countingClock);
  EXPECT_EQ(kNotReady, verdict(*device_, 0, ""));
  EXPECT_EQ(kNotReady, verdict(*device_, 7, "直流电压"));
  EXPECT_EQ(kNotReady, verdict(*device_, UINT_MAX, "no such variable"));
  smd::framework::setWallClock(manual);
  EXPECT_EQ(0, clockReads) << "not ready is decided without the clock";
}

TEST_F(ValueQueryTest, FreshForSixtySecondsAfterTheRoundStaleFromSixtyOne) {
  completeRound();
  const struct {
    std::time_t after;
    const std::string& expected;
  } cases[] = {
      {0, kNotSupported}, {1, kNotSupported}, {59, kNotSupported}, {60, kNotSupported},
      {61, kTimedOut},    {62, kTimedOut},    {3600, kTimedOut},
  };
  for (const auto& c : cases) {
    clock_.set(kMarch7 + c.after);
    EXPECT_EQ(c.expected, verdict(*device_)) << c.after << " s after the round";
  }
}

// The age is negative here, -1 s and -86400 s, and so below the 60 s limit; its size without the
// sign plays no part.
TEST_F(ValueQueryTest, ClockSetBackBehindTheRoundCountsAsFresh) {
  completeRound();
  clock_.set(kMarch7 - 1);
  EXPECT_EQ(kNotSupported, verdict(*device_));
  clock_.set(kMarch7 - 86400);
  EXPECT_EQ(kNotSupported, verdict(*device_));
}

TEST_F(ValueQueryTest, CacheRestoreMakesStaleDataFreshAgain) {
  completeRound();
  clock_.set(kMarch7 + 120);
  ASSERT_EQ(kTimedOut, verdict(*device_));
  // Stamps the data anew at +120 s, so +180 s is an age of 60 s and +181 s one of 61 s.
  completeRound();
  EXPECT_EQ(kNotSupported, verdict(*device_));
  clock_.set(kMarch7 + 180);
  EXPECT_EQ(kNotSupported, verdict(*device_));
  clock_.set(kMarch7 + 181);
  EXPECT_EQ(kTimedOut, verdict(*device_));
}

// Ready with a time that is no instant: not-a-date-time is what a reader
// sees between the first round's ready flag and its time stamp.
TEST_F(ValueQueryTest, ReadyWithASpecialUpdateTime) {
  using boost::posix_time::ptime;
  const struct {
    boost::date_time::special_values value;
    const std::string& expected;
  } cases[] = {
      {boost::date_time::not_a_date_time, kTimedOut},
      {boost::date_time::neg_infin, kTimedOut},
      {boost::date_time::pos_infin, kNotSupported},
  };
  device_->dataReady_ = true;
  for (const auto& c : cases) {
    device_->lastUpdate_ = ptime(c.value);
    EXPECT_EQ(c.expected, verdict(*device_)) << "special value " << c.value;
  }
}

class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) { use(zone); }
  ~ZoneForTest() { use("UTC0"); }

 private:
  static void use(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r() is not bound to look at TZ again, so the change needs tzset() to take effect.
    tzset();
  }
};

// Both the stamp and the query use local time: west of UTC a query that
// read UTC would find the round hours old.
TEST_F(ValueQueryTest, BoundaryHoldsInAZoneWestOfUtc) {
  // Local time five hours behind UTC. Set before completeRound(), so that stamp and query use the
  // same zone; a query in UTC would see an age of 18000 s.
  const ZoneForTest zone("<-05>5");
  completeRound();
  clock_.set(kMarch7 + 60);
  EXPECT_EQ(kNotSupported, verdict(*device_));
  clock_.set(kMarch7 + 61);
  EXPECT_EQ(kTimedOut, verdict(*device_));
}

// For a 64-bit time_t this lies billions of years ahead, past what the int year of struct tm can
// hold, so the conversion to local time fails.
std::time_t endOfTime() { return std::numeric_limits<std::time_t>::max(); }

TEST_F(ValueQueryTest, ClockBeyondLocalTimeLetsTheTimeLibraryErrorThrough) {
  if (sizeof(std::time_t) < 8) {
    GTEST_SKIP() << "a 32-bit time_t breaks down into a valid local time";
  }
  // Has to come before the clock is replaced: the round's own stamp needs a time that converts,
  // and a device not ready would not read the clock at all.
  completeRound();
  const smd::framework::WallClock manual = smd::framework::setWallClock(&endOfTime);
  try {
    device_->Get_Value(0, "直流电压");
    ADD_FAILURE() << "Get_Value returned a value";
  } catch (const std::out_of_range& error) {
    ADD_FAILURE() << "a verdict instead of the time library's error: " << error.what();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("could not convert calendar time to local time", error.what());
  }
  smd::framework::setWallClock(manual);
}

// The clock is read before the round time is looked at: a device that is
// ready without a usable round time still lets the conversion error through.
TEST_F(ValueQueryTest, UnconvertibleClockFailsTheQueryWhateverTheRoundTime) {
  if (sizeof(std::time_t) < 8) {
    GTEST_SKIP() << "a 32-bit time_t breaks down into a valid local time";
  }
  using boost::posix_time::ptime;
  const boost::date_time::special_values specials[] = {
      boost::date_time::not_a_date_time, boost::date_time::neg_infin,
      boost::date_time::pos_infin};
  // Gets the query past the ready check, which would otherwise end it before the clock is read.
  device_->dataReady_ = true;
  const smd::framework::WallClock manual = smd::framework::setWallClock(&endOfTime);
  for (const auto special : specials) {
    device_->lastUpdate_ = ptime(special);
    try {
      device_->Get_Value(0, "直流电压");
      ADD_FAILURE() << "Get_Value returned a value";
    } catch (const std::out_of_range& error) {
      ADD_FAILURE() << "special value " << special << ": a verdict instead of the time "
                    << "library's error: " << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("could not convert calendar time to local time", error.what())
          << "special value " << special;
    }
  }
  smd::framework::setWallClock(manual);
}

}  // namespace
}  // namespace q816test
