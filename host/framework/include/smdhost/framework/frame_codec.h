// The ASCII-hex frame of telecom power supplies, as this controller speaks it.
//
//   ~  VER ADR CID1 CID2 LENGTH INFO...  CHKSUM  CR
//   7E 2   2   2    2    4      LENID    4       0D     (characters)
//
// Between SOI and EOI every byte travels as two hex digits. LENGTH is
// LCHKSUM (4 bits) over LENID (12 bits); LENID counts INFO characters, two
// per byte. CHKSUM is the negated sum, modulo 65536, of every character
// after SOI and before CHKSUM. Everything here is pure: no I/O, no state
// beyond the stream decoder's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "smdhost/framework/export.h"

namespace smd::framework::frame {

constexpr std::uint8_t kSoi = 0x7E;
constexpr std::uint8_t kEoi = 0x0D;
constexpr std::uint16_t kMaxLenid = 0x0FFF;
// SOI + 12 header characters + INFO + 4 checksum characters + EOI.
constexpr std::size_t kOverhead = 18;
constexpr std::size_t kMaxFrameBytes = kOverhead + kMaxLenid;

// Each byte's value as a hex digit of either case, kNotHex for the rest (no
// locale involved): one look-up per character where a frame's hundreds of
// characters are checked.
constexpr std::uint8_t kNotHex = 0xFF;
struct HexTable {
  std::uint8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<std::uint8_t>(c - '0')
                 : c >= 'A' && c <= 'F' ? static_cast<std::uint8_t>(c - 'A' + 10)
                 : c >= 'a' && c <= 'f' ? static_cast<std::uint8_t>(c - 'a' + 10)
                                        : kNotHex;
    }
  }
};
inline constexpr HexTable kHex;

struct Frame {
  std::uint8_t ver = 0;
  std::uint8_t adr = 0;
  std::uint8_t cid1 = 0;
  std::uint8_t cid2 = 0;  // command code, or RTN in a response
  std::vector<std::uint8_t> info;
};

enum class FrameError {
  kNone,
  kMissingSoi,        // first byte is not '~'
  kMissingEoi,        // last byte is not CR
  kTooShort,          // fewer characters than header and checksum need
  kBadHex,            // a character between SOI and EOI is not a hex digit
  kBadLengthChecksum, // LCHKSUM does not match LENID
  kLengthMismatch,    // LENID disagrees with the characters present, or is odd
  kBadChecksum,       // CHKSUM does not match
  kTooLong,           // longer than kMaxFrameBytes, or no EOI within them
};

// Stable lower-case name of an error, for logs and traces ("bad-chksum").
SMD_FRAMEWORK_API const char* errorName(FrameError error);

// Name of a response return code: 0x00 "normal", 0x01 "VER error", ...
// and "unknown" for any code the protocol does not define.
SMD_FRAMEWORK_API const char* rtnName(std::uint8_t rtn);

// The 16-bit LENGTH field for a LENID (0 <= lenid <= 0xFFF).
// Throws std::length_error above 0xFFF rather than send a LENGTH that lies.
SMD_FRAMEWORK_API std::uint16_t lengthField(std::uint16_t lenid);

// CHKSUM of the characters [begin, end): negated sum modulo 65536.
SMD_FRAMEWORK_API std::uint16_t checksum(const char* begin, const char* end);

// The frame as it goes on the wire, SOI to EOI, upper-case hex.
// Throws std::length_error when INFO is longer than LENID can count.
SMD_FRAMEWORK_API std::string encode(const Frame& frame);

// The same frame written to `out`, without allocating: the number of
// characters written (kOverhead + 2 × count), or 0 when they do not fit in
// `capacity` (nothing is then written). Throws std::length_error as encode.
SMD_FRAMEWORK_API std::size_t encodeInto(char* out, std::size_t capacity, std::uint8_t ver,
                                         std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
                                         const std::uint8_t* info, std::size_t count);

struct DecodeOptions {
  // Some controllers send a wrong LCHKSUM with a correct CHKSUM.
  bool tolerateLengthChecksum = false;
};

struct DecodeResult {
  FrameError error = FrameError::kNone;
  Frame frame;              // valid when error is kNone
  std::uint16_t lenid = 0;  // LENID as read from the frame, when it could be read
  bool ok() const { return error == FrameError::kNone; }
};

// Decodes one whole frame, SOI through EOI inclusive. Upper- and
// lower-case hex are both accepted; CHKSUM is summed over the characters as
// received. The first failing check names the error, in this order:
// SOI, EOI, too short (an empty input too), too long, hex, LCHKSUM (skipped
// when tolerated), LENID against the INFO present and even, CHKSUM.
SMD_FRAMEWORK_API DecodeResult decode(const std::uint8_t* bytes, std::size_t count,
                    const DecodeOptions& options = {});
SMD_FRAMEWORK_API DecodeResult decode(const std::string& wire, const DecodeOptions& options = {});

// Decodes into `result`, reusing the capacity of its INFO buffer: the
// stream decoder's way of decoding frame after frame without allocating.
SMD_FRAMEWORK_API void decodeInto(const std::uint8_t* bytes, std::size_t count,
                                  const DecodeOptions& options, DecodeResult& result);

// Takes bytes as they arrive from a line: split across reads, noise before
// SOI, several frames in one read. Each completed frame, good or bad, is
// handed to the sink with the raw bytes it was decoded from; the sink is
// any callable taking (const DecodeResult&, const std::string& raw), and
// both arguments are the decoder's own buffers, valid during the call.
//
// A '~' inside an unfinished frame means the line lost the rest of it (a
// controller that restarted its answer, a cut line): the unfinished bytes
// count as noise and as one cut frame, and the '~' begins a new frame. So
// what the sink sees never depends on how the bytes were split into reads.
// kMaxFrameBytes without a CR hand the buffer over as kTooLong, and what
// follows is noise until the next '~'.
//
// Nothing is allocated once the decoder is built: the frame buffer holds
// the longest frame and the decoding of each frame reuses one result.
class SMD_FRAMEWORK_API StreamDecoder {
 public:
  // A sink that can be kept in a variable; feed takes any callable.
  using Sink = std::function<void(const DecodeResult&, const std::string& raw)>;

  explicit StreamDecoder(DecodeOptions options = {});

  template <typename SinkFn>
  void feed(const std::uint8_t* bytes, std::size_t count, SinkFn&& sink) {
    std::size_t i = 0;
    while (i < count) {
      i += skipPlain(bytes + i, count - i);
      if (i == count) {
        break;
      }
      if (take(bytes[i++])) {
        const DecodeResult& decoded = result_;
        const std::string& raw = frame_;
        sink(decoded, raw);
        frame_.clear();
      }
    }
  }
  // Drops a partly received frame (after a timeout, say).
  void reset() { frame_.clear(); }
  void setOptions(DecodeOptions options) { options_ = options; }

  std::size_t pending() const { return frame_.size(); }
  // Bytes still to come of the frame being received, as far as it tells:
  // 0 outside a frame; while SOI through LENGTH (13 characters) are not all
  // in, what the shortest frame still needs; then what its LENID declares
  // (a frame is 18 characters and LENID). 0 when LENGTH is no hex.
  std::size_t awaitedBytes() const;
  // Bytes seen outside any frame since construction, cut frames' included.
  std::size_t noiseBytes() const { return noise_; }
  // Unfinished frames ended by a new '~' since construction.
  std::uint64_t cutFrames() const { return cut_; }

 private:
  // Takes one byte; true when frame_ holds a completed frame and result_
  // its decoding.
  bool take(std::uint8_t byte);
  // The bytes from `bytes` on that take no decision, dealt with at once:
  // noise up to the next '~' outside a frame; inside one, the characters up
  // to the next '~' or CR, short of the largest frame. Their number.
  std::size_t skipPlain(const std::uint8_t* bytes, std::size_t count);

  DecodeOptions options_;
  std::string frame_;  // from SOI on, while a frame is being received
  DecodeResult result_;
  std::size_t noise_ = 0;
  std::uint64_t cut_ = 0;
};

}  // namespace smd::framework::frame
