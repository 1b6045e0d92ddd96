/*
 * Prepares a site configuration from the example and runs smd-host on it as a child process.
 * start() builds the command line and forks; wait(), waitFor() and kill9() reap the child and
 * reset pid_, so a later call finds nothing to do. The results come back through files in the
 * folder, which events() and standardError() read afresh at each call. start() removes the old
 * events file first, so events are those of the latest run.
 */
#include "tests/mqtt/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

namespace mqtt_test {

Json::Value exampleSite(const Json::Value& mqtt, int devices) {
  std::ifstream in(std::string(Q816_SOURCE_DIR) + "/examples/site-mode1.json");
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  Json::Value site;
  std::string errors;
  Json::parseFromStream(builder, in, &site, &errors);
  site["plugins"] = Json::Value(Json::arrayValue);
  site["plugins"].append(Q816_PLUGIN_PATH);
  // An absolute path, because the host runs inside the test's folder and not in the source tree.
  site["workdir"] = std::string(Q816_SOURCE_DIR) + "/examples";
  site["responseTimeoutMs"] = 300;
  // A copy, taken before the devices array is emptied below. It is changed once and then appended
  // with a data id of its own: two devices give 1001 and 1002.
  Json::Value device = site["devices"][0];
  device["baud"] = 230400;
  device["thresholds"]["0406101011"]["upper"] = 200;
  device["thresholds"]["0406101011"]["level"] = 2;
  site["devices"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < devices; ++i) {
    device["dataId"] = 1001 + i;
    site["devices"].append(device);
  }
  if (!mqtt.isNull()) site["mqtt"] = mqtt;
  return site;
}

void writeJson(const std::string& path, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  std::ofstream(path) << Json::writeString(builder, value);
}

HostProcess::~HostProcess() { kill9(); }

void HostProcess::start(std::vector<std::string> args) {
  args.insert(args.begin(), SMD_HOST_PATH);
  // A cross-built smd-host runs under the same emulator as the tests.
  std::istringstream emulator(SMD_HOST_EMULATOR);
  // The emulator's words go in front of the program, so "emu -x" would give emu -x smd-host and
  // then the arguments. With no words the host is run directly.
  std::vector<std::string> words;
  for (std::string word; emulator >> word;) words.push_back(word);
  args.insert(args.begin(), words.begin(), words.end());
  args.insert(args.end(), {"--events", "events.jsonl", "--json", "--history", "history.db"});
  // The host appends to its events file: each run here reads its own events.
  ::unlink((folder_ + "/events.jsonl").c_str());
  const std::string out = folder_ + "/stdout";
  const std::string err = folder_ + "/stderr";
  pid_ = ::fork();
  if (pid_ == 0) {
    // Changes the folder of the child alone; the relative file names in the arguments then resolve
    // there. The statuses 99 and 98 tell a failed chdir from a failed exec.
    if (::chdir(folder_.c_str()) != 0) _exit(99);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(98);
  }
}

int HostProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Forgetting the reaped id makes a second wait() return -1 and the destructor's kill9() do
  // nothing.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child is polled before the clock is looked at, so even a limit of zero notices one that has
// ended. On false `status` is left untouched; without a child it is -1 and the result true.
bool HostProcess::waitFor(std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  status = -1;
  return true;
}

void HostProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<Json::Value> HostProcess::events() const {
  std::vector<Json::Value> out;
  std::ifstream in(folder_ + "/events.jsonl");
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (std::string line; std::getline(in, line);) {
    Json::Value value;
    std::string errors;
    // Lines that do not parse are skipped, such as a last line half written while the host runs or
    // is killed.
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      out.push_back(value);
    }
  }
  return out;
}

std::vector<Json::Value> HostProcess::events(const std::string& kind) const {
  std::vector<Json::Value> out;
  for (const Json::Value& event : events()) {
    if (event["event"].asString() == kind) out.push_back(event);
  }
  return out;
}

std::string HostProcess::standardError() const {
  std::ifstream in(folder_ + "/stderr");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mqtt_test
