/*
 * Exercises the wire codec for '~'...CR hexadecimal frames from three sides: single-frame encode,
 * single-frame decode, and a stream decoder that cuts frames out of arbitrary reads. Expected
 * wires are written as literals, built with snprintf, or taken from a data file, so that encode
 * and decode do not merely confirm each other. One table pairs broken wires with the error that
 * must win when several apply. Stream tests hand bytes to feed() and collect what the sink
 * receives, then compare the raw frames and the counters for pending bytes, noise and cut frames.
 */
#include "smdhost/framework/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using smd::framework::frame::decode;
using smd::framework::frame::DecodeOptions;
using smd::framework::frame::DecodeResult;
using smd::framework::frame::encode;
using smd::framework::frame::errorName;
using smd::framework::frame::Frame;
using smd::framework::frame::FrameError;
using smd::framework::frame::rtnName;
using smd::framework::frame::StreamDecoder;

// VER 0x20 ADR 0x01 CID1 0x40 CID2 0x43, LENID 2, INFO 00.
const std::string kExample = "~20014043E00200FD3B\r";
// VER 0x22 ADR 0x01 CID1 0x4A RTN 0x00, LENID 10, INFO AB CD EF 00 FF.
const std::string kResponse = "~22014A00600AABCDEF00FFFB0E\r";

// Ties references to all five members so that two frames can be compared with one EXPECT_EQ.
// Nothing is copied, so a frame must live until the comparison ends; a temporary Frame inside the
// EXPECT_EQ argument does.
auto fields(const Frame& f) { return std::tie(f.ver, f.adr, f.cid1, f.cid2, f.info); }

// The cast keeps the low byte, so the pattern restarts after 256 bytes: with n = 2047 the last
// byte is 2046 mod 256 = 0xFE. Lengths from 256 up contain every byte value.
std::vector<std::uint8_t> countingBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// The top nibble is the negated sum of the three LENID nibbles, modulo 16. For 0x012 the sum is 3,
// giving D and the field D012; for 0x088 the sum 16 wraps to 0; for 0xFFF it is 45, which leaves
// 13 and so gives 3.
TEST(FrameLength, FieldCarriesLchksumOverLenid) {
  const struct {
    std::uint16_t lenid;
    std::uint16_t field;
  } cases[] = {
      {0x000, 0x0000}, {0x002, 0xE002}, {0x012, 0xD012}, {0x088, 0x0088},
      {0xFFF, 0x3FFF}, {0x00A, 0x600A}, {0xFFE, 0x4FFE}, {0x200, 0xE200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field, smd::framework::frame::lengthField(c.lenid)) << "LENID " << c.lenid;
  }
  // LENID has twelve bits, so 0x1000 is the first value that cannot be represented; it must throw
  // rather than spill into the LCHKSUM nibble.
  EXPECT_THROW(smd::framework::frame::lengthField(0x1000), std::length_error);
}

TEST(FrameChecksum, NegatedSumModulo65536) {
  // The fourteen characters are summed as ASCII codes, not as the bytes they spell: thirteen
  // digits and one 'E' give 640 + 69 = 709 = 0x2C5, and 0x10000 - 0x2C5 = 0xFD3B.
  const std::string body = "20014043E00200";
  EXPECT_EQ(0xFD3B, smd::framework::frame::checksum(body.data(), body.data() + body.size()));
  // A zero sum negates to 0000, not to a 17-bit 10000.
  EXPECT_EQ(0x0000, smd::framework::frame::checksum(body.data(), body.data()));
  // Bytes above 0x7F count as 0..255, whatever the signedness of char.
  const std::string high = "\xFF";
  // 0x10000 - 0xFF = 0xFF01. Had the byte been added as a signed -1, the result would be 0x0001.
  EXPECT_EQ(0xFF01, smd::framework::frame::checksum(high.data(), high.data() + 1));
}

// LENID counts INFO characters, two for each byte: five bytes give 0x00A and the field 600A, while
// an empty INFO gives 0000 and CHKSUM follows the header directly.
TEST(FrameEncode, WritesUpperCaseWire) {
  const struct {
    Frame frame;
    std::string wire;
  } cases[] = {
      {{0x20, 0x01, 0x40, 0x43, {0x00}}, kExample},
      {{0x22, 0x01, 0x4A, 0x00, {}}, "~22014A000000FDA6\r"},
      {{0x22, 0x01, 0x4A, 0x00, {0xAB, 0xCD, 0xEF, 0x00, 0xFF}}, kResponse},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire, encode(c.frame));
}

// INFO is written sixteen bytes at a time and the rest byte by byte: each
// length around those blocks, every byte value among them, against the wire
// written one character at a time ("%02X", CHKSUM over what lies between).
TEST(FrameEncode, InfoOfEveryLengthAsWrittenByHand) {
  using smd::framework::frame::checksum;
  using smd::framework::frame::encodeInto;
  using smd::framework::frame::lengthField;
  // 2047 bytes are 4094 characters, LENID 0xFFE, the longest INFO that still has an even LENID.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 256, 2047};
  for (const std::size_t n : lengths) {
    std::vector<std::uint8_t> info(n);
    // The step 7 is odd, so 256 consecutive indexes run through every byte value before one
    // repeats. The subtraction may wrap below zero in size_t; the cast still keeps the right low
    // byte.
    for (std::size_t i = 0; i < n; ++i) info[i] = static_cast<std::uint8_t>(0xFF - i * 7);
    // The header is '~', eight digits and four LENGTH digits, 13 characters, and snprintf adds a
    // terminating zero, so 16 is enough.
    char head[16];
    std::snprintf(head, sizeof head, "~22014A00%04X",
                  lengthField(static_cast<std::uint16_t>(2 * n)));
    std::string want = head;
    for (const std::uint8_t byte : info) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", byte);
      want += pair;
    }
    char sum[5];
    // CHKSUM covers what follows '~' up to the end of INFO. At this point want holds neither
    // CHKSUM nor CR, so its end is the right limit.
    std::snprintf(sum, sizeof sum, "%04X", checksum(want.data() + 1, want.data() + want.size()));
    want += std::string(sum) + "\r";

    EXPECT_EQ(want, encode(Frame{0x22, 0x01, 0x4A, 0x00, info})) << n << " bytes";
    // The buffer has exactly the size of the frame, which shows that encodeInto needs no spare
    // room for a terminator and returns the number of characters written.
    std::string into(want.size(), '\0');
    EXPECT_EQ(want.size(),
              encodeInto(&into[0], into.size(), 0x22, 0x01, 0x4A, 0x00, info.data(), n));
    EXPECT_EQ(want, into) << n << " bytes";
  }
}

// The fixed part of a frame is 18 characters: SOI, eight header digits, four LENGTH digits, four
// CHKSUM digits and CR. With 4094 INFO characters that makes 4112.
TEST(FrameEncode, LongestInfoFitsOneMoreByteThrows) {
  Frame frame{0x22, 0x01, 0x4A, 0x00, std::vector<std::uint8_t>(2047, 0x5A)};
  const std::string wire = encode(frame);
  ASSERT_EQ(4112u, wire.size());
  // LENGTH starts at index 9, after '~' and the eight digits of VER, ADR, CID1 and CID2. The
  // nibbles of FFE add up to 44, 12 modulo 16, so LCHKSUM is 4.
  EXPECT_EQ("4FFE", wire.substr(9, 4));
  EXPECT_TRUE(decode(wire).ok());

  // 2048 bytes need LENID 4096 = 0x1000, one more than twelve bits can hold.
  frame.info.push_back(0x5A);
  EXPECT_THROW(encode(frame), std::length_error);
}

// Covers an empty INFO, header bytes at both extremes, every byte value and the longest INFO. The
// second encode must reproduce the wire exactly, which works here because the first wire came from
// encode and is already upper case.
TEST(FrameRoundTrip, DecodeGivesBackWhatWasEncoded) {
  const Frame frames[] = {
      {0x22, 0x01, 0x4A, 0x00, {}},
      {0x00, 0x00, 0x00, 0x00, {0x00}},
      {0xFF, 0xFF, 0xFF, 0xFF, {0xFF, 0xFF}},
      {0x22, 0x07, 0x4A, 0x91, countingBytes(256)},
      {0x22, 0x01, 0x42, 0x44, countingBytes(2047)},
  };
  for (const auto& frame : frames) {
    const std::string wire = encode(frame);
    const DecodeResult result = decode(wire);
    ASSERT_TRUE(result.ok()) << errorName(result.error) << " for " << wire;
    EXPECT_EQ(fields(frame), fields(result.frame));
    // The result reports LENID in characters, so it is twice the number of INFO bytes.
    EXPECT_EQ(frame.info.size() * 2, result.lenid);
    EXPECT_EQ(wire, encode(result.frame));
  }
}

TEST(FrameDecode, ReadsTheExample) {
  const DecodeResult result = decode(kExample);
  ASSERT_TRUE(result.ok()) << errorName(result.error);
  EXPECT_EQ(fields(Frame{0x20, 0x01, 0x40, 0x43, {0x00}}), fields(result.frame));
  EXPECT_EQ(2, result.lenid);
}

// CHKSUM is taken over the characters as they arrived, without changing case first. Each
// lower-case letter adds 32 to the sum: the first wire adds up to 788 = 0x314 and carries fcec,
// where its upper-case form would add up to 724. The CHKSUM digits themselves may be in either
// case too.
TEST(FrameDecode, AcceptsLowerCaseSummedAsReceived) {
  const struct {
    std::string wire;
    Frame frame;
  } cases[] = {
      {"~2001404be00200fcec\r", {0x20, 0x01, 0x40, 0x4B, {0x00}}},
      {"~20014043e002abFCB8\r", {0x20, 0x01, 0x40, 0x43, {0xAB}}},
      {"~22014A00E002AbFCEC\r", {0x22, 0x01, 0x4A, 0x00, {0xAB}}},
  };
  for (const auto& c : cases) {
    const DecodeResult result = decode(c.wire);
    ASSERT_TRUE(result.ok()) << errorName(result.error) << " for " << c.wire;
    EXPECT_EQ(fields(c.frame), fields(result.frame));
  }
}

// INFO is read eight characters at a time and the rest one pair at a time:
// every length around a word, each digit in either case, and a decoder that
// reuses one result takes a short INFO after a long one without leftovers.
TEST(FrameDecode, InfoOfEveryLengthInEitherCase) {
  using smd::framework::frame::checksum;
  // Declared outside the loops so that one decoder sees all lengths in turn. The order matters: 17
  // is followed by 0 and 256 by 3, so bytes left over from the longer INFO would show.
  StreamDecoder stream;
  std::vector<Frame> streamed;
  // 8 to 15 bytes leave every even rest of a sixteen-character piece.
  const std::size_t lengths[] = {17, 0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 256, 3};
  for (const std::size_t n : lengths) {
    for (const bool lower : {false, true}) {
      const Frame frame{0x22, 0x01, 0x4A, 0x00, countingBytes(n)};
      std::string wire = encode(frame);
      if (lower) {
        // The last five characters are the four CHKSUM digits and CR, so this is where CHKSUM
        // begins. INFO runs from index 13 to here, and only INFO is lowered.
        const std::size_t checksumAt = wire.size() - 5;
        std::transform(wire.begin() + 13, wire.begin() + checksumAt, wire.begin() + 13,
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        char sum[5];
        // Lowering letters changes the character sum, so CHKSUM has to be computed again over the
        // changed text; otherwise decode would answer kBadChecksum instead of reading INFO.
        std::snprintf(sum, sizeof sum, "%04X",
                      checksum(wire.data() + 1, wire.data() + checksumAt));
        wire.replace(checksumAt, 4, sum);
      }
      const DecodeResult result = decode(wire);
      ASSERT_TRUE(result.ok()) << errorName(result.error) << " for " << wire;
      EXPECT_EQ(frame.info, result.frame.info) << wire;
      stream.feed(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(),
                  [&streamed](const DecodeResult& decoded, const std::string&) {
                    // Stores a copy of the frame, because the decoder hands over a reference and
                    // goes on to decode further frames.
                    streamed.push_back(decoded.frame);
                  });
      ASSERT_FALSE(streamed.empty());
      EXPECT_EQ(frame.info, streamed.back().info) << wire;
    }
  }
}

// Every character between SOI and EOI is checked, wherever it lies in the
// pieces the decoder reads at once: each neighbour of the hex ranges, at
// each place of frames short and long (whose last piece overlaps the one
// before it), is bad hex.
TEST(FrameDecode, NoHexDigitAnywhereIsBadHex) {
  // The first six stand directly below and above '0'-'9', 'A'-'F' and 'a'-'f'. The last three are
  // '0', 'A' and 'a' with the high bit set, which a check that masks bit 7 would take for digits.
  const char neighbours[] = {'/', ':', '@', 'G', '`', 'g', '\x00', '\xB0', '\xC1', '\xE1'};
  // INFO is twice as many characters as these byte counts, so the text between SOI and EOI ranges
  // from 16 to 96 characters.
  for (const std::size_t n : {0, 1, 2, 3, 5, 8, 9, 12, 15, 40}) {
    const std::string wire = encode(Frame{0x22, 0x01, 0x4A, 0x00, countingBytes(n)});
    // Index 0 and the last index are left out: damaging SOI or EOI gives other errors. Every
    // position between them is tried, LENGTH and CHKSUM included, so bad hex must be found before
    // either checksum is judged.
    for (std::size_t at = 1; at + 1 < wire.size(); ++at) {
      for (const char c : neighbours) {
        std::string bad = wire;
        bad[at] = c;
        EXPECT_EQ(FrameError::kBadHex, decode(bad).error)
            << n << " bytes, at " << at << " char " << int(c);
      }
    }
  }
}

// One damaged wire with the verdict it must get; what only labels a failure message.
struct BadFrame {
  const char* what;
  std::string wire;
  FrameError error;
  std::uint16_t lenid;  // as read, 0 where the decoder got no further
};

// Between '~' and CR this gives 4114 characters, one over the 4113 that are still decoded. It has
// to be defined above kBadFrames, since globals in one source file are initialised in order of
// definition.
const std::string kLongFill(4112, '0');

// Several rows fix which error wins. An empty input is too short, not without SOI, and a lone '~'
// lacks its EOI. Bad hex comes before LCHKSUM, LCHKSUM before CHKSUM. In the row with LENID 4 the
// CHKSUM is right, because C and 4 add up to the same as E and 2, so the length alone is at fault.
// LENID 1 matches its one INFO character but is odd, and half a byte cannot be decoded.
const BadFrame kBadFrames[] = {
    {"no SOI", "20014043E00200FD3B\r", FrameError::kMissingSoi, 0},
    {"noise before SOI", "x~20014043E00200FD3B\r", FrameError::kMissingSoi, 0},
    {"no EOI", "~20014043E00200FD3B", FrameError::kMissingEoi, 0},
    {"LF for CR", "~20014043E00200FD3B\n", FrameError::kMissingEoi, 0},
    {"SOI alone", "~", FrameError::kMissingEoi, 0},
    {"empty", "", FrameError::kTooShort, 0},
    {"SOI and EOI", "~\r", FrameError::kTooShort, 0},
    {"one short of LENID 0", "~22014A000000FDA\r", FrameError::kTooShort, 0},
    {"4114 bytes", "~" + kLongFill + "\r", FrameError::kTooLong, 0},
    {"G in header", "~2001404GE00200FD3B\r", FrameError::kBadHex, 0},
    // A digit or letter with its high bit set is no digit ('0' + 0x80, 'a' + 0x80).
    {"high bit in header", "~2001\xB0" "043E00200FD3B\r", FrameError::kBadHex, 0},
    {"high bit in INFO", "~20014043E002\xE1" "0FD3B\r", FrameError::kBadHex, 0},
    {"colon and at sign beside the ranges", "~200:@043E00200FD3B\r", FrameError::kBadHex, 0},
    {"blank in INFO", "~20014043E002 0FD3B\r", FrameError::kBadHex, 0},
    {"G in CHKSUM", "~20014043E00200FD3G\r", FrameError::kBadHex, 0},
    {"SOI inside", "~20014043E002~0FD3B\r", FrameError::kBadHex, 0},
    {"CR inside", "~20014043E002\r0FD3B\r", FrameError::kBadHex, 0},
    {"bad hex before bad LCHKSUM", "~20014043F002G0FD3A\r", FrameError::kBadHex, 0},
    {"LCHKSUM F, CHKSUM right", "~20014043F00200FD3A\r", FrameError::kBadLengthChecksum, 2},
    {"LCHKSUM F, CHKSUM wrong", "~20014043F00200FD3B\r", FrameError::kBadLengthChecksum, 2},
    {"LENID 2, 4 INFO characters", "~20014043E0020000FCDB\r", FrameError::kLengthMismatch, 2},
    {"LENID 4, 2 INFO characters", "~20014043C00400FD3B\r", FrameError::kLengthMismatch, 4},
    {"odd LENID", "~20014043F0010FD6B\r", FrameError::kLengthMismatch, 1},
    {"LENID FFF, 4113 bytes", "~200140433FFF" + std::string(4095, '0') + "FFFF\r",
     FrameError::kLengthMismatch, 0xFFF},
    {"CHKSUM off by one", "~20014043E00200FD3C\r", FrameError::kBadChecksum, 2},
    {"CHKSUM of the upper-case text", "~20014043e002abFD18\r", FrameError::kBadChecksum, 2},
};

TEST(FrameDecode, NamesEachError) {
  for (const auto& c : kBadFrames) {
    const DecodeResult result = decode(c.wire);
    EXPECT_EQ(c.error, result.error)
        << c.what << ": got " << errorName(result.error) << ", want " << errorName(c.error);
    // LENID is filled in as soon as the header has been read, even when the frame is then
    // rejected, so the later errors expect a value other than 0.
    EXPECT_EQ(c.lenid, result.lenid) << c.what;
  }
}

// The option lifts one check and leaves the others in force.
TEST(FrameDecode, ToleratesOnlyTheLengthChecksum) {
  const DecodeOptions tolerant{true};

  // LENID 002 needs LCHKSUM E; here it is F. The sender's CHKSUM FD3A covers that F, one more than
  // FD3B would allow for, so only LCHKSUM is wrong and the frame decodes.
  const DecodeResult wrongLchksum = decode("~20014043F00200FD3A\r", tolerant);
  ASSERT_TRUE(wrongLchksum.ok()) << errorName(wrongLchksum.error);
  EXPECT_EQ(fields(Frame{0x20, 0x01, 0x40, 0x43, {0x00}}), fields(wrongLchksum.frame));
  EXPECT_EQ(2, wrongLchksum.lenid);

  // The same header with the CHKSUM that belongs to E002: tolerating LCHKSUM does not correct the
  // character sum.
  EXPECT_EQ(FrameError::kBadChecksum, decode("~20014043F00200FD3B\r", tolerant).error);
  // LENID 4 needs LCHKSUM C, so D is tolerated, but only two INFO characters follow. CHKSUM does
  // not fit either, which shows that the length is compared first.
  EXPECT_EQ(FrameError::kLengthMismatch, decode("~20014043D00400FD3B\r", tolerant).error);
}

// The expected side is std::string, so characters are compared whatever string type errorName
// returns. Changing a name in the codec means changing it here as well.
TEST(FrameNames, ErrorNamesAreStable) {
  const std::pair<FrameError, std::string> cases[] = {
      {FrameError::kNone, "none"},
      {FrameError::kMissingSoi, "missing-soi"},
      {FrameError::kMissingEoi, "missing-eoi"},
      {FrameError::kTooShort, "too-short"},
      {FrameError::kBadHex, "bad-hex"},
      {FrameError::kBadLengthChecksum, "bad-lchksum"},
      {FrameError::kLengthMismatch, "length-mismatch"},
      {FrameError::kBadChecksum, "bad-chksum"},
      {FrameError::kTooLong, "too-long"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, errorName(c.first));
}

// The codes 0x07, 0x8F and 0x92 sit next to the known ranges, so a range test that is one too wide
// fails here.
TEST(FrameNames, ReturnCodes) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0x00, "normal"},
      {0x01, "VER error"},
      {0x02, "CHKSUM error"},
      {0x03, "LCHKSUM error"},
      {0x04, "CID2 invalid"},
      {0x05, "command format error"},
      {0x06, "invalid data"},
      {0x90, "ADR error"},
      {0x91, "internal communication error"},
      {0x07, "unknown"},
      {0x8F, "unknown"},
      {0x92, "unknown"},
      {0xFF, "unknown"},
  };
  // A std::uint8_t would be streamed as a character; widening it to int prints the number.
  for (const auto& c : cases) EXPECT_EQ(c.second, rtnName(c.first)) << int{c.first};
}

// Gives each test a fresh decoder and a sink that records every hand-over in order of arrival.
// Tests call feed() as often as they like and then look at seen_ and the decoder's counters.
class StreamDecoderTest : public ::testing::Test {
 protected:
  // Holds copies, because the sink receives both values by reference and they are examined after
  // later feeds.
  struct Seen {
    DecodeResult result;
    std::string raw;
  };

  void feed(const std::string& bytes) {
    decoder_.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), sink_);
  }

  std::vector<FrameError> errors() const {
    std::vector<FrameError> out;
    for (const auto& s : seen_) out.push_back(s.result.error);
    return out;
  }

  StreamDecoder decoder_;
  std::vector<Seen> seen_;
  // Captures this and not the decoder, so a test may assign a new decoder_ and go on using the
  // same sink.
  StreamDecoder::Sink sink_ = [this](const DecodeResult& result, const std::string& raw) {
    seen_.push_back({result, raw});
  };
};

// The smallest possible reads: the decoder has to keep its state from one call to the next, in the
// middle of a field or a byte's digit pair.
TEST_F(StreamDecoderTest, ByteAtATime) {
  const std::string wire = kExample + kResponse;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    feed(wire.substr(i, 1));
    // A frame is handed over on its CR, not before.
    const auto crsSoFar = std::count(wire.begin(), wire.begin() + i + 1, '\r');
    // Stops the test at the first wrong count, which also protects the indexing of seen_ below.
    ASSERT_EQ(static_cast<std::size_t>(crsSoFar), seen_.size()) << "after byte " << i;
  }
  EXPECT_EQ((std::vector<FrameError>{FrameError::kNone, FrameError::kNone}), errors());
  EXPECT_EQ(kExample, seen_[0].raw);
  EXPECT_EQ(kResponse, seen_[1].raw);
  EXPECT_EQ(fields(Frame{0x22, 0x01, 0x4A, 0x00, {0xAB, 0xCD, 0xEF, 0x00, 0xFF}}),
            fields(seen_[1].result.frame));
  EXPECT_EQ(0u, decoder_.pending());
  EXPECT_EQ(0u, decoder_.noiseBytes());
}

TEST(StreamDecoderSplit, EveryCutOfTwoReads) {
  const std::string wire = kExample + kResponse;
  // Both ends are included: at cut 0 the first read is empty, at wire.size() the second one is,
  // and an empty read must change nothing.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    std::vector<std::string> raws;
    StreamDecoder decoder;
    const StreamDecoder::Sink sink = [&](const DecodeResult& result, const std::string& raw) {
      EXPECT_TRUE(result.ok()) << errorName(result.error) << " at cut " << cut;
      raws.push_back(raw);
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
    decoder.feed(bytes, cut, sink);
    decoder.feed(bytes + cut, wire.size() - cut, sink);
    EXPECT_EQ((std::vector<std::string>{kExample, kResponse}), raws) << "cut " << cut;
  }
}

TEST_F(StreamDecoderTest, NoiseAndTwoFramesInOneRead) {
  // Five bytes come before the first '~' and one line feed lies between the frames, six noise
  // bytes in all. The letters after \xFF must not be hex digits, or the compiler would read them
  // as part of the escape.
  feed("\r\n\xFFzz" + kExample + "\n" + kResponse);
  EXPECT_EQ((std::vector<FrameError>{FrameError::kNone, FrameError::kNone}), errors());
  EXPECT_EQ(kExample, seen_[0].raw);
  EXPECT_EQ(kResponse, seen_[1].raw);
  EXPECT_EQ(6u, decoder_.noiseBytes());
}

// A failed check does not make the stream lose its place: the bad frame is handed over with its
// raw bytes and decoding resumes behind its CR.
TEST_F(StreamDecoderTest, BadFrameIsReportedAndTheNextOneDecodes) {
  feed("~20014043E00200FD3C\r" + kExample);
  EXPECT_EQ((std::vector<FrameError>{FrameError::kBadChecksum, FrameError::kNone}), errors());
  EXPECT_EQ("~20014043E00200FD3C\r", seen_[0].raw);
}

// A '~' inside an unfinished frame: the unfinished bytes are noise, counted
// as one cut frame, and the frame that follows decodes, however the bytes
// are split into reads.
TEST(StreamDecoderCut, SoiInsideAFrameDropsItAsNoise) {
  // Two unfinished starts, "~200140" and "~22", each interrupted by the '~' of a whole frame.
  const std::string wire = "~200140" + kExample + "~22" + "~" + kResponse.substr(1);
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    std::vector<std::string> raws;
    StreamDecoder decoder;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
    const auto sink = [&](const DecodeResult& result, const std::string& raw) {
      EXPECT_TRUE(result.ok()) << errorName(result.error) << " at cut " << cut;
      raws.push_back(raw);
    };
    decoder.feed(bytes, cut, sink);
    decoder.feed(bytes + cut, wire.size() - cut, sink);
    EXPECT_EQ((std::vector<std::string>{kExample, kResponse}), raws) << "cut " << cut;
    EXPECT_EQ(2u, decoder.cutFrames()) << "cut " << cut;
    // The 7 and 3 bytes of the two cut frames, their own '~' included. The sum must not depend on
    // whether the cut falls inside a dropped part.
    EXPECT_EQ(7u + 3u, decoder.noiseBytes()) << "cut " << cut;
    EXPECT_EQ(0u, decoder.pending()) << "cut " << cut;
  }
}

// Inside a frame, a read is taken up to its first CR or '~' wherever that
// lies: in each of a read's sixteen-character steps and in the last few
// characters after them, for reads of every length up to three steps.
TEST(StreamDecoderRun, EndsAtTheFirstCrOrSoiAnywhereInARead) {
  for (std::size_t length = 1; length <= 48; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char stop : {'\r', '~'}) {
        std::string read(length, '0');
        read[at] = stop;
        // A second stop character behind the first one: if the scan took the '~' instead of the
        // earlier CR, the frame would be counted as cut and not handed over.
        if (stop == '\r' && at + 1 < length) read[at + 1] = '~';  // after the CR: the next frame
        std::vector<std::string> raws;
        StreamDecoder decoder;
        // The result is ignored, since none of these zero-filled frames passes the decoder's
        // checks; only the extent of the raw bytes matters here.
        const auto sink = [&raws](const DecodeResult&, const std::string& raw) {
          raws.push_back(raw);
        };
        // Starts a frame in a read of its own, so that the read under test begins inside it.
        const std::string head = "~2001";
        decoder.feed(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), sink);
        decoder.feed(reinterpret_cast<const std::uint8_t*>(read.data()), read.size(), sink);
        const std::string where = std::to_string(length) + " at " + std::to_string(at);
        if (stop == '\r') {
          ASSERT_FALSE(raws.empty()) << where;
          EXPECT_EQ(head + read.substr(0, at + 1), raws.front()) << where;
          EXPECT_EQ(0u, decoder.cutFrames()) << where;
        } else {
          // The unfinished frame is cut at the '~', which begins the next.
          EXPECT_TRUE(raws.empty()) << where;
          EXPECT_EQ(1u, decoder.cutFrames()) << where;
          // What is dropped is the head and the characters before '~'; what is pending is '~' and
          // everything after it. With length 20 and '~' at 3, that is 5 + 3 = 8 noise bytes and 17
          // pending.
          EXPECT_EQ(head.size() + at, decoder.noiseBytes()) << where;
          EXPECT_EQ(length - at, decoder.pending()) << where;
        }
      }
    }
  }
}

// A frame may have 4113 bytes including its CR. Once that many have arrived without one, the
// decoder reports kTooLong and gives the frame up, so a lost CR cannot make the buffer grow
// without bound.
TEST_F(StreamDecoderTest, NoCrWithinTheLongestFrameIsTooLong) {
  feed("~" + std::string(4200, '0'));
  ASSERT_EQ(std::vector<FrameError>{FrameError::kTooLong}, errors());
  // The reported bytes are '~' and 4112 zeros, exactly the limit.
  EXPECT_EQ("~" + std::string(4112, '0'), seen_[0].raw);
  EXPECT_EQ(0u, decoder_.pending());

  // The rest of the run-on is noise, up to the next SOI.
  feed("\r" + kExample);
  EXPECT_EQ((std::vector<FrameError>{FrameError::kTooLong, FrameError::kNone}), errors());
  // Of the 4200 zeros 4112 went into the reported frame, leaving 88, and the CR adds one. Bytes
  // that were handed over as a frame do not count as noise.
  EXPECT_EQ(88u + 1u, decoder_.noiseBytes());
}

// The longest valid frame has 4112 bytes, yet the stream has to accept 4113, because an odd LENID
// of 0xFFF deserves its own error rather than kTooLong.
TEST_F(StreamDecoderTest, FramesUpToTheLimitAreDecoded) {
  const std::string longest = encode({0x22, 0x01, 0x4A, 0x00, countingBytes(2047)});
  ASSERT_EQ(4112u, longest.size());
  // 4113 bytes with the CR: no longer too long, but LENID FFF is odd.
  const std::string oddLenid = "~200140433FFF" + std::string(4095, '0') + "FFFF\r";
  ASSERT_EQ(4113u, oddLenid.size());

  feed(longest + oddLenid);
  EXPECT_EQ((std::vector<FrameError>{FrameError::kNone, FrameError::kLengthMismatch}), errors());
}

// After the reset the decoder is looking for a SOI again, so the rest of the old frame, eight
// characters and CR, is noise. The eleven bytes dropped by reset() are not added to that count.
TEST_F(StreamDecoderTest, ResetDropsThePartialFrame) {
  feed("~20014043E0");
  EXPECT_EQ(11u, decoder_.pending());
  decoder_.reset();
  EXPECT_EQ(0u, decoder_.pending());

  feed("0200FD3B\r" + kExample);
  EXPECT_EQ(std::vector<FrameError>{FrameError::kNone}, errors());
  EXPECT_EQ(kExample, seen_[0].raw);
  EXPECT_EQ(9u, decoder_.noiseBytes());
}

TEST_F(StreamDecoderTest, PassesItsOptionsToTheDecoder) {
  // Replaces the fixture's strict decoder. The frame below has LCHKSUM F where E is due, so it
  // decodes only if the option reaches the frame decoder.
  decoder_ = StreamDecoder(DecodeOptions{true});
  feed("~20014043F00200FD3A\r");
  EXPECT_EQ(std::vector<FrameError>{FrameError::kNone}, errors());
}

// The build may name both places; without it the copy beside this file is used.
std::string peerFramesPath() {
  const std::string source = __FILE__;
  // Keeps the directory with its trailing slash. Without a slash in the name find_last_of returns
  // npos, and npos + 1 is 0, so the paths become relative to the working directory.
  const std::string here = source.substr(0, source.find_last_of('/') + 1);
  const std::vector<std::string> candidates = {
#ifdef PEER_FRAMES_PATH
      PEER_FRAMES_PATH,
#endif
      here + "data/peer-frames.txt",
#ifdef PEER_FRAMES_SHARED_PATH
      PEER_FRAMES_SHARED_PATH,
#endif
      here + "../../../shared/testdata/peer-frames.txt",
  };
  // The first candidate that opens wins, so a path named by the build goes before the copy next to
  // it in the list.
  for (const auto& path : candidates) {
    if (std::ifstream(path)) return path;
  }
  // With no file found, loadPeerFrames returns no frames and the count check in each test fails.
  return {};
}

// Returns the lines without line end; blank lines and lines starting with '#' are skipped. The
// tests add the CR themselves.
std::vector<std::string> loadPeerFrames() {
  std::vector<std::string> frames;
  std::ifstream in(peerFramesPath());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') frames.push_back(line);
  }
  return frames;
}

TEST(PeerFrames, EachDecodesAndEncodesBackByteForByte) {
  const std::vector<std::string> frames = loadPeerFrames();
  // The fixed count keeps a missing or shortened file from passing as a loop over nothing. It has
  // to change together with the data file.
  ASSERT_EQ(95u, frames.size()) << "read from '" << peerFramesPath() << "'";
  for (const auto& line : frames) {
    const std::string wire = line + "\r";
    const DecodeResult result = decode(wire);
    ASSERT_TRUE(result.ok()) << errorName(result.error) << " for " << line;
    // Without its CR a frame is 17 characters longer than its INFO.
    EXPECT_EQ(line.size() - 17, result.lenid) << line;
    EXPECT_EQ(wire, encode(result.frame));
  }
}

// Many frames in one read: each must come out separately, in order and with its own CR, and
// nothing between them may be taken for noise.
TEST(PeerFrames, AllInOneReadThroughTheStream) {
  const std::vector<std::string> frames = loadPeerFrames();
  ASSERT_EQ(95u, frames.size());
  std::string wire;
  for (const auto& line : frames) wire += line + "\r";

  std::vector<std::string> raws;
  StreamDecoder decoder;
  decoder.feed(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(),
               [&](const DecodeResult& result, const std::string& raw) {
                 EXPECT_TRUE(result.ok()) << errorName(result.error) << " for " << raw;
                 raws.push_back(raw);
               });
  ASSERT_EQ(95u, raws.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i] + "\r", raws[i]);
  EXPECT_EQ(0u, decoder.noiseBytes());
}

}  // namespace
