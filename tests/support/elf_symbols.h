// A test's view of an ELF file's dynamic symbol table, read from the file
// itself. The reader takes 32- and 64-bit images alike, so the armhf build
// checks its own libraries under qemu-arm.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace q816test {

// Loads an ELF file into memory and lists the symbols of its dynamic symbol tables, with a filter
// for those other objects can bind to. readElf checks the magic and picks the 32- or 64-bit
// structures for parse, which walks the section headers and fetches every structure through at()
// and every name through stringAt(). Both throw std::runtime_error when an offset leaves its
// bounds, as readElf does for a file that is not ELF.
struct DynamicSymbol {
  std::string name;
  unsigned bind = 0;        // STB_*
  unsigned type = 0;        // STT_*
  unsigned visibility = 0;  // STV_*
  bool defined = false;
};

struct ElfImage {
  unsigned char ident[EI_NIDENT] = {};
  std::uint16_t machine = 0;
  std::vector<DynamicSymbol> dynamicSymbols;
};

inline std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  // The stream was opened at its end, so tellg gives the file size.
  std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("cannot read " + path);
  }
  return bytes;
}

// A copy, not a cast: the offsets in the file need not be aligned for T.
template <typename T>
T at(const std::vector<char>& bytes, std::uint64_t offset) {
  // The first test keeps the subtraction from wrapping. With 100 bytes, a 64-byte structure at
  // offset 40 has 60 left and throws.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    throw std::runtime_error("ELF structure past the end of the file");
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

inline std::string stringAt(const std::vector<char>& bytes, std::uint64_t tableOffset,
                     std::uint64_t tableSize, std::uint64_t index) {
  if (index >= tableSize || tableOffset + tableSize > bytes.size()) {
    throw std::runtime_error("symbol name outside its string table");
  }
  const char* start = bytes.data() + tableOffset + index;
  // The length is capped at the table's end, so a name without a terminator cannot run past it.
  return {start, strnlen(start, tableSize - index)};
}

template <typename Ehdr, typename Shdr, typename Sym>
ElfImage parse(const std::vector<char>& bytes) {
  const auto header = at<Ehdr>(bytes, 0);
  ElfImage image;
  std::memcpy(image.ident, header.e_ident, EI_NIDENT);
  image.machine = header.e_machine;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto section = at<Shdr>(bytes, header.e_shoff + std::uint64_t{i} * header.e_shentsize);
    // The entry size check also keeps the division below from dividing by zero; larger entries
    // pass, since the loop steps by sh_entsize.
    if (section.sh_type != SHT_DYNSYM || section.sh_entsize < sizeof(Sym)) {
      continue;
    }
    // For a symbol table, sh_link is the section index of its string table.
    const auto names =
        at<Shdr>(bytes, header.e_shoff + std::uint64_t{section.sh_link} * header.e_shentsize);
    // Entry 0 is the reserved null symbol.
    for (std::uint64_t s = 1; s < section.sh_size / section.sh_entsize; ++s) {
      const auto sym = at<Sym>(bytes, section.sh_offset + s * section.sh_entsize);
      DynamicSymbol symbol;
      symbol.name = stringAt(bytes, names.sh_offset, names.sh_size, sym.st_name);
      // st_info packs two values: 0x12 gives bind 1 (STB_GLOBAL) and type 2 (STT_FUNC).
      symbol.bind = sym.st_info >> 4;
      symbol.type = sym.st_info & 0xf;
      symbol.visibility = sym.st_other & 0x3;
      symbol.defined = sym.st_shndx != SHN_UNDEF;
      image.dynamicSymbols.push_back(symbol);
    }
  }
  return image;
}

inline ElfImage readElf(const std::string& path) {
  const std::vector<char> bytes = readFile(path);
  // The size test comes first, so the magic and the class byte are within the buffer.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error(path + " is not an ELF file");
  }
  switch (bytes[EI_CLASS]) {
    case ELFCLASS32: return parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(bytes);
    case ELFCLASS64: return parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(bytes);
    default: throw std::runtime_error(path + ": unknown ELF class");
  }
}

// Defined symbols that other objects can bind to.
inline std::vector<std::string> exported(const ElfImage& image) {
  std::vector<std::string> names;
  for (const DynamicSymbol& symbol : image.dynamicSymbols) {
    const bool global =
        symbol.bind == STB_GLOBAL || symbol.bind == STB_WEAK || symbol.bind == STB_GNU_UNIQUE;
    // Hidden and internal symbols are left out, whatever their binding.
    const bool visible = symbol.visibility == STV_DEFAULT || symbol.visibility == STV_PROTECTED;
    if (symbol.defined && global && visible) {
      names.push_back(symbol.name);
    }
  }
  return names;
}

}  // namespace q816test
