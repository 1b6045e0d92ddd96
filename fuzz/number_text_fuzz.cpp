// The text of a float in the verdicts, against the text boost::lexical_cast
// gives: any four bytes are a float's bit pattern; the two texts must be
// equal byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/lexical_cast.hpp>

#include "fuzz/fuzz_support.h"
#include "generic_device/signal_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    float value;
    std::memcpy(&value, data + at, sizeof value);
    const std::string text = unidata::numberText(value);
    const std::string expected = boost::lexical_cast<std::string>(value);
    q816fuzz::check(text == expected, "numberText differs from lexical_cast");
  }
  return 0;
}
