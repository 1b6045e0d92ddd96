// The host's value query: answered by a readiness or freshness verdict.
#include <stdexcept>

#include "device/q816_305c2.h"

double Q816_305C2::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}
