// What every libFuzzer target here shares, the device ones and the tools'
// ones alike: a reader that takes an input apart from the front (so seeds
// can be written by hand) and the oracle's way to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace q816fuzz {

// Takes an input apart from the front. Past the end every read gives zero
// bytes, so any input is a complete program.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

  bool empty() const { return at_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  std::uint8_t u8();
  std::uint16_t u16();  // little-endian
  std::uint32_t u32();
  std::uint64_t u64();
  // Up to `count` bytes, fewer near the end.
  std::string bytes(std::size_t count);
  // A pointer to up to `count` bytes of the input itself, and how many.
  const std::uint8_t* view(std::size_t count, std::size_t& got);
  std::string rest();

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Aborts with a message: an oracle failed. libFuzzer saves the input.
[[noreturn]] void fail(const std::string& what);

// A file in a scratch folder of this process, in memory where /dev/shm is
// there (or in $TMPDIR), removed with the folder when the process ends
// normally: `name` names the folder and the file ("history" →
// .../q816-fuzz-history-XXXXXX/history.db).
const std::string& scratchDatabase(const char* name);

// Puts an input's bytes in place as the SQLite file `path`, with no journal
// or write-ahead log of an earlier input beside it; no bytes: no file.
void writeDatabaseImage(const std::string& path, const std::uint8_t* bytes, std::size_t size);

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

}  // namespace q816fuzz
