/*
 * Takes a fuzz input apart from the front, reports a failed check by aborting, and gives database
 * targets a scratch file to fill. The wider integer reads are built from the narrower ones down to
 * single bytes, and string reads go through one clamped view, so they all advance the same cursor.
 * A database path is made on the first request for its name and reused afterwards, while its
 * contents can be replaced for each input.
 */
#include "fuzz/fuzz_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace q816fuzz {

std::uint8_t ByteReader::u8() { return at_ == end_ ? 0 : *at_++; }

std::uint16_t ByteReader::u16() {
  // The low half is read in its own statement because C++ leaves the operand order of |
  // unspecified. Bytes 34 12 give 0x1234; a lone 34 gives 0x0034.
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
  // Clamping keeps the cursor from passing the end, which left() relies on.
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

namespace {

// Scratch folders by name, removed at exit (a finding aborts and keeps its
// folder for a look).
std::map<std::string, std::string>& scratchFolders() {
  static std::map<std::string, std::string> folders;
  return folders;
}

void removeScratchFolders() {
  for (const auto& [name, folder] : scratchFolders()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace

const std::string& scratchDatabase(const char* name) {
  static std::map<std::string, std::string> paths;
  auto found = paths.find(name);
  if (found != paths.end()) return found->second;
  const char* base = std::getenv("TMPDIR");
  std::string dir = base != nullptr && *base != '\0'        ? base
                    : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                      : "/tmp";
  dir += std::string("/q816-fuzz-") + name + "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp failed");
  // Calling scratchFolders() first constructs its map before the handler is registered, so at exit
  // the handler runs before the map is destroyed.
  if (scratchFolders().empty()) std::atexit(removeScratchFolders);
  scratchFolders()[name] = dir;
  return paths.emplace(name, dir + "/" + name + ".db").first->second;
}

void writeDatabaseImage(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  // SQLite could apply a leftover log or journal to the new image.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  if (size == 0) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  if (!out) fail("cannot write the database file '" + path + "'");
}

}  // namespace q816fuzz
