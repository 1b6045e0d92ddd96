// Small helpers of the end-to-end and soak tests: a scratch folder, the
// host's JSON event lines, payload bytes as scenario hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace e2e {

// A folder of its own under $TMPDIR (or /tmp), removed with all it holds.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to `name` (folders on the way are made).
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// One line of the host's JSON event output; false for anything else (the
// plug-in's own diagnostics, a torn line).
bool parseEvent(const std::string& line, Json::Value& event);

// Lines of JSON events of one kind ("alarm", "history", "failure", …), or
// of every kind for "".
std::vector<Json::Value> eventsOfKind(const std::string& jsonLines, const std::string& kind);

// The payload bytes of a region as scenario hex: "0A 1B …".
std::string hexText(const std::vector<std::uint8_t>& bytes);

}  // namespace e2e
