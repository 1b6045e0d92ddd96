/*
 * Pulls the needed libraries and the soname out of an ELF file's dynamic section, reading the
 * bytes directly instead of loading the library. readElfDynamic puts the whole file into an Image
 * and picks the 32-bit or 64-bit structures by the class byte; parse then walks the section
 * headers to the dynamic section and its string table. Image bounds-checks the offsets it is
 * given, and a bad one ends the read with an ElfError. frameworkMajorOf works separately, on a
 * list of needed names.
 */
#include "smdhost/runtime/elf_dynamic.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace smd::runtime {

namespace {

// The trailing dot is part of the match, so a bare "libsmdframework.so" is passed over.
constexpr const char* kFrameworkPrefix = "libsmdframework.so.";

// Holds the file as raw bytes. at() hands out structures still in the file's byte order, so their
// integer fields must go through fix() before use.
class Image {
 public:
  explicit Image(const std::string& path) : path_(path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
      throw ElfError("cannot open '" + path + "'");
    }
    const std::streamoff size = in.tellg();
    bytes_.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()))) {
      throw ElfError("cannot read '" + path + "'");
    }
    // The size test comes first: it keeps the reads of the identification bytes, here and in
    // elfClass(), inside the buffer.
    if (bytes_.size() < EI_NIDENT || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) {
      throw ElfError("'" + path + "' is not an ELF file");
    }
    if (bytes_[EI_DATA] != ELFDATA2LSB && bytes_[EI_DATA] != ELFDATA2MSB) {
      throw ElfError("'" + path + "': unknown ELF byte order");
    }
    swap_ = (bytes_[EI_DATA] == ELFDATA2LSB) != hostIsLittleEndian();
  }

  char elfClass() const { return bytes_[EI_CLASS]; }

  // A copy, not a cast: offsets in the file need not be aligned for T.
  template <typename T>
  T at(std::uint64_t offset) const {
    // Subtracting, rather than adding sizeof(T) to the offset, avoids wrap-around when the file
    // names a huge offset.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
      throw ElfError("'" + path_ + "': ELF structure past the end of the file");
    }
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  // Integer fields in the file's byte order.
  template <typename T>
  T fix(T value) const {
    if (!swap_) {
      return value;
    }
    T out = 0;
    // Takes the lowest byte first and pushes it upward: a 16-bit 0x1234 gives 0x34, then 0x3412.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out = static_cast<T>((out << 8) | ((value >> (8 * i)) & 0xff));
    }
    return out;
  }

  std::string stringAt(std::uint64_t tableOffset, std::uint64_t tableSize,
                       std::uint64_t index) const {
    if (tableOffset > bytes_.size() || bytes_.size() - tableOffset < tableSize ||
        index >= tableSize) {
      throw ElfError("'" + path_ + "': name outside its string table");
    }
    const char* start = bytes_.data() + tableOffset + index;
    // strnlen stops at the end of the table, so a last name without its terminating zero is cut
    // there.
    return {start, strnlen(start, static_cast<std::size_t>(tableSize - index))};
  }

  const std::string& path() const { return path_; }

 private:
  static bool hostIsLittleEndian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
  }

  std::string path_;
  std::vector<char> bytes_;
  bool swap_ = false;
};

template <typename Ehdr, typename Shdr, typename Dyn>
ElfDynamic parse(const Image& image) {
  const auto header = image.at<Ehdr>(0);
  const std::uint64_t shoff = image.fix(header.e_shoff);
  const unsigned shnum = image.fix(header.e_shnum);
  const unsigned shentsize = image.fix(header.e_shentsize);
  // Larger entries are accepted, because the loop steps by shentsize and not by sizeof(Shdr). With
  // no sections at all the result stays empty.
  if (shnum > 0 && shentsize < sizeof(Shdr)) {
    throw ElfError("'" + image.path() + "': section headers too small");
  }
  ElfDynamic result;
  for (unsigned i = 0; i < shnum; ++i) {
    const auto section = image.at<Shdr>(shoff + std::uint64_t{i} * shentsize);
    if (image.fix(section.sh_type) != SHT_DYNAMIC) {
      continue;
    }
    const std::uint64_t link = image.fix(section.sh_link);
    if (link >= shnum) {
      throw ElfError("'" + image.path() + "': dynamic section without a string table");
    }
    const auto strings = image.at<Shdr>(shoff + link * shentsize);
    const std::uint64_t stroff = image.fix(strings.sh_offset);
    const std::uint64_t strsize = image.fix(strings.sh_size);
    const std::uint64_t offset = image.fix(section.sh_offset);
    const std::uint64_t count = image.fix(section.sh_size) / sizeof(Dyn);
    for (std::uint64_t d = 0; d < count; ++d) {
      const auto entry = image.at<Dyn>(offset + d * sizeof(Dyn));
      const auto tag = static_cast<std::int64_t>(image.fix(entry.d_tag));
      // DT_NULL ends the list even when the section has room for further entries.
      if (tag == DT_NULL) {
        break;
      }
      if (tag == DT_NEEDED) {
        result.needed.push_back(image.stringAt(stroff, strsize, image.fix(entry.d_un.d_val)));
      } else if (tag == DT_SONAME) {
        result.soname = image.stringAt(stroff, strsize, image.fix(entry.d_un.d_val));
      }
    }
    // The first dynamic section settles the result; later ones are not looked at.
    break;
  }
  return result;
}

}  // namespace

ElfDynamic readElfDynamic(const std::string& path) {
  const Image image(path);
  switch (image.elfClass()) {
    case ELFCLASS32: return parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(image);
    case ELFCLASS64: return parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(image);
    default: throw ElfError("'" + path + "': unknown ELF class");
  }
}

// Returns the number from the first name that is the prefix followed by digits alone, or -1 when
// there is none. "libsmdframework.so.12" gives 12, while "libsmdframework.so.2.1" is skipped for
// its second dot. At most six digits are taken, which keeps the sum well within int.
int frameworkMajorOf(const std::vector<std::string>& needed) {
  const std::size_t prefix = std::strlen(kFrameworkPrefix);
  for (const std::string& name : needed) {
    if (name.compare(0, prefix, kFrameworkPrefix) != 0 || name.size() == prefix ||
        name.size() - prefix > 6) {
      continue;
    }
    int major = 0;
    bool digits = true;
    for (std::size_t i = prefix; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') {
        digits = false;
        break;
      }
      major = major * 10 + (name[i] - '0');
    }
    if (digits) {
      return major;
    }
  }
  return -1;
}

}  // namespace smd::runtime
