// Frame codec throughput: encode and decode of one frame, and the stream
// decoder fed a run of frames in chunks, as reads from a line deliver them.
//
//   full   a response with a 128-byte payload (step 28's region):
//          18 + 256 = 274 bytes on the wire
//   short  a command with one info byte (step 11's): 20 bytes on the wire
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "smdhost/framework/frame_codec.h"

namespace {

namespace frame = smd::framework::frame;

frame::Frame fullFrame() {
  frame::Frame f;
  f.ver = 0x22;
  f.adr = 0x01;
  f.cid1 = 0xE1;
  f.cid2 = 0x00;
  f.info.resize(128);
  for (std::size_t i = 0; i < f.info.size(); ++i) {
    f.info[i] = static_cast<std::uint8_t>(i * 37 + 5);
  }
  return f;
}

frame::Frame shortFrame() {
  frame::Frame f;
  f.ver = 0x22;
  f.adr = 0x01;
  f.cid1 = 0x40;
  f.cid2 = 0x41;
  f.info = {0x01};
  return f;
}

frame::Frame frameOfKind(std::int64_t kind) { return kind == 0 ? fullFrame() : shortFrame(); }

void setRates(benchmark::State& state, std::size_t frames, std::size_t wireBytes) {
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(wireBytes));
  state.counters["frames/s"] =
      benchmark::Counter(iterations * static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["wire_bytes"] = static_cast<double>(wireBytes / frames);
}

void BM_Encode(benchmark::State& state) {
  const frame::Frame f = frameOfKind(state.range(0));
  std::size_t wire = 0;
  for (auto _ : state) {
    std::string encoded = frame::encode(f);
    wire = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  setRates(state, 1, wire);
}

void BM_Decode(benchmark::State& state) {
  const std::string wire = frame::encode(frameOfKind(state.range(0)));
  for (auto _ : state) {
    frame::DecodeResult result = frame::decode(wire);
    if (!result.ok()) {
      state.SkipWithError("the frame did not decode");
      return;
    }
    benchmark::DoNotOptimize(result.frame.info.data());
  }
  setRates(state, 1, wire.size());
}

// range(0): frame kind (0 full, 1 short); range(1): bytes per feed().
void BM_StreamDecode(benchmark::State& state) {
  constexpr std::size_t kFrames = 64;
  const std::string one = frame::encode(frameOfKind(state.range(0)));
  std::vector<std::uint8_t> line;
  for (std::size_t i = 0; i < kFrames; ++i) line.insert(line.end(), one.begin(), one.end());
  const auto chunk = static_cast<std::size_t>(state.range(1));
  frame::StreamDecoder decoder;
  std::size_t good = 0;
  const frame::StreamDecoder::Sink sink = [&good](const frame::DecodeResult& result,
                                                  const std::string&) {
    good += result.ok() ? 1 : 0;
  };
  for (auto _ : state) {
    for (std::size_t at = 0; at < line.size(); at += chunk) {
      const std::size_t count = std::min(chunk, line.size() - at);
      decoder.feed(line.data() + at, count, sink);
    }
  }
  if (good != kFrames * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("not every frame decoded");
    return;
  }
  setRates(state, kFrames, line.size());
}

BENCHMARK(BM_Encode)->ArgName("short")->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->ArgName("short")->Arg(0)->Arg(1);
BENCHMARK(BM_StreamDecode)->ArgNames({"short", "chunk"})->ArgsProduct({{0, 1}, {1, 64}});

}  // namespace

BENCHMARK_MAIN();
