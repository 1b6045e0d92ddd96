// The text of a number in the verdicts is the text boost::lexical_cast gave
// for a float (nine significant digits, printf's %g form, "nan"/"-nan",
// "inf"/"-inf"). numberText must give exactly that text for every float.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "generic_device/signal_text.h"
#include "tests/support/every_float.h"

namespace {

using Limits = std::numeric_limits<float>;

float fromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(bits));
  return text;
}

TEST(NumberTextAgainstLexicalCast, TableOfKinds) {
  const float cases[] = {
      // integers, small and large, up to where a float holds no more
      0.0f, 1.0f, -1.0f, 7.0f, 10.0f, 100.0f, 220.0f, 65535.0f, 16777216.0f, 16777217.0f,
      123456789.0f, 999999999.0f, 1e9f, 4e9f, 4294967295.0f, -2147483648.0f,
      // fractions
      0.5f, 0.1f, 0.2f, 0.3f, 3.3f, 12.5f, 220.3f, -55.25f, 1.0f / 3.0f, 2.0f / 3.0f,
      0.999999999f, 1.00000012f, 99999.9999f,
      // around the switch between fixed and exponent form
      1e-4f, 1e-5f, 0.00012345f, 123456.789f, 1234567.89f, 12345678.9f, 100000000.0f,
      999999940.0f, 9.99999975e-05f, 0.000100000005f, 999999.999f, 99999999.5f,
      // exactly halfway between two nine-digit texts: ties go to the even digit
      1234567.125f, 1234567.375f, -7654321.625f, 8388607.25f, 0.5f + 0x1p-23f,
      // large and small
      1e20f, -1e20f, 3.4e38f, 1e-30f, 1.17549435e-38f,
      Limits::max(), Limits::lowest(), Limits::min(), Limits::epsilon(),
      // denormals
      Limits::denorm_min(), -Limits::denorm_min(), fromBits(0x00000003), fromBits(0x007FFFFF),
      fromBits(0x00400000),
      // signed zero, infinities, NaNs of both signs and other payloads
      -0.0f, Limits::infinity(), -Limits::infinity(), Limits::quiet_NaN(),
      std::copysign(Limits::quiet_NaN(), -1.0f), Limits::signaling_NaN(), fromBits(0x7FC00001),
      fromBits(0xFFFFFFFF),
  };
  for (const float value : cases) {
    SCOPED_TRACE(bitsOf(value));
    EXPECT_EQ(unidata::numberText(value), boost::lexical_cast<std::string>(value));
  }
}

// Every 20011th bit pattern (a prime stride, so exponents and mantissas all
// vary): some 215,000 floats of every kind and both signs. The fuzz target
// number_text tries the patterns it finds.
TEST(NumberTextAgainstLexicalCast, SweepOfBitPatterns) {
  std::uint64_t differing = 0;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 20011) {
    const float value = fromBits(static_cast<std::uint32_t>(bits));
    const std::string text = unidata::numberText(value);
    if (text != boost::lexical_cast<std::string>(value) && ++differing <= 5) {
      ADD_FAILURE() << bitsOf(value) << ": " << text << " is not "
                    << boost::lexical_cast<std::string>(value);
    }
  }
  EXPECT_EQ(differing, 0u);
}

// Every float, against to_chars (whose text the sweep above ties to
// lexical_cast's): minutes of work, so run by hand after a change, as in
//   generic_tests --gtest_also_run_disabled_tests --gtest_filter='*EveryFloat'
TEST(NumberTextAgainstToChars, DISABLED_EveryFloat) {
  const q816test::EveryFloatResult result = q816test::checkEveryFloat([](std::uint32_t bits) {
    const float value = fromBits(bits);
    char text[32];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    return unidata::numberText(value) == std::string(text, written.ptr);
  });
  EXPECT_EQ(result.failed, 0u) << "first at " << bitsOf(fromBits(result.first));
}

}  // namespace
