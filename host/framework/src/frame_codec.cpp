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

constexpr char kHexDigits[] = "0123456789ABCDEF";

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

// Four checked hex digits as they lie in memory, the first one lowest: the
// 16-bit number they spell, the first digit highest (LENGTH, CHKSUM).
constexpr unsigned fourDigits(std::uint32_t digits) {
  const std::uint32_t values = (digits & 0x0F0F0F0Fu) + ((digits >> 6) & 0x01010101u) * 9;
  const std::uint32_t pairs = ((values & 0x000F000Fu) << 4) | ((values >> 8) & 0x000F000Fu);
  return (pairs & 0xFFu) << 8 | (pairs >> 16 & 0xFFu);
}
static_assert(fourDigits(0x33323130u) == 0x0123u, "digits, first one highest");
static_assert(fourDigits(0x66654241u) == 0xABEFu, "letters of both cases");
unsigned readFourDigits(const std::uint8_t* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return fourDigits(word);
}

#if defined(__SSE2__)
// Sixteen lanes that keep the last n of sixteen: loaded from kLastLanes + n.
alignas(16) constexpr std::uint8_t kLastLanes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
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
#endif

// Each byte's two upper-case hex characters, and the sum of their codes.
struct HexPairs {
  char chars[256][2];
  std::uint16_t sum[256];
  constexpr HexPairs() : chars(), sum() {
    for (int b = 0; b < 256; ++b) {
      chars[b][0] = kHexDigits[b >> 4];
      chars[b][1] = kHexDigits[b & 0xF];
      sum[b] = static_cast<std::uint16_t>(static_cast<unsigned char>(chars[b][0]) +
                                          static_cast<unsigned char>(chars[b][1]));
    }
  }
};
constexpr HexPairs kHexPairs;

// A byte's two characters written as one 16-bit store, their sum added.
char* putByte(char* out, std::uint8_t byte, unsigned& sum) {
  std::memcpy(out, kHexPairs.chars[byte], 2);
  sum += kHexPairs.sum[byte];
  return out + 2;
}

// LENGTH for a LENID already known to fit in 12 bits.
constexpr std::uint16_t lengthOf(unsigned lenid) {
  const unsigned digitSum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
  const unsigned lchksum = (0x10 - digitSum % 0x10) & 0xF;
  return static_cast<std::uint16_t>(lchksum << 12 | lenid);
}

// The characters before the first CR or '~' of `count`, as many as there
// are: with SSE2 both are looked for at once, sixteen characters a step,
// the last step overlapping the one before; else up to the first CR, then
// up to the first '~' before it.
std::size_t plainRun(const std::uint8_t* bytes, std::size_t count) {
#if defined(__SSE2__)
  if (count >= 16) {
    const __m128i eoi = _mm_set1_epi8(static_cast<char>(kEoi));
    const __m128i soi = _mm_set1_epi8(static_cast<char>(kSoi));
    const auto stops = [&](std::size_t at) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      return static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(chars, eoi), _mm_cmpeq_epi8(chars, soi))));
    };
    std::size_t at = 0;
    for (; count - at >= 16; at += 16) {
      const unsigned found = stops(at);
      if (found != 0) return at + static_cast<std::size_t>(__builtin_ctz(found));
    }
    if (at == count) return count;
    // The last sixteen, less those the steps above have seen.
    const unsigned found = stops(count - 16) >> (16 - (count - at));
    return found != 0 ? at + static_cast<std::size_t>(__builtin_ctz(found)) : count;
  }
#endif
  const void* eoi = std::memchr(bytes, kEoi, count);
  const std::size_t span =
      eoi != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(eoi) - bytes)
                     : count;
  const void* soi = std::memchr(bytes, kSoi, span);
  return soi != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(soi) - bytes)
                        : span;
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
  return lengthOf(lenid);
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
  const std::uint16_t length = lengthOf(lenid);
  // Each byte's two characters and their sum from the table; the checksum
  // covers the header's and INFO's characters.
  unsigned sum = 0;
  at = putByte(at, ver, sum);
  at = putByte(at, adr, sum);
  at = putByte(at, cid1, sum);
  at = putByte(at, cid2, sum);
  at = putByte(at, static_cast<std::uint8_t>(length >> 8), sum);
  at = putByte(at, static_cast<std::uint8_t>(length & 0xFF), sum);
  for (std::size_t i = 0; i < count; ++i) at = putByte(at, info[i], sum);
  const auto chksum = static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFF));
  unsigned unused = 0;
  at = putByte(at, static_cast<std::uint8_t>(chksum >> 8), unused);
  at = putByte(at, static_cast<std::uint8_t>(chksum & 0xFF), unused);
  *at++ = static_cast<char>(kEoi);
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
  // covers; the checks then come in their order.
  const std::size_t checksumAt = count - 1 - kChecksumChars;
  unsigned sum = 0;
  std::uint8_t seen = 0;  // the bits of every character's digit value
  std::uint64_t notHex = 0;  // a high bit for each character of a word that is no digit
  std::size_t i = kVerAt;
  bool checkedToEoi = false;  // the CHKSUM characters too
  // Where the long check below ran: VER to LENGTH (six bytes, the first one
  // lowest) and CHKSUM (the last two bytes), spelled out by the same steps.
  std::uint64_t headBytes = 0;
  std::uint64_t tailBytes = 0;
#if defined(__SSE2__)
  // Sixteen characters at a time where the machine has the registers for
  // them; the words and single characters below take the rest.
  {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    __m128i allHex = _mm_cmpeq_epi8(zero, zero);
    for (; checksumAt - i >= 16; i += 16) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      sums = _mm_add_epi64(sums, _mm_sad_epu8(chars, zero));
      allHex = _mm_and_si128(allHex, hexDigitLanes(chars));
    }
    // A frame of sixteen more: the rest from the sixteen characters that
    // end where the summed ones end, those summed already masked off the
    // sum (checked twice, they change nothing), and the sixteen that end
    // at EOI for the CHKSUM characters.
    if (checksumAt >= kVerAt + 16) {
      const __m128i chars =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + checksumAt - 16));
      const __m128i fresh =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + (checksumAt - i)));
      sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(chars, fresh), zero));
      allHex = _mm_and_si128(allHex, hexDigitLanes(chars));
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + count - 17));
      allHex = _mm_and_si128(allHex, hexDigitLanes(last));
      i = checksumAt;
      checkedToEoi = true;
      // Pairs start at odd places up to INFO and on, and EOI is 17 places
      // after one: both pieces spell whole bytes.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&headBytes),
                       infoLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + kVerAt))));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&tailBytes), infoLanes(last));
    }
    sum += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    if (_mm_movemask_epi8(allHex) != 0xFFFF) notHex = kHighBits;
  }
#endif
  for (; checksumAt - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    notHex |= notHexDigits(word);
    sum += byteSum(word);
  }
  for (; i < checksumAt; ++i) {
    sum += bytes[i];
    seen |= kHex.value[bytes[i]];
  }
  // The four CHKSUM characters, in a word whose other half is digits.
  if (!checkedToEoi) {
    std::uint32_t four;
    std::memcpy(&four, bytes + checksumAt, sizeof four);
    notHex |= notHexDigits(four | 0x3030303000000000ULL);
  }
  if ((seen & 0xF0) != 0 || notHex != 0) return fail(FrameError::kBadHex);

  const unsigned length =
      checkedToEoi ? static_cast<unsigned>((headBytes >> 32 & 0xFF) << 8 | (headBytes >> 40 & 0xFF))
                   : readFourDigits(bytes + kLengthAt);
  const auto lenid = static_cast<std::uint16_t>(length & kMaxLenid);
  if (length != lengthOf(lenid) && !options.tolerateLengthChecksum) {
    return fail(FrameError::kBadLengthChecksum, lenid);
  }
  const std::size_t infoChars = checksumAt - kInfoAt;
  if (lenid != infoChars || lenid % 2 != 0) {
    return fail(FrameError::kLengthMismatch, lenid);
  }

  // Summed as received: a controller answering in lower case summed lower case.
  static_assert(kChecksumChars == 4, "CHKSUM is read as four digits");
  const unsigned chksum =
      checkedToEoi ? static_cast<unsigned>((tailBytes >> 48 & 0xFF) << 8 | (tailBytes >> 56))
                   : readFourDigits(bytes + checksumAt);
  if (chksum != static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFF))) {
    return fail(FrameError::kBadChecksum, lenid);
  }

  result.lenid = lenid;
  // VER ADR CID1 CID2: eight digits, four bytes, the first one lowest.
  const std::uint32_t header = checkedToEoi ? static_cast<std::uint32_t>(headBytes)
                                            : infoBytes(loadDigits(bytes + kVerAt));
  result.frame.ver = static_cast<std::uint8_t>(header);
  result.frame.adr = static_cast<std::uint8_t>(header >> 8);
  result.frame.cid1 = static_cast<std::uint8_t>(header >> 16);
  result.frame.cid2 = static_cast<std::uint8_t>(header >> 24);
  result.frame.info.resize(lenid / 2);
  std::uint8_t* info = result.frame.info.data();
  std::size_t at = kInfoAt;
#if defined(__SSE2__)
  for (; checksumAt - at >= 16; at += 16, info += 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(info),
                     infoLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at))));
  }
  // The rest of an INFO of sixteen characters or more: the last eight bytes
  // again, from its last sixteen characters (pairs start where INFO's do,
  // as the rest is even).
  if (at < checksumAt && infoChars >= 16) {
    const std::size_t restBytes = (checksumAt - at) / 2;
    _mm_storel_epi64(
        reinterpret_cast<__m128i*>(info + restBytes - 8),
        infoLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + checksumAt - 16))));
    at = checksumAt;
  }
#endif
  for (; checksumAt - at >= 8; at += 8, info += 4) {
    const std::uint32_t four = infoBytes(loadDigits(bytes + at));
    info[0] = static_cast<std::uint8_t>(four);
    info[1] = static_cast<std::uint8_t>(four >> 8);
    info[2] = static_cast<std::uint8_t>(four >> 16);
    info[3] = static_cast<std::uint8_t>(four >> 24);
  }
  for (; at < checksumAt; at += 2) {
    *info++ = static_cast<std::uint8_t>(kHex.value[bytes[at]] << 4 | kHex.value[bytes[at + 1]]);
  }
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
  const std::size_t whole = kOverhead + (readFourDigits(length) & kMaxLenid);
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
  const std::size_t run = plainRun(bytes, limit);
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
