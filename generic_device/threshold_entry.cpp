/*
 * Caches a limit's text, keyed by the bit pattern of its threshold.
 */
#include "generic_device/threshold_entry.h"

#include <cstring>

#include "generic_device/signal_text.h"

const std::string& ThresholdEntry::thresholdText() const {
  const float threshold = std::get<tentry::kThreshold>(*this);
  std::uint32_t bits;
  std::memcpy(&bits, &threshold, sizeof bits);
  // Compared as bits, an unchanged NaN matches itself, and -0 differs from 0.
  if (!hasText_ || bits != textBits_) {
    thresholdText_ = unidata::numberText(threshold);
    textBits_ = bits;
    hasText_ = true;
  }
  return thresholdText_;
}
