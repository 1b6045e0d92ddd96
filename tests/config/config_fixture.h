// What the configuration tests share: JSON written as text, a private
// working directory per test (the rule file is looked for relative to it),
// and a device wired to a recording controller.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "smdhost/testing/recording_controller.h"
#include "tests/support/device_probe.h"
#include "tests/support/log_capture.h"

namespace q816test {

inline Json::Value json(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    throw std::invalid_argument("test JSON does not parse: " + errors);
  }
  return value;
}

// chdir into a fresh directory for the life of the object, then back.
class TempWorkdir {
 public:
  TempWorkdir() {
    char previous[PATH_MAX];
    if (::getcwd(previous, sizeof previous) == nullptr) throw std::runtime_error("getcwd");
    previous_ = previous;
    std::string pattern = (std::filesystem::temp_directory_path() / "q816-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~TempWorkdir() {
    if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempWorkdir(const TempWorkdir&) = delete;
  TempWorkdir& operator=(const TempWorkdir&) = delete;

  // Writes a file below the directory, making its parent directories.
  static void write(const std::string& relative, const std::string& content) {
    const std::filesystem::path file(relative);
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + relative);
  }

 private:
  std::string previous_;
  std::filesystem::path path_;
};

class ConfigTest : public testing::Test {
 protected:
  // InitSetting through the virtual table, as the host calls it; the lines
  // it wrote to standard output.
  std::vector<std::string> initLogged(const Json::Value& config) {
    LogCapture capture;
    device_->InitSetting(config);
    return capture.lines();
  }
  std::vector<std::string> initLogged(const char* config) { return initLogged(json(config)); }

  // The record's data id field, as stored: little-endian.
  std::vector<unsigned char> recordIdBytes() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&device_->data_);
    return {bytes, bytes + 4};
  }

  TempWorkdir workdir_;
  std::shared_ptr<smd::testing::RecordingController> host_ = std::make_shared<smd::testing::RecordingController>();
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_, 1001);
};

}  // namespace q816test
