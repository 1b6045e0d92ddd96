/*
 * Loads standard input or a named file into a string byte for byte, turning failures into a short
 * reason for the caller to report.
 */
#include "tools/inspect/read_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

namespace q816inspect {

bool readWhole(const std::string& path, std::string& bytes, std::string& why) {
  bytes.clear();
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      why = "read error";
      return false;
    }
    return true;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // Tested before opening, since fopen can succeed on a directory and the failure would then show
  // up as a vague read error.
  if (S_ISDIR(info.st_mode)) {
    why = "is a directory";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    why = "read error";
    return false;
  }
  return true;
}

}  // namespace q816inspect
