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

// Every kept member and its place in State, once for save() and restore():
// `value` for what is copied as it is, `container` for what an empty kept
// one puts back by clearing.
template <typename Device, typename Kept, typename Visit>
void FuzzDevice::eachKept(Device& device, Kept& state, const Visit& visit) {
  visit.value(device.data_, state.data);
  visit.value(device.b_mode_, state.mode);
  visit.container(device.alarmSignalIdMap_, state.alarms);
  visit.container(device.aiSignalMap_, state.ai);
  visit.container(device.upThresholds_, state.up);
  visit.container(device.up2Thresholds_, state.up2);
  visit.container(device.lowThresholds_, state.low);
  visit.container(device.low2Thresholds_, state.low2);
  visit.value(device.signalJsonStamp_, state.signalJsonStamp);
  visit.value(device.signalJson_, state.signalJson);
  visit.value(device.controlResult_, state.controlResult);
  visit.value(device.pollStep_, state.pollStep);
  visit.value(device.protocolVersion_, state.protocolVersion);
  visit.value(device.address_, state.address);
  visit.value(device.currentResponse_, state.currentResponse);
  visit.value(device.processing_, state.processing);
  visit.value(device.stalled_, state.stalled);
  visit.value(device.dataReady_, state.dataReady);
  visit.value(device.lastUpdate_, state.lastUpdate);
  visit.container(device.ruleValues_, state.ruleValues);
  visit.value(device.alarmSeq_, state.alarmSeq);
  visit.value(device.roundAlarmFlag_, state.roundAlarmFlag);
  visit.container(device.aoSettingMap_, state.aoSettings);
  visit.container(device.signalLevelMap_, state.signalLevels);
  visit.container(device.signalValueMap_, state.signalValues);
}

namespace {

// Into the kept state: a copy of each member (an atomic's value).
struct Saving {
  template <typename Member, typename Field>
  void value(const Member& member, Field& field) const {
    field = member;
  }
  template <typename Member, typename Field>
  void container(const Member& member, Field& field) const {
    field = member;
  }
};

// Back into the device. A kept container that is empty is put back by
// clearing, which takes the entries down as the device's destructor would.
struct Restoring {
  template <typename Member, typename Field>
  void value(Member& member, const Field& field) const {
    member = field;
  }
  template <typename Container>
  void container(Container& member, const Container& kept) const {
    if (kept.empty()) {
      member.clear();
    } else {
      member = kept;
    }
  }
};

}  // namespace

FuzzDevice::State FuzzDevice::save() const {
  State state;
  eachKept(*this, state, Saving{});
  return state;
}

void FuzzDevice::restore(const State& state) { eachKept(*this, state, Restoring{}); }

void startRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count) {
  device.RefreshStatus();
  for (int step = 1; step < kRoundSteps; ++step) {
    device.deliverResponse(lengthField(count), payload, count);
  }
}

int endRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count) {
  return device.deliverResponse(lengthField(count), payload, count);
}

std::unique_ptr<Rig> keptRigInRound(unsigned int dataId, const std::uint8_t* payload,
                                    std::size_t count) {
  auto rig = std::make_unique<Rig>(dataId);
  startRound(*rig->device, payload, count);
  rig->keep();
  return rig;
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

bool parseJson(std::string_view text, Json::Value& value, bool collectComments) {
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
