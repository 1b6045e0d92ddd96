/*
 * Provides a temporary folder tied to an object's lifetime, picks JSON events out of mixed output
 * and formats bytes as hex. The constructor fixes the path that later file calls build on.
 * eventsOfKind splits the text into lines and lets parseEvent decide which are events, so other
 * output is skipped.
 */
#include "tests/e2e/scratch.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

namespace e2e {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/q816-e2e.XXXXXX";
  // mkdtemp overwrites the X characters in place, so path_ then holds the real name.
  if (::mkdtemp(&path_[0]) == nullptr) throw std::runtime_error("mkdtemp " + path_);
}

// Depth-first order empties each folder before removing it, and FTW_PHYS removes symbolic links
// without following them.
ScratchDir::~ScratchDir() {
  ::nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); },
      16, FTW_DEPTH | FTW_PHYS);
}

void ScratchDir::write(const std::string& name, const std::string& text) const {
  // For "a/b/c.txt" this makes a, then a/b. The mkdir result is ignored because the folder may
  // exist already.
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    ::mkdir(file(name.substr(0, slash)).c_str(), 0700);
  }
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file(name));
}

bool parseEvent(const std::string& line, Json::Value& event) {
  if (line.empty() || line[0] != '{') return false;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  return Json::parseFromStream(builder, in, &event, &errors) && event.isObject() &&
         event.isMember("event");
}

std::vector<Json::Value> eventsOfKind(const std::string& jsonLines, const std::string& kind) {
  std::vector<Json::Value> found;
  std::istringstream lines(jsonLines);
  for (std::string line; std::getline(lines, line);) {
    Json::Value event;
    if (parseEvent(line, event) && (kind.empty() || event["event"].asString() == kind)) {
      found.push_back(event);
    }
  }
  return found;
}

std::string hexText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Two digits, a space and the terminating zero.
  char digits[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    text += digits;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

}  // namespace e2e
