// Analog values decoded from record bytes: type, offset, scale; exactly
// the numbers people read off the device, without float noise.
#include "smdhost/runtime/signal_decoder.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/every_float.h"

namespace {

using smd::runtime::decodeSignal;
using smd::runtime::decodeSignals;
using smd::runtime::SignalDefinition;
using smd::runtime::SignalType;

SignalDefinition def(const char* key, std::size_t offset, SignalType type, double scale = 1.0) {
  SignalDefinition d;
  d.key = key;
  d.offset = offset;
  d.type = type;
  d.scale = scale;
  return d;
}

// A float decodes to the double its shortest text names, read as from_chars
// reads it: whole numbers, fractions, tiny and huge exponents, zeros of
// either sign, denormals, and a spread of bit patterns over the whole range.
TEST(SignalDecoderTest, FloatIsTheDoubleItsShortestTextNames) {
  std::vector<std::uint32_t> patterns = {
      0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x3F800000u, 0xBF800000u,
      0x4366199Au, 0x3DCCCCCDu, 0x4CBEBC20u, 0x5A0E1BCAu, 0x7F7FFFFFu, 0x2F800000u,
      0x1E3CE508u, 0x4B189680u, 0x4E6E6B28u, 0x3A83126Fu, 0x7F800000u, 0xFF800000u};
  std::uint32_t bits = 12345u;
  for (int i = 0; i < 200000; ++i) {
    bits = bits * 1664525u + 1013904223u;  // every part of the range, signs and all
    patterns.push_back(bits);
  }
  for (std::uint32_t i = 0; i < 20000; ++i) patterns.push_back(0x43000000u + i * 97u);
  for (const std::uint32_t pattern : patterns) {
    float f = 0.0f;
    std::memcpy(&f, &pattern, sizeof f);
    if (f != f) continue;  // a NaN's text has no value to compare
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;
    double expected = 0.0;
    std::from_chars(text, end, expected);
    std::uint8_t record[4];
    std::memcpy(record, &pattern, sizeof record);
    double value = 1.0;
    ASSERT_TRUE(decodeSignal(def("f", 0, SignalType::kF32le), record, sizeof record, value));
    ASSERT_EQ(std::memcmp(&value, &expected, sizeof value), 0)
        << std::string(text, end) << " gave " << value;
  }
}

// The value as the float's shortest text gives it, written and read back
// the long way: what every float must decode to.
double readBackOfText(float f) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, f).ptr;
  double value = 0.0;
  std::from_chars(text, end, value);
  return value;
}

double decodedFloat(float f) {
  std::uint8_t record[4];
  std::memcpy(record, &f, sizeof record);
  double value = 1.0;
  EXPECT_TRUE(decodeSignal(def("f", 0, SignalType::kF32le), record, sizeof record, value));
  return value;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Where the short way ends and the text is read after all (2^-20, 2^24,
// denormals, infinities, NaN), on both sides, and the decimals it has to
// choose among: two equally near the float (2097152.25 lies between
// 2097152.2 and 2097152.3, and goes to the even digit), the bottom of a
// binade, whose lower neighbour lies half as far off.
TEST(SignalDecoderTest, FloatsAtTheEdgesOfTheShortWayReadAsTheirText) {
  const struct {
    float f;
    double expected;  // NaN: only a NaN must come back
  } cases[] = {
      {0.0f, 0.0},
      {-0.0f, -0.0},
      {1.0f, 1.0},
      {-1.0f, -1.0},
      {229.8f, 229.8},
      {0.1f, 0.1},
      {1e-4f, 1e-4},
      {-0.0123456f, -0.0123456},
      {65535.0f, 65535.0},
      {8388607.5f, 8388607.5},
      {8388608.0f, 8388608.0},
      {16777215.0f, 16777215.0},
      {16777216.0f, 16777216.0},
      {16777218.0f, 16777218.0},
      {4e9f, 4e9},
      {1e20f, 1e20},
      {2097152.25f, 2097152.2},
      {2097152.75f, 2097152.8},
      {0x1p-20f, 9.536743e-07},
      {0x1.000002p-20f, 9.536744e-07},
      {0x1p-21f, 4.7683716e-07},
      {0x1p-126f, 1.1754944e-38},
      {0x1p-149f, 1e-45},
      {0x1.fffffcp-127f, 1.1754942e-38},
      {3.4028235e38f, 3.4028235e38},
      {HUGE_VALF, HUGE_VAL},
      {-HUGE_VALF, -HUGE_VAL},
      {std::nanf(""), std::nan("")},
  };
  for (const auto& c : cases) {
    const double value = decodedFloat(c.f);
    if (c.expected != c.expected) {
      EXPECT_NE(value, value) << c.f;
      continue;
    }
    EXPECT_TRUE(sameBits(value, c.expected)) << c.f << " gave " << value;
    EXPECT_TRUE(sameBits(value, readBackOfText(c.f))) << c.f << " gave " << value;
  }
}

// Every one of the 2^32 bit patterns against its text read back: a few
// minutes on every core, so run on request only
// (--gtest_also_run_disabled_tests --gtest_filter=*EveryFloat*).
TEST(SignalDecoderTest, DISABLED_EveryFloatReadsAsItsText) {
  const q816test::EveryFloatResult result = q816test::checkEveryFloat([](std::uint32_t pattern) {
    float f = 0.0f;
    std::memcpy(&f, &pattern, sizeof f);
    std::uint8_t record[4];
    std::memcpy(record, &pattern, sizeof record);
    double value = 1.0;
    decodeSignal(def("f", 0, SignalType::kF32le), record, sizeof record, value);
    return sameBits(value, readBackOfText(f)) || (f != f && value != value);
  });
  EXPECT_EQ(result.failed, 0u) << "first wrong pattern " << std::hex << result.first;
}

TEST(SignalDecoderTest, DecodesEachTypeLittleEndianAndScales) {
  // 230.1f is 0x4366199A: bytes 9A 19 66 43.
  const std::vector<std::uint8_t> record = {0x00, 0xFE, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80,
                                            0x78, 0x56, 0x34, 0x12, 0x9A, 0x19, 0x66, 0x43};
  struct Case {
    SignalDefinition definition;
    double expected;
  };
  const Case cases[] = {
      {def("u8", 1, SignalType::kU8), 254.0},
      {def("u16", 2, SignalType::kU16le), 4660.0},
      {def("s16 minus one", 4, SignalType::kS16le), -1.0},
      {def("s16 lowest", 6, SignalType::kS16le), -32768.0},
      {def("u16 high bit", 6, SignalType::kU16le), 32768.0},
      {def("u32", 8, SignalType::kU32le), 305419896.0},
      // The float nearest 230.1 is 230.100006103515625: decoded, it is the
      // value its shortest text names, with no float noise.
      {def("f32", 12, SignalType::kF32le), 230.1},
      {def("scaled", 2, SignalType::kU16le, 0.1), 466.0},
      {def("negative scale", 1, SignalType::kU8, -2.0), -508.0},
  };
  for (const Case& c : cases) {
    double value = 0.0;
    ASSERT_TRUE(decodeSignal(c.definition, record.data(), record.size(), value))
        << c.definition.key;
    EXPECT_EQ(value, c.expected) << c.definition.key;
  }
}

TEST(SignalDecoderTest, AValueMustLieWhollyInsideTheRecord) {
  const std::vector<std::uint8_t> record(611, 0x01);
  double value = 0.0;
  EXPECT_TRUE(decodeSignal(def("last byte", 610, SignalType::kU8), record.data(), 611, value));
  EXPECT_TRUE(decodeSignal(def("last pair", 609, SignalType::kU16le), record.data(), 611, value));
  EXPECT_FALSE(
      decodeSignal(def("pair over the end", 610, SignalType::kU16le), record.data(), 611, value));
  EXPECT_FALSE(decodeSignal(def("past the end", 611, SignalType::kU8), record.data(), 611, value));
  EXPECT_FALSE(decodeSignal(def("far", 60000, SignalType::kF32le), record.data(), 611, value));
  EXPECT_FALSE(decodeSignal(def("no record", 0, SignalType::kU8), nullptr, 0, value));
}

TEST(SignalDecoderTest, WritesTheSignalsIntoTheObject) {
  const std::vector<std::uint8_t> record = {0x10, 0x20, 0x00};
  const std::vector<SignalDefinition> definitions = {def("first", 0, SignalType::kU8),
                                                     def("second", 1, SignalType::kU16le),
                                                     def("beyond", 2, SignalType::kU32le)};
  Json::Value signals;  // null, as a device's object before its first round
  EXPECT_EQ(decodeSignals(definitions, record.data(), record.size(), signals), 2u);
  ASSERT_TRUE(signals.isObject());
  EXPECT_EQ(signals["first"].asDouble(), 16.0);
  EXPECT_EQ(signals["second"].asDouble(), 32.0);
  EXPECT_FALSE(signals.isMember("beyond"));

  Json::Value other(Json::objectValue);
  other["kept"] = "text";
  decodeSignals(definitions, record.data(), record.size(), other);
  EXPECT_EQ(other["kept"].asString(), "text");

  Json::Value list(Json::arrayValue);
  EXPECT_EQ(decodeSignals(definitions, record.data(), record.size(), list), 0u);
  EXPECT_TRUE(list.isArray());
}

TEST(SignalDecoderTest, TypeNames) {
  const std::pair<const char*, SignalType> names[] = {{"u8", SignalType::kU8},
                                                      {"u16le", SignalType::kU16le},
                                                      {"s16le", SignalType::kS16le},
                                                      {"u32le", SignalType::kU32le},
                                                      {"f32le", SignalType::kF32le}};
  for (const auto& [name, type] : names) {
    SignalType parsed = SignalType::kU8;
    EXPECT_TRUE(smd::runtime::parseSignalType(name, parsed)) << name;
    EXPECT_EQ(parsed, type) << name;
  }
  SignalType parsed = SignalType::kU8;
  for (const char* bad : {"", "U8", "u16", "f64le", "u16be"}) {
    EXPECT_FALSE(smd::runtime::parseSignalType(bad, parsed)) << bad;
  }
}

}  // namespace
