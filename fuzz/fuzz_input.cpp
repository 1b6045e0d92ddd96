#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace q816fuzz {

std::uint8_t ByteReader::u8() { return at_ == end_ ? 0 : *at_++; }

std::uint16_t ByteReader::u16() {
  const unsigned low = u8();
  return static_cast<std::uint16_t>(low | static_cast<unsigned>(u8()) << 8);
}

std::uint32_t ByteReader::u32() {
  const std::uint32_t low = u16();
  return low | static_cast<std::uint32_t>(u16()) << 16;
}

std::uint64_t ByteReader::u64() {
  const std::uint64_t low = u32();
  return low | static_cast<std::uint64_t>(u32()) << 32;
}

const std::uint8_t* ByteReader::view(std::size_t count, std::size_t& got) {
  got = count < left() ? count : left();
  const std::uint8_t* start = at_;
  at_ += got;
  return start;
}

std::string ByteReader::bytes(std::size_t count) {
  std::size_t got = 0;
  const std::uint8_t* start = view(count, got);
  return std::string(reinterpret_cast<const char*>(start), got);
}

std::string ByteReader::rest() { return bytes(left()); }

void fail(const std::string& what) {
  std::fprintf(stderr, "\n*** oracle failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace q816fuzz
