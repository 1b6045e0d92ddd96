// smd-host as a child process in a folder of the test's, with a site file
// made from the example site: the real plug-in, the simulator on a fast line,
// and the "mqtt" member the test gives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <json/value.h>

namespace mqtt_test {

// The example site with its devices on a 230400 Bd simulated line, rules from
// the examples' ini/, a threshold that the quiet scenario raises at once
// (acVoltageA above 200 V) and `mqtt` as given (null: none). `devices` copies
// of the example device, data ids 1001, 1002, …
Json::Value exampleSite(const Json::Value& mqtt, int devices = 1);
void writeJson(const std::string& path, const Json::Value& value);

class HostProcess {
 public:
  explicit HostProcess(std::string folder) : folder_(std::move(folder)) {}
  ~HostProcess();

  // smd-host <args> --events events.jsonl --json --history history.db, in the folder.
  void start(std::vector<std::string> args);
  // The exit status; -1 when it was killed or is not running.
  int wait();
  // Waits at most `limit`; false when it is still running.
  bool waitFor(std::chrono::milliseconds limit, int& status);
  void kill9();
  bool running() const { return pid_ > 0; }

  std::vector<Json::Value> events() const;
  std::vector<Json::Value> events(const std::string& kind) const;
  std::string standardError() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

}  // namespace mqtt_test
