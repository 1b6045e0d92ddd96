// The host's value query. This device hands its data over as a whole record
// after every round and serves no single variable, so the answer is always an
// exception whose text tells the host why no value comes.
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/q816_305c2.h"
#include "generic_device/local_time.h"

namespace {

using boost::posix_time::ptime;

constexpr const char* kNotReady = "数据未就绪";
constexpr const char* kTimedOut = "数据已超时";
constexpr const char* kNotSupported = "不支持变量";

// A round stamped at T is still fresh at T + 60 s and stale from T + 61 s;
// both ends are whole seconds, so anything past 60.999999 s is the next second.
constexpr std::int64_t kFreshMicroseconds = 60999999;

}  // namespace

double Q816_305C2::Get_Value(unsigned int, const std::string&) const {
  if (!dataReady_.load()) {
    throw std::out_of_range(kNotReady);
  }
  // The clock is read before the round time is judged: a clock that cannot
  // be converted to local time fails the query with the time library's own
  // error, whatever the round time holds.
  const ptime now = unidata::localSecondNow();
  ptime last;
  {
    // The round completion writes lastUpdate_ under this lock: never read
    // half a time point.
    std::lock_guard<std::mutex> lock(dataMutex_);
    last = lastUpdate_;
  }
  // Ready but not yet stamped (the first round between its two steps).
  if (last.is_not_a_date_time() || last.is_neg_infinity()) {
    throw std::out_of_range(kTimedOut);
  }
  if (last.is_pos_infinity()) {
    throw std::out_of_range(kNotSupported);
  }
  // The same clock and resolution as the stamp. A clock set back makes the
  // difference negative: the data counts as fresh.
  if ((now - last).total_microseconds() > kFreshMicroseconds) {
    throw std::out_of_range(kTimedOut);
  }
  throw std::out_of_range(kNotSupported);
}
