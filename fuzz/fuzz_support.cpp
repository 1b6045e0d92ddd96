#include "fuzz/fuzz_support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include "smdhost/framework/clock.h"

namespace q816fuzz {

namespace {

constexpr int kRoundSteps = 18;

std::uint16_t lengthField(std::size_t count) {
  return static_cast<std::uint16_t>(count > 0x7FFF ? 0xFFFF : 2 * count);
}

}  // namespace

FuzzDevice::State FuzzDevice::save() const {
  State state;
  state.data = data_;
  state.mode = b_mode_;
  state.alarms = alarmSignalIdMap_;
  state.ai = aiSignalMap_;
  state.up = upThresholds_;
  state.up2 = up2Thresholds_;
  state.low = lowThresholds_;
  state.low2 = low2Thresholds_;
  state.signalJsonStamp = signalJsonStamp_;
  state.signalJson = signalJson_;
  state.controlResult = controlResult_.load();
  state.pollStep = pollStep_.load();
  state.protocolVersion = protocolVersion_;
  state.address = address_;
  state.currentResponse = currentResponse_;
  state.processing = processing_;
  state.stalled = stalled_;
  state.dataReady = dataReady_.load();
  state.lastUpdate = lastUpdate_;
  state.ruleValues = ruleValues_;
  state.alarmSeq = alarmSeq_;
  state.roundAlarmFlag = roundAlarmFlag_;
  state.aoSettings = aoSettingMap_;
  state.signalLevels = signalLevelMap_;
  state.signalValues = signalValueMap_;
  return state;
}

namespace {

// A kept container that is empty is put back by clearing, which takes the
// entries down as the device's destructor would.
template <typename Container>
void putBack(Container& member, const Container& kept) {
  if (kept.empty()) {
    member.clear();
  } else {
    member = kept;
  }
}

}  // namespace

void FuzzDevice::restore(const State& state) {
  data_ = state.data;
  b_mode_ = state.mode;
  putBack(alarmSignalIdMap_, state.alarms);
  putBack(aiSignalMap_, state.ai);
  putBack(upThresholds_, state.up);
  putBack(up2Thresholds_, state.up2);
  putBack(lowThresholds_, state.low);
  putBack(low2Thresholds_, state.low2);
  signalJsonStamp_ = state.signalJsonStamp;
  signalJson_ = state.signalJson;
  controlResult_ = state.controlResult;
  pollStep_ = state.pollStep;
  protocolVersion_ = state.protocolVersion;
  address_ = state.address;
  currentResponse_ = state.currentResponse;
  processing_ = state.processing;
  stalled_ = state.stalled;
  dataReady_ = state.dataReady;
  lastUpdate_ = state.lastUpdate;
  putBack(ruleValues_, state.ruleValues);
  alarmSeq_ = state.alarmSeq;
  roundAlarmFlag_ = state.roundAlarmFlag;
  putBack(aoSettingMap_, state.aoSettings);
  putBack(signalLevelMap_, state.signalLevels);
  putBack(signalValueMap_, state.signalValues);
}

void startRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count) {
  device.RefreshStatus();
  for (int step = 1; step < kRoundSteps; ++step) {
    device.deliverResponse(lengthField(count), payload, count);
  }
}

int endRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count) {
  return device.deliverResponse(lengthField(count), payload, count);
}

int completeRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count) {
  startRound(device, payload, count);
  return endRound(device, payload, count);
}

bool parseJson(const char* begin, const char* end, Json::Value& value, bool collectComments) {
  // The text is read in place, without the copy parse(std::string) makes. A
  // reader per text: one kept from text to text would hold its errors until
  // the next, and a run that leaves allocations behind is run again.
  try {
    return Json::Reader().parse(begin, end, value, collectComments);
  } catch (const std::exception&) {
    return false;
  }
}

bool parseJson(const std::string& text, Json::Value& value, bool collectComments) {
  return parseJson(text.data(), text.data() + text.size(), value, collectComments);
}

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

std::atomic<std::time_t> fuzzNow{0};

std::time_t readFuzzClock() { return fuzzNow.load(); }

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    fail("cannot make " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

void silenceStdout() {
  static NullBuffer sink;
  std::cout.rdbuf(&sink);
}

namespace {

// libFuzzer's flags that name a path.
constexpr const char* kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                      "-merge_control_file=", "-features_dir=",
                                      "-mutation_graph_file=", "-stop_file=",
                                      "-print_funcs_file="};

std::string absolute(const std::string& base, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : base + "/" + path;
}

void absolutePaths(int* argc, char*** argv) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) fail("getcwd failed");
  static std::vector<std::string> kept;
  bool artifactPrefix = false;
  for (int i = 1; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (arg.empty() || arg[0] != '-') {
      kept.push_back(absolute(cwd, arg));
      continue;
    }
    for (const char* flag : kPathFlags) {
      const std::size_t length = std::strlen(flag);
      if (arg.compare(0, length, flag) == 0) {
        const std::string path = arg.substr(length);
        // A prefix may end in a name part ("out/crash-"), keep its slash.
        arg = flag + absolute(cwd, path);
        artifactPrefix = artifactPrefix || std::strcmp(flag, "-artifact_prefix=") == 0;
      }
    }
    kept.push_back(arg);
  }
  if (!artifactPrefix) kept.insert(kept.begin(), std::string("-artifact_prefix=") + cwd + "/");
  static std::vector<char*> pointers;
  pointers.push_back((*argv)[0]);
  for (std::string& arg : kept) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(pointers.size() - 1);
  *argv = pointers.data();
}

}  // namespace

const std::string& enterScratchDir(int* argc, char*** argv) {
  if (argc != nullptr) absolutePaths(argc, argv);
  // Never destroyed: the exit handler below still needs it.
  static const std::string* const dir = [] {
    // In memory where /dev/shm is there: the rule-file target writes a file
    // per input.
    const char* base = std::getenv("TMPDIR");
    const std::string parent = base != nullptr && *base != '\0'    ? base
                               : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                 : "/tmp";
    auto* path = new std::string(parent + "/q816-fuzz-XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) {
      fail("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    if (::chdir(path->c_str()) != 0) {
      fail("chdir failed: " + std::string(std::strerror(errno)));
    }
    makeDir("ini");
    makeDir("ini/tessan");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(enterScratchDir(nullptr, nullptr), ignored);
    });
    return path;
  }();
  return *dir;
}

void writeFile(const std::string& path, const std::string& bytes) {
  // Three system calls, without a stream's buffer and locale: the rule-file
  // target writes a file per input.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ::close(fd);
      fail("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
}

void installClock(std::time_t now) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  fuzzNow = now;
  smd::framework::setWallClock(&readFuzzClock);
}

void setClock(std::time_t now) { fuzzNow = now; }

std::time_t clockNow() { return fuzzNow.load(); }

}  // namespace q816fuzz
