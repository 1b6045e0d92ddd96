#include "fuzz/fuzz_support.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include "smdhost/framework/clock.h"

namespace q816fuzz {

int completeRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count) {
  constexpr int kSteps = 18;
  device.RefreshStatus();
  const auto length = static_cast<std::uint16_t>(count > 0x7FFF ? 0xFFFF : 2 * count);
  int result = 1;
  for (int step = 0; step < kSteps; ++step) {
    result = device.deliverResponse(length, payload, count);
  }
  return result;
}

bool parseJson(const std::string& text, Json::Value& value, bool collectComments) {
  try {
    return Json::Reader().parse(text, value, collectComments);
  } catch (const std::exception&) {
    return false;
  }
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    fail("cannot write " + path);
  }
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
