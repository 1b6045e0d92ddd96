#include "smdhost/framework/frame_codec.h"

#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace smd::framework::frame {
namespace {

//   0 1 2 3 4 5 6 7 8 9 10 11 12 13 ...       n-5 .. n-2  n-1
//   ~ VER ADR CID1 CID2 LENGTH      INFO...    CHKSUM      CR
constexpr std::size_t kVerAt = 1;
constexpr std::size_t kLengthAt = 9;
constexpr std::size_t kInfoAt = 13;
constexpr std::size_t kChecksumChars = 4;
static_assert(kInfoAt + kChecksumChars + 1 == kOverhead,
              "header, checksum and EOI make up the overhead");
constexpr std::size_t kMaxInfoBytes = kMaxLenid / 2;

// Eight characters in a word, whatever their order in it: the high bit of
// each byte that is no hex digit set, the rest clear. (Each range test adds
// to bytes below 0x80, so no byte carries into the next.)
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t bytesWithin(std::uint64_t low7, unsigned from, unsigned to) {
  return (low7 + kOnes * (0x80 - from)) & ~(low7 + kOnes * (0x7F - to)) & kHighBits;
}
constexpr std::uint64_t notHexDigits(std::uint64_t word) {
  const std::uint64_t low7 = word & ~kHighBits;
  const std::uint64_t digits = bytesWithin(low7, '0', '9');
  const std::uint64_t letters = bytesWithin(low7 | kOnes * 0x20, 'a', 'f');
  return (word & kHighBits) | (~(digits | letters) & kHighBits);
}
static_assert(notHexDigits(0x3039414661664630ULL) == 0, "digits and both cases pass");
static_assert(notHexDigits(0x2F3A40476067B0FFULL) == kHighBits, "their neighbours do not");

// The sum of a word's eight bytes.
constexpr unsigned byteSum(std::uint64_t word) {
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFULL;
  const std::uint64_t pairs = (word & kEven) + ((word >> 8) & kEven);
  return static_cast<unsigned>((pairs * 0x0001000100010001ULL) >> 48);
}
static_assert(byteSum(0xFFFFFFFFFFFFFFFFULL) == 8 * 255, "no lane overflows");

// Eight hex digits as they lie in memory, the first one lowest; the four
// bytes they spell, the first one lowest. Callers have already checked that
// every character is a hex digit: its value is then its low four bits, and
// nine more for a letter of either case (the only digits with bit 6 set).
std::uint64_t loadDigits(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}
constexpr std::uint32_t infoBytes(std::uint64_t digits) {
  const std::uint64_t values = (digits & (kOnes * 0x0F)) + ((digits >> 6) & kOnes) * 9;
  // Each pair's first digit over its second, then the pairs side by side.
  constexpr std::uint64_t kLowNibbles = 0x000F000F000F000FULL;
  std::uint64_t pairs = ((values & kLowNibbles) << 4) | ((values >> 8) & kLowNibbles);
  pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFULL;
  return static_cast<std::uint32_t>(pairs | (pairs >> 16));
}
static_assert(infoBytes(0x3736353433323130ULL) == 0x67452301u, "digits, first one lowest");
static_assert(infoBytes(0x6665646346454443ULL) == 0xEFCDEFCDu, "letters of both cases");

#if defined(__SSE2__)
// The same for sixteen characters in a register. A lane of all ones for
// each character that is a hex digit of either case, zero for the rest.
__m128i hexDigitLanes(__m128i chars) {
  // Signed compares: each range is moved to start at -128.
  const __m128i digits = _mm_sub_epi8(chars, _mm_set1_epi8(static_cast<char>('0' - 128)));
  const __m128i letters = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)),
                                       _mm_set1_epi8(static_cast<char>('a' - 128)));
  return _mm_or_si128(_mm_cmplt_epi8(digits, _mm_set1_epi8(-128 + 10)),
                      _mm_cmplt_epi8(letters, _mm_set1_epi8(-128 + 6)));
}
// The eight bytes sixteen checked hex digits spell, in the low half.
__m128i infoLanes(__m128i chars) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i letter = _mm_and_si128(_mm_srli_epi16(chars, 6), one);
  const __m128i values = _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                                      _mm_add_epi8(_mm_slli_epi16(letter, 3), letter));
  // Each pair's first digit over its second, in the pair's low byte.
  const __m128i pairs = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(values, 4), _mm_set1_epi16(0xF0)),
                                     _mm_srli_epi16(values, 8));
  return _mm_packus_epi16(pairs, pairs);
}
// Sixteen digit values, one a lane, as upper-case hex characters.
__m128i hexChars(__m128i nibbles) {
  const __m128i letters = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')),
                      _mm_and_si128(letters, _mm_set1_epi8('A' - '0' - 10)));
}
#endif

// A hex digit's value: its low four bits, and nine more for a letter of
// either case (the only digits with bit 6 set). The byte two digits spell,
// and the 16-bit word four spell, first digit highest. Callers have already
// checked that every character is a hex digit.
constexpr unsigned digitValue(std::uint8_t c) { return (c & 0x0Fu) + 9u * ((c >> 6) & 1u); }
unsigned readHex2(const std::uint8_t* at) { return digitValue(at[0]) << 4 | digitValue(at[1]); }
unsigned readHex4(const std::uint8_t* at) { return readHex2(at) << 8 | readHex2(at + 2); }

// A digit value's upper-case hex character: seven more past '9' for 10 … 15.
constexpr char hexDigit(unsigned value) {
  return static_cast<char>('0' + value + 7 * ((value + 6) >> 4));
}
static_assert(hexDigit(0) == '0' && hexDigit(9) == '9' && hexDigit(10) == 'A' &&
                  hexDigit(15) == 'F',
              "digits, then upper-case letters");

// Writes a byte's two upper-case hex characters at `out`; the sum of their
// codes, which CHKSUM adds up.
unsigned putByte(char* out, std::uint8_t byte) {
  const char high = hexDigit(byte >> 4u);
  const char low = hexDigit(byte & 0xFu);
  out[0] = high;
  out[1] = low;
  return static_cast<unsigned char>(high) + static_cast<unsigned char>(low);
}

}  // namespace

const char* errorName(FrameError error) {
  switch (error) {
    case FrameError::kNone: return "none";
    case FrameError::kMissingSoi: return "missing-soi";
    case FrameError::kMissingEoi: return "missing-eoi";
    case FrameError::kTooShort: return "too-short";
    case FrameError::kBadHex: return "bad-hex";
    case FrameError::kBadLengthChecksum: return "bad-lchksum";
    case FrameError::kLengthMismatch: return "length-mismatch";
    case FrameError::kBadChecksum: return "bad-chksum";
    case FrameError::kTooLong: return "too-long";
  }
  return "unknown";
}

const char* rtnName(std::uint8_t rtn) {
  switch (rtn) {
    case 0x00: return "normal";
    case 0x01: return "VER error";
    case 0x02: return "CHKSUM error";
    case 0x03: return "LCHKSUM error";
    case 0x04: return "CID2 invalid";
    case 0x05: return "command format error";
    case 0x06: return "invalid data";
    case 0x90: return "ADR error";
    case 0x91: return "internal communication error";
    default: return "unknown";
  }
}

std::uint16_t lengthField(std::uint16_t lenid) {
  if (lenid > kMaxLenid) throw std::length_error("LENID above 0xFFF");
  const unsigned digitSum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
  const unsigned lchksum = (0x10 - digitSum % 0x10) & 0xF;
  return static_cast<std::uint16_t>(lchksum << 12 | lenid);
}

std::uint16_t checksum(const char* begin, const char* end) {
  unsigned sum = 0;
  for (const char* p = begin; p != end; ++p) sum += static_cast<unsigned char>(*p);
  return static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFF));
}

std::size_t encodeInto(char* out, std::size_t capacity, std::uint8_t ver, std::uint8_t adr,
                       std::uint8_t cid1, std::uint8_t cid2, const std::uint8_t* info,
                       std::size_t count) {
  if (count > kMaxInfoBytes) {
    throw std::length_error("frame INFO longer than LENID can count");
  }
  // LENID counts ASCII characters: two per payload byte.
  const auto lenid = static_cast<std::uint16_t>(count * 2);
  const std::size_t size = kOverhead + lenid;
  if (out == nullptr || capacity < size) {
    return 0;
  }
  char* at = out;
  *at++ = static_cast<char>(kSoi);
  const std::uint16_t length = lengthField(lenid);
  const std::uint8_t header[] = {ver, adr, cid1, cid2, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
  // The checksum covers the header's and INFO's characters, summed as they
  // are written.
  unsigned sum = 0;
  for (const std::uint8_t byte : header) {
    sum += putByte(at, byte);
    at += 2;
  }
  const std::uint8_t* from = info;
  const std::uint8_t* const end = info + count;
#if defined(__SSE2__)
  // Sixteen bytes to thirty-two characters at a time; single bytes take
  // the rest.
  {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi8(0x0F);
    __m128i sums = zero;
    for (; end - from >= 16; from += 16, at += 32) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
      const __m128i first = hexChars(_mm_unpacklo_epi8(high, _mm_and_si128(bytes, low)));
      const __m128i second = hexChars(_mm_unpackhi_epi8(high, _mm_and_si128(bytes, low)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), first);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), second);
      sums =
          _mm_add_epi64(sums, _mm_add_epi64(_mm_sad_epu8(first, zero), _mm_sad_epu8(second, zero)));
    }
    sum += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; from != end; ++from, at += 2) sum += putByte(at, *from);
  const auto chksum = static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFF));
  putByte(at, static_cast<std::uint8_t>(chksum >> 8));
  putByte(at + 2, static_cast<std::uint8_t>(chksum & 0xFF));
  at[4] = static_cast<char>(kEoi);
  return size;
}

std::string encode(const Frame& frame) {
  if (frame.info.size() > kMaxInfoBytes) {
    throw std::length_error("frame INFO longer than LENID can count");
  }
  std::string out(kOverhead + frame.info.size() * 2, '\0');
  encodeInto(&out[0], out.size(), frame.ver, frame.adr, frame.cid1, frame.cid2,
             frame.info.data(), frame.info.size());
  return out;
}

void decodeInto(const std::uint8_t* bytes, std::size_t count, const DecodeOptions& options,
                DecodeResult& result) {
  result.error = FrameError::kNone;
  result.lenid = 0;
  result.frame.ver = result.frame.adr = result.frame.cid1 = result.frame.cid2 = 0;
  // INFO keeps its size until it is known: a good frame overwrites it, so
  // only what it has beyond the earlier frame's INFO is cleared first.
  const auto fail = [&result](FrameError error, std::uint16_t lenid = 0) {
    result.error = error;
    result.lenid = lenid;
    result.frame.info.clear();
  };
  if (count == 0) return fail(FrameError::kTooShort);
  if (bytes[0] != kSoi) return fail(FrameError::kMissingSoi);
  if (bytes[count - 1] != kEoi) return fail(FrameError::kMissingEoi);
  if (count < kOverhead) return fail(FrameError::kTooShort);
  if (count > kMaxFrameBytes) return fail(FrameError::kTooLong);

  // One pass checks every character for hex and sums those the checksum
  // covers; the checks then come in their order. The pass goes by pointer
  // and a word or a register at a time, the last characters by words that
  // end where they end.
  const std::uint8_t* const checksumAt = bytes + (count - 1 - kChecksumChars);
  unsigned sum = 0;
  std::uint64_t notHex = 0;  // a high bit for each character of a word that is no digit
  const std::uint8_t* at = bytes + kVerAt;
#if defined(__SSE2__)
  // Sixteen characters at a time where the machine has the registers for
  // them; the words below take the rest.
  {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    __m128i allHex = _mm_cmpeq_epi8(zero, zero);
    for (; checksumAt - at >= 16; at += 16) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      sums = _mm_add_epi64(sums, _mm_sad_epu8(chars, zero));
      allHex = _mm_and_si128(allHex, hexDigitLanes(chars));
    }
    sum += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    if (_mm_movemask_epi8(allHex) != 0xFFFF) notHex = kHighBits;
  }
#endif
  for (; checksumAt - at >= 8; at += 8) {
    const std::uint64_t word = loadDigits(at);
    notHex |= notHexDigits(word);
    sum += byteSum(word);
  }
  // Fewer than eight characters before CHKSUM are left: the word that ends
  // with them (a frame has thirteen before CHKSUM) adds them alone to the
  // sum, its first ones summed already. Then the word that ends with CHKSUM.
  if (at != checksumAt) {
    const std::uint64_t word = loadDigits(checksumAt - 8);
    notHex |= notHexDigits(word);
    sum += byteSum(word >> (8 * (8 - static_cast<unsigned>(checksumAt - at))));
  }
  notHex |= notHexDigits(loadDigits(checksumAt - 4));
  if (notHex != 0) return fail(FrameError::kBadHex);

  const unsigned length = readHex4(bytes + kLengthAt);
  const auto lenid = static_cast<std::uint16_t>(length & kMaxLenid);
  if (length != lengthField(lenid) && !options.tolerateLengthChecksum) {
    return fail(FrameError::kBadLengthChecksum, lenid);
  }
  const auto infoChars = static_cast<std::size_t>(checksumAt - (bytes + kInfoAt));
  if (lenid != infoChars || lenid % 2 != 0) {
    return fail(FrameError::kLengthMismatch, lenid);
  }

  // Summed as received: a controller answering in lower case summed lower case.
  if (readHex4(checksumAt) != static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFF))) {
    return fail(FrameError::kBadChecksum, lenid);
  }

  result.lenid = lenid;
  result.frame.ver = static_cast<std::uint8_t>(readHex2(bytes + 1));
  result.frame.adr = static_cast<std::uint8_t>(readHex2(bytes + 3));
  result.frame.cid1 = static_cast<std::uint8_t>(readHex2(bytes + 5));
  result.frame.cid2 = static_cast<std::uint8_t>(readHex2(bytes + 7));
  result.frame.info.resize(lenid / 2);
  std::uint8_t* info = result.frame.info.data();
  at = bytes + kInfoAt;
#if defined(__SSE2__)
  for (; checksumAt - at >= 16; at += 16, info += 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(info),
                     infoLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
  }
#endif
  for (; checksumAt - at >= 8; at += 8, info += 4) {
    const std::uint32_t four = infoBytes(loadDigits(at));
    info[0] = static_cast<std::uint8_t>(four);
    info[1] = static_cast<std::uint8_t>(four >> 8);
    info[2] = static_cast<std::uint8_t>(four >> 16);
    info[3] = static_cast<std::uint8_t>(four >> 24);
  }
  for (; at != checksumAt; at += 2) *info++ = static_cast<std::uint8_t>(readHex2(at));
}

DecodeResult decode(const std::uint8_t* bytes, std::size_t count, const DecodeOptions& options) {
  DecodeResult result;
  decodeInto(bytes, count, options, result);
  return result;
}

DecodeResult decode(const std::string& wire, const DecodeOptions& options) {
  return decode(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), options);
}

// The buffers grow to the largest frame seen and keep their room: past the
// first frames of a line no byte costs an allocation, and a device whose
// responses are short does not hold room for the longest frame possible.
StreamDecoder::StreamDecoder(DecodeOptions options) : options_(options) {}

std::size_t StreamDecoder::awaitedBytes() const {
  const std::size_t have = frame_.size();
  if (have == 0) {
    return 0;
  }
  if (have < kInfoAt) {
    return kOverhead - have;
  }
  const auto* length = reinterpret_cast<const std::uint8_t*>(frame_.data()) + kLengthAt;
  // A digit's value is below 16, anything else's table entry has the high bits.
  if (((kHex.value[length[0]] | kHex.value[length[1]] | kHex.value[length[2]] |
        kHex.value[length[3]]) &
       0xF0) != 0) {
    return 0;
  }
  const std::size_t whole = kOverhead + (readHex4(length) & kMaxLenid);
  return whole > have ? whole - have : 0;
}

std::size_t StreamDecoder::skipPlain(const std::uint8_t* bytes, std::size_t count) {
  if (frame_.empty()) {
    const void* soi = std::memchr(bytes, kSoi, count);
    const std::size_t run =
        soi != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(soi) - bytes)
                       : count;
    noise_ += run;
    return run;
  }
  // take() sees the byte that brings the frame to its largest size.
  const std::size_t room =
      frame_.size() + 1 < kMaxFrameBytes ? kMaxFrameBytes - 1 - frame_.size() : 0;
  const std::size_t limit = count < room ? count : room;
  // Up to the first CR, then up to the first '~' before it.
  const void* eoi = std::memchr(bytes, kEoi, limit);
  const std::size_t span =
      eoi != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(eoi) - bytes)
                     : limit;
  const void* soi = std::memchr(bytes, kSoi, span);
  const std::size_t run =
      soi != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(soi) - bytes)
                     : span;
  frame_.append(reinterpret_cast<const char*>(bytes), run);
  return run;
}

bool StreamDecoder::take(std::uint8_t byte) {
  if (frame_.empty()) {
    if (byte == kSoi) {
      frame_.push_back(static_cast<char>(byte));
    } else {
      ++noise_;
    }
    return false;
  }
  if (byte == kSoi) {
    // The unfinished frame lost its end: it is noise, and this '~' begins
    // the next frame.
    noise_ += frame_.size();
    ++cut_;
    frame_.clear();
    frame_.push_back(static_cast<char>(byte));
    return false;
  }
  frame_.push_back(static_cast<char>(byte));
  if (byte == kEoi) {
    decodeInto(reinterpret_cast<const std::uint8_t*>(frame_.data()), frame_.size(), options_,
               result_);
    return true;
  }
  // A full buffer with no CR yet can only end in a frame above the maximum.
  if (frame_.size() < kMaxFrameBytes) {
    return false;
  }
  result_.error = FrameError::kTooLong;
  result_.lenid = 0;
  result_.frame.info.clear();
  return true;
}

}  // namespace smd::framework::frame
