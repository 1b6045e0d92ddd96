// What a shared object's dynamic section says about the libraries it needs,
// read from the file without loading it: the host checks a plug-in's
// framework major before dlopen runs any of its code.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace smd::runtime {

struct ElfDynamic {
  std::string soname;                // DT_SONAME, empty when there is none
  std::vector<std::string> needed;   // DT_NEEDED, in the file's order
};

// what() names the path and what is wrong with the file.
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the dynamic section of an ELF file, 32- or 64-bit, either byte
// order. A file without a dynamic section gives an empty result. Throws
// ElfError when the file cannot be read or is no well-formed ELF file.
ElfDynamic readElfDynamic(const std::string& path);

// The major N of the framework library "libsmdframework.so.N" among the
// names in `needed`; -1 when none of them is the framework.
int frameworkMajorOf(const std::vector<std::string>& needed);

}  // namespace smd::runtime
