// The frame codec against arbitrary line bytes.
//
// Input:  flags  n  size[0] … size[n-1]  line bytes…
//   flags bit 0: tolerate a wrong LCHKSUM
//   n % 16 read sizes; the line is fed in reads of size[i % n] + 1 bytes
//
// The line goes through one decoder in a single read and through another in
// the reads the input asks for: both must hand over the same frames and
// count the same cut frames. Every byte ends up in exactly one frame, in the
// noise count (cut frames' bytes included) or in the pending buffer. A good frame decodes again alone, encodes to a frame that decodes
// to itself, and encodes to its own bytes when it arrived in upper case with
// a right LCHKSUM.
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

struct Handed {
  frame::DecodeResult result;
  std::string raw;
};

struct Run {
  std::vector<Handed> handed;
  std::size_t pending = 0;
  std::size_t noise = 0;
  std::uint64_t cut = 0;
};

bool sameFrame(const frame::Frame& a, const frame::Frame& b) {
  return a.ver == b.ver && a.adr == b.adr && a.cid1 == b.cid1 && a.cid2 == b.cid2 &&
         a.info == b.info;
}

bool sameResult(const frame::DecodeResult& a, const frame::DecodeResult& b) {
  return a.error == b.error && (!a.ok() || (a.lenid == b.lenid && sameFrame(a.frame, b.frame)));
}

Run feedInReads(const std::string& line, const std::vector<std::size_t>& reads,
                frame::DecodeOptions options) {
  Run run;
  frame::StreamDecoder decoder(options);
  const auto sink = [&run](const frame::DecodeResult& result, const std::string& raw) {
    run.handed.push_back({result, raw});
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  std::size_t at = 0;
  for (std::size_t i = 0; at < line.size(); ++i) {
    const std::size_t want = reads.empty() ? line.size() : reads[i % reads.size()];
    const std::size_t count = std::min(want, line.size() - at);
    decoder.feed(bytes + at, count, sink);
    at += count;
  }
  run.pending = decoder.pending();
  run.noise = decoder.noiseBytes();
  run.cut = decoder.cutFrames();
  return run;
}

bool hasLowerCase(const std::string& raw) {
  for (char c : raw) {
    if (std::islower(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void checkRoundTrip(const frame::Frame& decoded) {
  const std::string wire = frame::encode(decoded);
  check(wire.size() == frame::kOverhead + 2 * decoded.info.size(), "encoded size");
  const frame::DecodeResult again = frame::decode(wire);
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
  check(sameResult(frame::decode(h.raw, options), h.result),
        "the stream and a one-shot decode disagree");
  if (!h.result.ok()) return;
  checkRoundTrip(h.result.frame);
  if (!hasLowerCase(h.raw) && frame::decode(h.raw).ok()) {
    check(frame::encode(h.result.frame) == h.raw, "encode(decode(x)) != x for a good frame");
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
  frame::Frame any;
  if (line.size() >= 4) {
    any.ver = static_cast<std::uint8_t>(line[0]);
    any.adr = static_cast<std::uint8_t>(line[1]);
    any.cid1 = static_cast<std::uint8_t>(line[2]);
    any.cid2 = static_cast<std::uint8_t>(line[3]);
    any.info.assign(line.begin() + 4, line.end());
  }
  try {
    checkRoundTrip(any);
    check(any.info.size() <= frame::kMaxLenid / 2, "encode took INFO above 0xFFF characters");
  } catch (const std::length_error&) {
    check(any.info.size() > frame::kMaxLenid / 2, "encode refused INFO it can send");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t flags = in.u8();
  frame::DecodeOptions options;
  options.tolerateLengthChecksum = (flags & 1) != 0;
  std::vector<std::size_t> reads(in.u8() % 16);
  for (auto& read : reads) read = in.u8() + 1u;
  const std::string line = in.rest();

  const Run whole = feedInReads(line, {}, options);
  const Run split = feedInReads(line, reads, options);

  check(whole.handed.size() == split.handed.size(), "the reads changed the number of frames");
  check(whole.pending == split.pending && whole.noise == split.noise && whole.cut == split.cut,
        "the reads changed the pending, noise or cut count");
  std::size_t accounted = whole.pending + whole.noise;
  for (std::size_t i = 0; i < whole.handed.size(); ++i) {
    check(whole.handed[i].raw == split.handed[i].raw, "the reads changed a frame's bytes");
    check(sameResult(whole.handed[i].result, split.handed[i].result),
          "the reads changed a frame's decoding");
    checkHanded(whole.handed[i], options);
    accounted += whole.handed[i].raw.size();
  }
  check(accounted == line.size(), "bytes lost or counted twice");

  // The one-shot decoder with the whole line, whatever it is.
  const frame::DecodeResult oneShot = frame::decode(line, options);
  if (oneShot.ok()) checkRoundTrip(oneShot.frame);

  // A sink may drop the partial frame (a host timing out in the callback).
  frame::StreamDecoder resetting(options);
  resetting.feed(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
                 [&resetting](const frame::DecodeResult&, const std::string&) {
                   resetting.reset();
                 });

  checkEncodeAny(line, static_cast<std::uint16_t>(flags << 8 | (line.size() & 0xFF)));
  return 0;
}
