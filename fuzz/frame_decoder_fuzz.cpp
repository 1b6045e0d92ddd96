// The frame codec against arbitrary line bytes.
//
// Input:  flags  n  size[0] … size[n-1]  [around]  line bytes…
//   flags bit 0: tolerate a wrong LCHKSUM
//         bit 1: a third pass whose sink drops the partial frame each time
//         bits 2 to 5 all set: a run-on line (below), `around` read first
//   n % 16 read sizes; the line is fed in reads of size[i % n] + 1 bytes
//
// A run-on line is the line's bytes with a run of one hex digit (the one
// around / 16 names) before its last byte, as long as makes the line
// kMaxFrameBytes - 8 + around % 16 bytes: a frame on either side of the
// longest a LENID allows, an INFO too long to encode. (A long run of SOI or
// of short frames costs much more a byte; inputs of a normal size have them.)
// Its reads are sixteen times as long: a line of four kilobytes in reads of
// a byte would cost as much as a hundred inputs, and shows nothing that a
// short line in reads of a byte does not.
// Inputs stay short (a few hundred bytes), and only those that ask for it
// cost a line of four kilobytes: one flags value in sixteen, so that few of
// the inputs kept for other reasons are run-on lines by chance.
//
// The line goes through one decoder in a single read and through another in
// the reads the input asks for: both must hand over the same frames and
// count the same cut frames. Every byte ends up in exactly one frame, in the
// noise count (cut frames' bytes included) or in the pending buffer. A good
// frame decodes again alone, encodes to a frame that decodes to itself, and
// encodes to its own bytes when it arrived in upper case with a right
// LCHKSUM.
//
// The decoders, the frames kept for comparison and the line itself live
// from input to input, so that an input costs no allocation beyond the
// checks of the frames it holds.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smdhost/framework/frame_codec.h"

namespace {

namespace frame = smd::framework::frame;
using q816fuzz::check;

constexpr std::uint8_t kRunOn = 0x3C;  // the flags that ask for a run-on line

struct Handed {
  frame::DecodeResult result;
  std::string raw;
};

bool sameFrame(const frame::Frame& a, const frame::Frame& b) {
  return a.ver == b.ver && a.adr == b.adr && a.cid1 == b.cid1 && a.cid2 == b.cid2 &&
         a.info == b.info;
}

bool sameResult(const frame::DecodeResult& a, const frame::DecodeResult& b) {
  return a.error == b.error && (!a.ok() || (a.lenid == b.lenid && sameFrame(a.frame, b.frame)));
}

// What one pass over the line left: the counts are this pass's own.
struct Counts {
  std::size_t pending = 0;
  std::size_t noise = 0;
  std::uint64_t cut = 0;
};

// A decoder kept from input to input (building one allocates its buffers):
// reset drops a partial frame, and its counters are read as differences.
class Stream {
 public:
  explicit Stream(bool tolerate) : decoder_(frame::DecodeOptions{tolerate}) {}

  template <typename Sink>
  Counts pass(const std::string& line, const std::vector<std::size_t>& reads, Sink&& sink) {
    decoder_.reset();
    const std::size_t noise = decoder_.noiseBytes();
    const std::uint64_t cut = decoder_.cutFrames();
    const auto* at = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto* const end = at + line.size();
    if (reads.empty()) {
      if (at != end) decoder_.feed(at, line.size(), sink);
    } else {
      // The reads by pointer, round and round: no index to bound and wrap.
      const std::size_t* read = reads.data();
      const std::size_t* const last = read + reads.size();
      while (at != end) {
        const auto left = static_cast<std::size_t>(end - at);
        const std::size_t count = *read < left ? *read : left;
        decoder_.feed(at, count, sink);
        at += count;
        if (++read == last) read = reads.data();
      }
    }
    return {decoder_.pending(), decoder_.noiseBytes() - noise, decoder_.cutFrames() - cut};
  }
  void reset() { decoder_.reset(); }

 private:
  frame::StreamDecoder decoder_;
};

Stream& streamFor(bool tolerate, int which) {
  static Stream streams[2][3] = {{Stream(false), Stream(false), Stream(false)},
                                 {Stream(true), Stream(true), Stream(true)}};
  return streams[tolerate ? 1 : 0][which];
}

// The frames of the one-read pass, kept in place from input to input so
// that their buffers are reused.
std::vector<Handed> handed;
std::size_t handedCount = 0;

bool hasLowerCase(const std::string& raw) {
  for (char c : raw) {
    if (std::islower(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The wire form of the last frame checkRoundTrip encoded, and its length.
char wire[frame::kMaxFrameBytes];
std::size_t wireSize = 0;

// Encodes `decoded` into `wire` and decodes it back. The buffers live from
// input to input: a frame costs no allocation here.
void checkRoundTrip(const frame::Frame& decoded) {
  wireSize = frame::encodeInto(wire, sizeof wire, decoded.ver, decoded.adr, decoded.cid1,
                               decoded.cid2, decoded.info.data(), decoded.info.size());
  check(wireSize == frame::kOverhead + 2 * decoded.info.size(), "encoded size");
  static frame::DecodeResult again;
  frame::decodeInto(reinterpret_cast<const std::uint8_t*>(wire), wireSize, {}, again);
  check(again.ok(), "an encoded frame does not decode");
  check(sameFrame(again.frame, decoded), "decode(encode(f)) differs from f");
  check(again.lenid == 2 * decoded.info.size(), "LENID of an encoded frame");
}

void checkHanded(const Handed& h, frame::DecodeOptions options) {
  check(!h.raw.empty() && static_cast<std::uint8_t>(h.raw[0]) == frame::kSoi,
        "a frame handed over does not start with SOI");
  check(h.raw.size() <= frame::kMaxFrameBytes, "a frame longer than the maximum");
  const bool endsInEoi = static_cast<std::uint8_t>(h.raw.back()) == frame::kEoi;
  switch (h.result.error) {
    case frame::FrameError::kMissingEoi:
      // An unfinished frame cut by a new '~' is noise, never handed over.
      q816fuzz::fail("the stream handed over an unfinished frame");
    case frame::FrameError::kTooLong:
      check(h.raw.size() == frame::kMaxFrameBytes && !endsInEoi, "too-long before the maximum");
      return;
    default:
      break;
  }
  check(endsInEoi, "a decoded frame without CR");
  static frame::DecodeResult alone;
  frame::decodeInto(reinterpret_cast<const std::uint8_t*>(h.raw.data()), h.raw.size(), options,
                    alone);
  check(sameResult(alone, h.result), "the stream and a one-shot decode disagree");
  if (!h.result.ok()) return;
  checkRoundTrip(h.result.frame);
  // A frame good with a right LCHKSUM and in upper case encodes to its own
  // bytes (the frame decodes again in strict mode unless the first decode
  // was strict already). The bytes are compared first: only a frame that
  // differs is looked at for lower case.
  static frame::DecodeResult strict;
  if (options.tolerateLengthChecksum) {
    frame::decodeInto(reinterpret_cast<const std::uint8_t*>(h.raw.data()), h.raw.size(), {},
                      strict);
  }
  const bool strictlyGood = !options.tolerateLengthChecksum || strict.ok();
  if (strictlyGood && h.raw.compare(0, std::string::npos, wire, wireSize) != 0) {
    check(hasLowerCase(h.raw), "encode(decode(x)) != x for a good frame");
  }
}

void checkEncodeAny(const std::string& line, std::uint16_t lenid) {
  try {
    const std::uint16_t field = frame::lengthField(lenid);
    check(lenid <= frame::kMaxLenid, "lengthField took a LENID above 0xFFF");
    check((field & frame::kMaxLenid) == lenid, "LENGTH lost its LENID");
    const unsigned sum = (field >> 12) + (lenid & 0xF) + ((lenid >> 4) & 0xF) + (lenid >> 8);
    check(sum % 16 == 0, "LCHKSUM does not cancel the LENID digits");
  } catch (const std::length_error&) {
    check(lenid > frame::kMaxLenid, "lengthField refused a LENID it can send");
  }

  // Any header and INFO bytes make a frame to encode.
  static frame::Frame any;
  any.ver = any.adr = any.cid1 = any.cid2 = 0;
  any.info.clear();
  if (line.size() >= 4) {
    any.ver = static_cast<std::uint8_t>(line[0]);
    any.adr = static_cast<std::uint8_t>(line[1]);
    any.cid1 = static_cast<std::uint8_t>(line[2]);
    any.cid2 = static_cast<std::uint8_t>(line[3]);
    // One byte past what LENID can count shows the refusal; more costs time.
    const std::size_t infoBytes = std::min<std::size_t>(line.size() - 4, frame::kMaxLenid / 2 + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data()) + 4;
    any.info.assign(bytes, bytes + infoBytes);
  }
  try {
    checkRoundTrip(any);
    check(any.info.size() <= frame::kMaxLenid / 2, "encode took INFO above 0xFFF characters");
  } catch (const std::length_error&) {
    check(any.info.size() > frame::kMaxLenid / 2, "encode refused INFO it can send");
  }
  // encode, the allocating form, writes what encodeInto wrote and refuses
  // what it refuses. It wraps encodeInto: a short INFO shows that as well as
  // a long one, and the refusal needs one too long.
  if (any.info.size() > 64 && any.info.size() <= frame::kMaxLenid / 2) return;
  try {
    const std::string encoded = frame::encode(any);
    check(any.info.size() <= frame::kMaxLenid / 2 && encoded.size() == wireSize &&
              encoded.compare(0, std::string::npos, wire, wireSize) == 0,
          "encode and encodeInto disagree");
  } catch (const std::length_error&) {
    check(any.info.size() > frame::kMaxLenid / 2, "encode refused INFO encodeInto can send");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t flags = in.u8();
  frame::DecodeOptions options;
  options.tolerateLengthChecksum = (flags & 1) != 0;
  // Kept from input to input, as the decoders are.
  static std::vector<std::size_t> reads;
  static std::string line;
  reads.assign(in.u8() % 16u, 0);
  for (auto& read : reads) read = in.u8() + 1u;
  const bool runOn = (flags & kRunOn) == kRunOn;
  const std::uint8_t around = runOn ? in.u8() : 0;
  const std::size_t runOnSize = runOn ? frame::kMaxFrameBytes - 8 + around % 16u : 0;
  if (runOn) {
    for (auto& read : reads) read *= 16;
  }
  std::size_t count = 0;
  const std::uint8_t* rest = in.view(in.left(), count);
  line.assign(reinterpret_cast<const char*>(rest), count);
  if (!line.empty() && line.size() < runOnSize) {
    line.insert(line.size() - 1, runOnSize - line.size(), "0123456789ABCDEF"[around / 16]);
  }

  handedCount = 0;
  const Counts whole = streamFor(options.tolerateLengthChecksum, 0)
                           .pass(line, {}, [](const frame::DecodeResult& result,
                                              const std::string& raw) {
                             if (handedCount == handed.size()) handed.emplace_back();
                             Handed& h = handed[handedCount++];
                             h.result = result;
                             h.raw = raw;
                           });
  // The same frames, in the same order, whatever the reads.
  std::size_t next = 0;
  const Counts split = streamFor(options.tolerateLengthChecksum, 1)
                           .pass(line, reads, [&next](const frame::DecodeResult& result,
                                                      const std::string& raw) {
                             check(next < handedCount, "the reads changed the number of frames");
                             const Handed& h = handed[next++];
                             check(h.raw == raw, "the reads changed a frame's bytes");
                             check(sameResult(h.result, result),
                                   "the reads changed a frame's decoding");
                           });
  check(next == handedCount, "the reads changed the number of frames");
  check(whole.pending == split.pending && whole.noise == split.noise && whole.cut == split.cut,
        "the reads changed the pending, noise or cut count");
  std::size_t accounted = whole.pending + whole.noise;
  for (std::size_t i = 0; i < handedCount; ++i) {
    checkHanded(handed[i], options);
    accounted += handed[i].raw.size();
  }
  check(accounted == line.size(), "bytes lost or counted twice");

  // The one-shot decoder with the whole line, whatever it is.
  const frame::DecodeResult oneShot = frame::decode(line, options);
  if (oneShot.ok()) checkRoundTrip(oneShot.frame);

  // A sink may drop the partial frame (a host timing out in the callback).
  // (A third pass over the line: only when the input asks for it.)
  if ((flags & 2) != 0) {
    Stream& resetting = streamFor(options.tolerateLengthChecksum, 2);
    resetting.pass(line, {}, [&resetting](const frame::DecodeResult&, const std::string&) {
      resetting.reset();
    });
  }

  // A LENID from the flags' high digit and the line's length: one flags
  // value in sixteen makes one above 0xFFF, which lengthField refuses (a
  // throw costs as much as the rest of a short input).
  const unsigned high = flags >> 4;
  const unsigned lenidHigh = high == 0xF ? 0x10 | (line.size() >> 8 & 0xF) : high;
  checkEncodeAny(line, static_cast<std::uint16_t>(lenidHigh << 8 | (line.size() & 0xFF)));
  return 0;
}
