/*
 * Breaks the wall clock's time down into local calendar time with localtime_r, whose caller-owned
 * buffer keeps concurrent calls from sharing a result.
 */
#include "generic_device/local_time.h"

#include <ctime>
#include <stdexcept>

#include <boost/date_time/posix_time/conversion.hpp>

#include "smdhost/framework/clock.h"

namespace unidata {

boost::posix_time::ptime localSecondNow() {
  const std::time_t now = smd::framework::wallNow();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return boost::posix_time::ptime_from_tm(local);
}

}  // namespace unidata
