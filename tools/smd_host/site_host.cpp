#include "tools/smd_host/site_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/poll_table.h"
#include "generic_device/config/rule_file.h"
#include "smdhost/framework/clock.h"
#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/history_store.h"
#include "smdhost/runtime/host_status.h"
#include "smdhost/runtime/mqtt_publisher.h"
#include "smdhost/runtime/plugin_loader.h"
#include "smdhost/runtime/port_poller.h"
#include "smdhost/runtime/reference_controller.h"
#include "tools/smd_host/check_report.h"
#include "smdhost/runtime/port_check.h"
#include "tools/smd_host/reload_check.h"
#include "tools/smd_host/service_notify.h"
#include "tools/smd_host/simulation.h"
#include "tools/smd_host/site_checks.h"
#include "tools/smd_host/site_config.h"
#include "tools/smd_host/status_command.h"

namespace smdhost {

namespace {

// The status file: a device's new state or alarms are written within a
// tick of the supervising loop (0.1 s), values and counts at most once a
// second, however many devices there are.
constexpr std::chrono::milliseconds kStatusInterval{1000};

// Thrown during start-up for bad input; what() is the one line to print.
class BadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunningDevice {
  DeviceConfig config;
  std::shared_ptr<SMDVDevice> device;
  std::shared_ptr<smd::runtime::ReferenceController> controller;
  smd::runtime::PortPoller* poller = nullptr;
};

std::string deviceName(const DeviceConfig& device) {
  return "device " + std::to_string(device.dataId);
}

void checkPort(const DeviceConfig& device, bool open) {
  const std::string problem = smd::runtime::portProblem(device.port, open);
  if (!problem.empty()) {
    throw BadInput("serial port '" + device.port + "' of " + deviceName(device) + ": " + problem);
  }
}

// Checked before any device is configured, so that an unwritable output
// is found before the plug-in has printed anything.
void checkWritable(const std::string& path, const std::string& what) {
  const bool exists = ::access(path.c_str(), F_OK) == 0;
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int result = exists ? ::access(path.c_str(), W_OK) : ::access(folder.c_str(), W_OK | X_OK);
  if (result != 0) {
    throw BadInput("cannot write " + what + " to '" + path + "': " + std::strerror(errno));
  }
}

// The payload length of each step of a Q816-305C2 round, from its poll table.
std::vector<smd::runtime::ExpectedPayload> expectedPayloads(const std::string& type) {
  std::vector<smd::runtime::ExpectedPayload> out;
  if (type != "q816_305c2") return out;
  for (const q816::PollStep& step : q816::kPollSteps) {
    out.push_back({step.step, static_cast<std::uint8_t>(step.group), step.size, step.name});
  }
  return out;
}

// The signal ids and names the device's rule file gives the configured
// signals ("[AI]" key = id,name), so that its reports by id are told with
// the signal's name and unit. Run in the devices' working directory; a
// missing or broken file is the device's to report.
void nameSignalsFromRuleFile(const DeviceConfig& config, smd::runtime::HostSettings& host) {
  if (host.signals.empty()) return;
  try {
    const std::string path = q816::config::findRuleFile(config.dataId, config.type);
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".ini") != 0) return;
    const q816::config::RuleFile rules = q816::config::readRuleFile(path);
    for (smd::runtime::SignalDefinition& signal : host.signals) {
      for (const auto& [key, idAndName] : rules.ai) {
        if (key != signal.key) continue;
        signal.id = idAndName.first;
        if (signal.name.empty()) signal.name = idAndName.second;
      }
    }
  } catch (const std::exception&) {
  }
}

// The plug-ins' standard output (file descriptor 1) appended to `path`.
bool redirectStandardOutput(const std::string& path, std::string& error) {
  std::cout.flush();
  std::fflush(stdout);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, 1) < 0) {
    error = "--plugin-log '" + path + "': " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Everything of one run that outlives start-up, destroyed in reverse order:
// pollers before devices, devices before the plug-ins that made them.
// Wakes the supervising thread from its wait: sent by the pollers, ignored
// otherwise (blocked in every thread, taken only by that wait).
constexpr int kWakeSignal = SIGUSR2;

class Host {
 public:
  // Made on the supervising thread, which the pollers wake (kWakeSignal).
  explicit Host(const RunOptions& options) : options_(options), supervisor_(pthread_self()) {}

  void setUp();
  int run();
  // With --check, after setUp: what would run.
  void report(std::ostream& out) const;

 private:
  void applyOverrides();
  void setUpRest();
  void createDevices();
  void planLines();
  void openOutputs();
  void startPollers();
  void openMqtt();
  void showMqttStatus();
  void reload();
  void reopenLogs();
  void setUpStatus();
  void statusWritten();
  void emit(const std::string& kind, const std::string& text, Json::Value fields = {});

  const RunOptions& options_;
  pthread_t supervisor_;
  SiteConfig site_;
  SiteConfig asLoaded_;  // the file as read at start, before the command line's changes
  std::unique_ptr<Simulation> simulation_;
  std::vector<std::shared_ptr<smd::runtime::Plugin>> plugins_;
  std::string configPath_;     // absolute, for reloads after the chdir
  std::string eventsPath_;     // absolute; empty for a standard stream
  std::string statusPath_;     // absolute; empty: none kept
  std::string pluginLogPath_;  // absolute; empty: standard output stays
  bool pluginLogCreated_ = false;
  std::unique_ptr<smd::runtime::EventLog> events_;
  std::unique_ptr<smd::runtime::StatusBoard> status_;
  std::mutex statusErrorMutex_;
  std::string statusErrorTold_;
  std::unique_ptr<smd::runtime::HistoryStore> history_;
  std::vector<RunningDevice> devices_;
  std::string mqttPassword_;
  std::string outboxPath_;
  std::unique_ptr<smd::runtime::MqttPublisher> mqtt_;
  Json::Value mqttShown_;  // the status section as last written
  std::map<std::string, smd::runtime::SerialPort::Settings> lines_;
  std::vector<std::unique_ptr<smd::runtime::PortPoller>> pollers_;
};

void Host::emit(const std::string& kind, const std::string& text, Json::Value fields) {
  smd::runtime::Event event;
  event.kind = kind;
  event.aboutDevice = false;
  event.text = text;
  if (fields.isObject()) event.fields = fields;
  events_->emit(event);
}

void Host::applyOverrides() {
  const std::string here = currentDirectory();
  configPath_ = absolutePath(options_.configPath, here);
  if (!options_.plugins.empty()) {
    site_.plugins.clear();
    for (const auto& path : options_.plugins) site_.plugins.push_back(absolutePath(path, here));
  }
  if (!options_.workdir.empty()) site_.workdir = absolutePath(options_.workdir, here);
  if (!options_.history.empty()) site_.history = absolutePath(options_.history, here);
  if (!options_.eventsPath.empty() && options_.eventsPath != "-") {
    eventsPath_ = absolutePath(options_.eventsPath, here);
  }
  if (site_.history.empty()) site_.history = absolutePath("smd-host-history.db", here);
  if (!options_.noStatus) {
    statusPath_ = !options_.statusPath.empty() ? absolutePath(options_.statusPath, here)
                                               : statusPathFor(site_, here);
  }
  if (!options_.pluginLog.empty()) {
    if (options_.eventsPath == "-") {
      throw BadInput(
          "--plugin-log: the events cannot go to standard output (--events -) when the "
          "plug-ins' output goes to a file");
    }
    pluginLogPath_ = absolutePath(options_.pluginLog, here);
  }
  if (options_.timeoutMs > 0) site_.responseTimeout = std::chrono::milliseconds(options_.timeoutMs);
  if (options_.pauseMs >= 0) site_.pause = std::chrono::milliseconds(options_.pauseMs);
  if (options_.lostAfter > 0) site_.lostAfter = static_cast<unsigned>(options_.lostAfter);
  if (options_.interval >= 0) {
    for (DeviceConfig& device : site_.devices) {
      device.pollInterval =
          std::chrono::milliseconds(static_cast<long long>(options_.interval * 1000.0));
    }
  }
  if (site_.plugins.empty()) {
    throw BadInput("site configuration '" + options_.configPath +
                   "': plugins: no plug-in to load (give \"plugins\" or --plugin)");
  }
}

void Host::setUp() {
  std::string error;
  if (!loadSiteConfig(options_.configPath, site_, error)) throw BadInput(error);
  asLoaded_ = site_;
  applyOverrides();
  if (!options_.simulate.empty()) {
    simulation_ = Simulation::prepare(options_.simulate, error);
    if (!simulation_) throw BadInput(error);
  }
  for (const auto& path : site_.plugins) {
    try {
      plugins_.push_back(smd::runtime::Plugin::load(path));
    } catch (const smd::runtime::PluginError& failure) {
      throw BadInput(failure.what());
    }
  }
  if (!simulation_) {
    for (const auto& device : site_.devices) checkPort(device, !options_.check);
  }
  struct stat info {};
  if (::stat(site_.workdir.c_str(), &info) != 0) {
    throw BadInput("working directory '" + site_.workdir + "': " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw BadInput("working directory '" + site_.workdir + "': not a directory");
  }
  if (!checkRuleFiles(site_, error)) throw BadInput(error);
  if (!eventsPath_.empty()) checkWritable(eventsPath_, "events");
  if (!options_.noHistory) checkWritable(site_.history, "the history");
  if (!statusPath_.empty()) {
    try {
      checkWritable(statusPath_, "the status");
    } catch (const BadInput& failure) {
      throw BadInput(std::string(failure.what()) +
                     " (choose one with --status FILE, or --no-status)");
    }
  }
  if (!pluginLogPath_.empty()) checkWritable(pluginLogPath_, "the plug-ins' output");
  const int verbosity = options_.trace ? 2 : std::min(options_.verbosity, 2);
  if (site_.mqtt.enabled) {
    std::string passwordError;
    if (!smd::runtime::readMqttPassword(site_.mqtt, mqttPassword_, passwordError)) {
      throw BadInput("site configuration '" + options_.configPath + "': " + passwordError);
    }
    outboxPath_ = smd::runtime::outboxPathFor(
        site_.mqtt, options_.noHistory ? std::string() : site_.history, currentDirectory());
    checkWritable(outboxPath_, "the MQTT outbox");
  }
  events_ = std::make_unique<smd::runtime::EventLog>(
      options_.eventsPath == "-" ? std::cout : std::cerr,
      options_.json ? smd::runtime::EventLog::Format::kJson : smd::runtime::EventLog::Format::kText,
      static_cast<smd::runtime::Verbosity>(verbosity));
  events_->setPriorityPrefixes(options_.eventsPath.empty() &&
                               smd::runtime::standardErrorIsJournal());
  if (!pluginLogPath_.empty() && !options_.check) {
    // From here on the plug-ins' lines go to the file: those of InitSetting
    // too. (--check prints its report on standard output, so it keeps it.)
    pluginLogCreated_ = ::access(pluginLogPath_.c_str(), F_OK) != 0;
    if (!redirectStandardOutput(pluginLogPath_, error)) throw BadInput(error);
  }
  try {
    createDevices();
    setUpRest();
  } catch (const BadInput&) {
    // Bad input leaves nothing behind, the plug-ins' log of this run neither.
    if (pluginLogCreated_) ::unlink(pluginLogPath_.c_str());
    throw;
  }
}

void Host::setUpRest() {
  std::string error;
  planLines();
  if (options_.check) return;
  if (simulation_ && !simulation_->start(lines_.begin()->second.baud, error)) {
    throw BadInput(error);
  }
  openOutputs();
  openMqtt();
  startPollers();
}

void Host::report(std::ostream& out) const {
  CheckedSite checked;
  checked.site = &site_;
  checked.configPath = configPath_;
  checked.history = options_.noHistory ? std::string() : site_.history;
  checked.events = eventsPath_.empty() ? (options_.eventsPath == "-" ? "standard output"
                                                                     : "standard error")
                                       : eventsPath_;
  checked.simulation = options_.simulate;
  for (const auto& [port, line] : lines_) checked.lines.push_back({port, line.baud});
  printCheck(out, checked);
}

void Host::createDevices() {
  if (::chdir(site_.workdir.c_str()) != 0) {
    throw BadInput("working directory '" + site_.workdir + "': " + std::strerror(errno));
  }
  smd::runtime::ReferenceController::Options controllerOptions;
  controllerOptions.trace = options_.trace || options_.verbosity >= 2;
  controllerOptions.pause = site_.pause;
  for (const DeviceConfig& config : site_.devices) {
    RunningDevice running;
    running.config = config;
    for (const auto& plugin : plugins_) {
      running.device = plugin->createDevice(config.type);
      if (running.device) break;
    }
    if (!running.device) {
      throw BadInput(deviceName(config) + ": no plug-in provides the type '" + config.type + "'");
    }
    if (dynamic_cast<PMBusProtocol*>(running.device.get()) == nullptr) {
      throw BadInput(deviceName(config) + ": type '" + config.type +
                     "' is not a device on a serial line");
    }
    // The trace decodes frames as leniently as the device was told to.
    const Json::Value& tolerate = config.config["tolerateLengthChecksum"];
    controllerOptions.tolerateLengthChecksum = tolerate.isBool() && tolerate.asBool();
    controllerOptions.expectedPayloads = expectedPayloads(config.type);
    nameSignalsFromRuleFile(config, running.config.host);
    running.controller =
        std::make_shared<smd::runtime::ReferenceController>(*events_, nullptr, controllerOptions);
    running.controller->setSettings(running.config.host);
    running.device->Init(running.controller, config.dataId, config.config);
    smd::runtime::applyHostTables(*running.device, running.config.host);
    int taken = 0;
    try {
      taken = running.device->InitSetting(config.config);
    } catch (const std::exception& failure) {
      throw BadInput(deviceName(config) + ": configuration refused: " + failure.what());
    }
    if (taken == 0) {
      throw BadInput(deviceName(config) + ": the device refused its configuration");
    }
    devices_.push_back(std::move(running));
  }
}

// History first: when the event file then cannot be made, the history
// file this run just created goes again, so that bad input leaves nothing.
void Host::openOutputs() {
  std::string error;
  if (!options_.noHistory) {
    const bool existed = ::access(site_.history.c_str(), F_OK) == 0;
    history_ = smd::runtime::HistoryStore::open(site_.history, site_.historyOptions, events_.get(),
                                                error);
    if (!history_) throw BadInput(error);
    if (!eventsPath_.empty() && !events_->redirectToFile(eventsPath_, error)) {
      history_.reset();
      if (!existed) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
          ::unlink((site_.history + suffix).c_str());
        }
      }
      throw BadInput(error);
    }
    for (RunningDevice& running : devices_) running.controller->attachHistory(history_.get());
  } else if (!eventsPath_.empty() && !events_->redirectToFile(eventsPath_, error)) {
    throw BadInput(error);
  }
}

// Groups the devices by line; a simulated run puts them all on the
// simulator's line.
void Host::planLines() {
  for (RunningDevice& running : devices_) {
    const auto* sp = dynamic_cast<const SMDSPDevice*>(running.device.get());
    const std::string port = simulation_ ? std::string("simulator") : running.config.port;
    const int baud = running.config.baud > 0 ? running.config.baud : sp->lineSpeed();
    auto found = lines_.find(port);
    if (found == lines_.end()) {
      smd::runtime::SerialPort::Settings line;
      line.path = port;
      line.baud = baud;
      found = lines_.emplace(port, line).first;
    } else if (found->second.baud != baud) {
      throw BadInput("serial port '" + port + "': its devices ask for different line speeds");
    }
    found->second.exclusive = found->second.exclusive || sp->exclusivePort() == 1;
    unsigned int speed = 0;
    if (!smd::runtime::baudConstant(baud, speed)) {
      throw BadInput("serial port '" + port + "' of " + deviceName(running.config) +
                     ": unsupported line speed " + std::to_string(baud));
    }
  }
}

void Host::setUpStatus() {
  // Written by the supervising thread (run()), never by a polling one.
  status_ = std::make_unique<smd::runtime::StatusBoard>(statusPath_, kStatusInterval);
  status_->setHost(static_cast<long>(::getpid()),
                   static_cast<std::int64_t>(smd::framework::wallNow()), configPath_);
  for (const RunningDevice& running : devices_) {
    smd::runtime::DeviceStatus device;
    device.dataId = running.config.dataId;
    device.type = running.config.type;
    device.port = simulation_ ? simulation_->path() : running.config.port;
    status_->addDevice(device);
  }
}

// A status file that cannot be written is told once per kind of failure,
// and once when writing works again.
void Host::statusWritten() {
  const std::string error = status_->lastError();
  std::lock_guard<std::mutex> lock(statusErrorMutex_);
  if (error == statusErrorTold_) return;
  statusErrorTold_ = error;
  Json::Value fields;
  fields["status"] = statusPath_;
  if (!error.empty()) fields["error"] = error;
  emit("warning",
       error.empty() ? "status file " + statusPath_ + " written again"
                     : "status not written: " + error,
       fields);
}

// The publisher takes the device events from the event log and each round's
// record and values from the controllers, and tells its own as host events.
void Host::openMqtt() {
  if (!site_.mqtt.enabled) return;
  std::vector<smd::runtime::MqttPublisher::Device> devices;
  for (const RunningDevice& running : devices_) {
    smd::runtime::MqttPublisher::Device device;
    device.dataId = running.config.dataId;
    device.type = running.config.type;
    for (const auto& signal : running.config.host.signals) device.signals.push_back(signal.key);
    for (const auto& rule : running.config.host.thresholds) {
      device.thresholds.push_back(rule.signalId);
    }
    devices.push_back(std::move(device));
  }
  std::string error;
  mqtt_ = smd::runtime::MqttPublisher::open(
      site_.mqtt, mqttPassword_, outboxPath_, std::move(devices),
      [this](const std::string& kind, const std::string& text, const Json::Value& fields) {
        emit(kind, text, fields);
      },
      error);
  mqttPassword_.clear();
  if (!mqtt_) throw BadInput(error);
  smd::runtime::MqttPublisher* publisher = mqtt_.get();
  events_->setListener([publisher](const smd::runtime::Event& event, std::time_t time) {
    if (event.aboutDevice) publisher->publishEvent(event.kind, event.dataId, time, event.fields);
  });
  for (RunningDevice& running : devices_) {
    running.controller->setRecordListener(
        [publisher](std::uint32_t dataId, std::time_t time, const unsigned char* data,
                    unsigned int length, const Json::Value& values) {
          publisher->publishRound(dataId, time, data, length, values);
        });
  }
  mqtt_->start();
}

// The publisher's connection, outbox depth and drops as the status file's
// "mqtt" section; written only when they change.
void Host::showMqttStatus() {
  if (!mqtt_ || !status_) return;
  const smd::runtime::MqttPublisher::Status now = mqtt_->status();
  Json::Value section(Json::objectValue);
  section["connection"] = now.connection;
  section["broker"] = now.broker;
  section["outbox"] = static_cast<Json::UInt64>(now.outboxDepth);
  section["dropped"] = static_cast<Json::UInt64>(now.dropped);
  section["sent"] = static_cast<Json::UInt64>(now.sent);
  section["acknowledged"] = static_cast<Json::UInt64>(now.acknowledged);
  if (!now.lastError.empty()) section["lastError"] = now.lastError;
  if (section == mqttShown_) return;
  mqttShown_ = section;
  status_->setSection("mqtt", section);
}

void Host::startPollers() {
  setUpStatus();
  for (auto& [port, line] : lines_) {
    smd::runtime::SerialPort::Settings settings = line;
    if (simulation_) settings.path = simulation_->path();
    smd::runtime::PortPoller::Options options;
    options.responseTimeout = site_.responseTimeout;
    options.lostAfter = site_.lostAfter;
    options.rounds = options_.rounds;
    auto poller = std::make_unique<smd::runtime::PortPoller>(settings, options, *events_);
    poller->onRoundEnded([this](smd::runtime::ReferenceController& controller,
                                const smd::runtime::PortPoller::DeviceStats& stats) {
      const bool urgent = status_->updateDevice(stats.dataId, [&](smd::runtime::DeviceStatus& device) {
        device.state = smd::runtime::deviceStateName(stats.state);
        device.lastGoodRound = stats.lastCompleted;
        device.lastRound = stats.lastRound;
        device.completed = stats.completed;
        device.abandoned = stats.failed;
        device.failuresInRow = stats.failuresInRow;
        device.lastFailure = stats.lastFailure;
        controller.fillStatus(device);
      });
      // A new state or new alarms go to the status file at once: the
      // supervising thread, which writes it, is woken for them; the rest
      // waits for its next timed wake-up, within a second.
      if (urgent) pthread_kill(supervisor_, kWakeSignal);
    });
    poller->onFinished([this] { pthread_kill(supervisor_, kWakeSignal); });
    for (RunningDevice& running : devices_) {
      const std::string key = simulation_ ? std::string("simulator") : running.config.port;
      if (key != port) continue;
      poller->add(running.device, running.controller, running.config.pollInterval);
      running.poller = poller.get();
    }
    pollers_.push_back(std::move(poller));
  }
  Json::Value fields;
  fields["devices"] = static_cast<Json::UInt>(devices_.size());
  fields["lines"] = static_cast<Json::UInt>(pollers_.size());
  fields["history"] = history_ ? history_->path() : std::string();
  std::string text = "polling " + std::to_string(devices_.size()) + " device(s) on " +
                     std::to_string(pollers_.size()) + " line(s)";
  if (simulation_) text += ", simulator: " + simulation_->describe();
  text += history_ ? ", history " + history_->path() : ", no history";
  fields["status"] = statusPath_;
  if (!statusPath_.empty()) text += ", status " + statusPath_;
  emit("start", text, fields);
  // A mode-1 device without a rule file runs, but the device only says so
  // among its own diagnostics.
  for (const RunningDevice& running : devices_) {
    if (configuredMode(running.config.spec) != 1 ||
        !ruleFilePath(running.config.spec, site_.workdir).empty()) {
      continue;
    }
    smd::runtime::Event warning;
    warning.kind = "warning";
    warning.dataId = running.config.dataId;
    warning.text = "mode 1 without a rule file (none in " + site_.workdir +
                   "/ini/ or ini/tessan/): no alarm or analog signal has an id";
    warning.fields["workdir"] = site_.workdir;
    events_->emit(warning);
  }
  if (!statusPath_.empty()) {
    status_->write();
    statusWritten();
  }
  for (auto& poller : pollers_) poller->start();
}

// A reload is built aside and put in force whole, or not at all: the new
// site configuration is read and checked, and every device's new settings
// and rule file are loaded into a device object of its own made for the
// trial. Only when all of them load are the settings handed to the running
// devices (each on its own polling thread, between rounds). Changes that
// need a restart (ports, plug-ins, the history, devices added, removed or
// of another type) are told as not applied, as before.
void Host::reload() {
  SiteConfig next;
  std::string error;
  const auto refuse = [this](const std::string& why) {
    Json::Value fields;
    fields["error"] = why;
    emit("reload", "failed, configuration kept: " + why, fields);
  };
  if (!loadSiteConfig(configPath_, next, error)) {
    refuse(error);
    return;
  }

  struct Update {
    RunningDevice* running;
    DeviceConfig config;
  };
  std::vector<Update> updates;
  for (RunningDevice& running : devices_) {
    const DeviceConfig* fresh = nullptr;
    for (const DeviceConfig& candidate : next.devices) {
      if (candidate.dataId == running.config.dataId) fresh = &candidate;
    }
    if (fresh == nullptr || fresh->type != running.config.type) {
      emit("reload", deviceName(running.config) + ": gone or changed type; needs a restart");
      continue;
    }
    DeviceConfig update = *fresh;
    nameSignalsFromRuleFile(update, update.host);
    // The trial: the device's own loader reads the new configuration and
    // its rule file into an object that polls nothing.
    std::shared_ptr<SMDVDevice> trial;
    for (const auto& plugin : plugins_) {
      trial = plugin->createDevice(update.type);
      if (trial) break;
    }
    if (!trial) {
      refuse(deviceName(update) + ": no plug-in provides the type '" + update.type + "'");
      return;
    }
    std::ostringstream unheard;
    smd::runtime::EventLog trialEvents(unheard, smd::runtime::EventLog::Format::kText);
    auto trialController = std::make_shared<smd::runtime::ReferenceController>(
        trialEvents, nullptr, smd::runtime::ReferenceController::Options{});
    trialController->setSettings(update.host);
    trial->Init(trialController, update.dataId, update.config);
    smd::runtime::applyHostTables(*trial, update.host);
    int taken = 0;
    try {
      taken = trial->InitSetting(update.config);
    } catch (const std::exception& failure) {
      refuse(deviceName(update) + ": configuration refused: " + failure.what());
      return;
    }
    if (taken == 0) {
      refuse(deviceName(update) + ": the device refused its configuration");
      return;
    }
    updates.push_back({&running, std::move(update)});
  }
  // What this reload applies, it applies whole; what needs a restart, it names.
  for (const std::string& line : changesNeedingRestart(asLoaded_, next)) {
    Json::Value fields;
    fields["notApplied"] = line;
    emit("reload", line, fields);
  }
  for (const DeviceConfig& candidate : next.devices) {
    bool known = false;
    for (const RunningDevice& running : devices_)
      known = known || running.config.dataId == candidate.dataId;
    if (!known) emit("reload", deviceName(candidate) + " is new; needs a restart");
  }

  for (Update& update : updates) {
    // Between rounds, on the device's own polling thread. The configuration
    // loaded in the trial; should it fail now (the rule file changed in
    // between) the device's old settings stay, and so do the host's.
    const DeviceConfig config = update.config;
    std::shared_ptr<SMDVDevice> device = update.running->device;
    std::shared_ptr<smd::runtime::ReferenceController> controller = update.running->controller;
    smd::runtime::EventLog& events = *events_;
    update.running->poller->post([config, device, controller, &events] {
      smd::runtime::Event event;
      event.kind = "reload";
      event.dataId = config.dataId;
      try {
        const int taken = device->InitSetting(config.config);
        if (taken != 0) {
          smd::runtime::applyHostTables(*device, config.host);
          controller->setSettings(config.host);
          event.text = "configuration reloaded";
        } else {
          event.text = "the device refused the new configuration";
        }
        event.fields["taken"] = taken;
      } catch (const std::exception& failure) {
        event.text = std::string("InitSetting failed: ") + failure.what();
        event.fields["error"] = failure.what();
      }
      events.emit(event);
    });
  }
}

// After a log rotation (SIGHUP): the events file and the plug-ins' log are
// opened again by name.
void Host::reopenLogs() {
  std::string error;
  if (!events_->reopen(error)) {
    Json::Value fields;
    fields["error"] = error;
    emit("failure", "events file not reopened, the old one stays in use: " + error, fields);
  }
  if (!pluginLogPath_.empty() && !redirectStandardOutput(pluginLogPath_, error)) {
    Json::Value fields;
    fields["error"] = error;
    emit("failure", "plug-in log not reopened, the old one stays in use: " + error, fields);
  }
}

int Host::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kWakeSignal);
  const auto started = std::chrono::steady_clock::now();
  ServiceMonitor service(longestRound(site_.responseTimeout, site_.pause),
                         [this](const std::string& text) { emit("failure", text); });
  service.watch(pollers_);
  service.started("polling " + std::to_string(devices_.size()) + " device(s) on " +
                  std::to_string(pollers_.size()) + " line(s)");
  std::string why = "rounds done";
  for (;;) {
    service.tick(std::chrono::steady_clock::now());
    bool all = true;
    for (const auto& poller : pollers_) all = all && poller->finished();
    if (all) break;
    if (options_.duration > 0 && std::chrono::steady_clock::now() - started >=
                                     std::chrono::duration<double>(options_.duration)) {
      why = "duration reached";
      break;
    }
    showMqttStatus();
    if (status_ && status_->writeIfDue()) statusWritten();
    // Woken by a round's end, a poller's end or a signal; otherwise once a
    // second for the watchdog, the MQTT state and the run's duration.
    timespec slice{1, 0};
    if (options_.duration > 0) {
      const double left = options_.duration - std::chrono::duration<double>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count();
      if (left < 1.0) {
        const double wait = std::max(left, 0.001);
        slice = {0, static_cast<long>(wait * 1e9)};
      }
    }
    const int signal = ::sigtimedwait(&signals, nullptr, &slice);
    if (signal == SIGHUP) {
      service.reloading();
      reopenLogs();
      reload();
      service.reloaded();
    } else if (signal == SIGINT || signal == SIGTERM) {
      why = signal == SIGINT ? "interrupted" : "terminated";
      break;
    }
  }
  service.stopping(why);
  for (auto& poller : pollers_) poller->requestStop();
  for (auto& poller : pollers_) poller->join();
  if (simulation_) simulation_->stop();
  if (mqtt_) {
    mqtt_->stop();
    showMqttStatus();
  }

  int code = kExitOk;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  for (const auto& poller : pollers_) {
    for (const auto& stats : poller->stats()) {
      completed += stats.completed;
      failed += stats.failed;
      if (stats.completed == 0) code = kExitNoData;
    }
  }
  Json::Value fields;
  fields["reason"] = why;
  fields["completed"] = static_cast<Json::UInt64>(completed);
  fields["abandoned"] = static_cast<Json::UInt64>(failed);
  std::string text = why + ": " + std::to_string(completed) + " rounds completed, " +
                     std::to_string(failed) + " abandoned";
  if (history_) {
    // The open batch goes now; what still cannot be written is counted as
    // queued, and with the rows a full queue dropped it makes the run fail.
    history_->flush();
    const auto rows = history_->count();
    const std::uint64_t stored = history_->storedRows();
    const std::uint64_t queued = history_->queuedRows();
    const std::uint64_t dropped = history_->droppedRows();
    history_->close();
    fields["history"] = history_->path();
    fields["historyRows"] = static_cast<Json::Int64>(rows);
    fields["historyStored"] = static_cast<Json::UInt64>(stored);
    fields["historyQueued"] = static_cast<Json::UInt64>(queued);
    fields["historyDropped"] = static_cast<Json::UInt64>(dropped);
    text += "; history " + history_->path() + " holds " + std::to_string(rows) + " rows (" +
            std::to_string(stored) + " stored this run, " + std::to_string(queued) +
            " not stored, " + std::to_string(dropped) + " dropped)";
    if (queued > 0 || dropped > 0) code = kExitFailure;
  }
  if (mqtt_) {
    const smd::runtime::MqttPublisher::Status mqtt = mqtt_->status();
    fields["mqttOutboxDepth"] = static_cast<Json::UInt64>(mqtt.outboxDepth);
    fields["mqttDropped"] = static_cast<Json::UInt64>(mqtt.dropped);
    text += "; MQTT outbox holds " + std::to_string(mqtt.outboxDepth) + " message(s), " +
            std::to_string(mqtt.dropped) + " dropped";
  }
  emit("stop", text, fields);
  if (status_ && !statusPath_.empty()) {
    status_->markStopped(static_cast<std::int64_t>(smd::framework::wallNow()));
  }
  return code;
}

}  // namespace

int runHost(const RunOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Delivered to the supervising thread only, through sigtimedwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Host host(options);
  try {
    host.setUp();
  } catch (const BadInput& failure) {
    // An error line as the journal's error priority when it goes there.
    std::cerr << (smd::runtime::standardErrorIsJournal() ? "<3>" : "") << "smd-host: "
              << failure.what() << std::endl;
    return kExitBadInput;
  }
  if (options.check) {
    host.report(std::cout);
    return kExitOk;
  }
  try {
    return host.run();
  } catch (const std::exception& failure) {
    std::cerr << (smd::runtime::standardErrorIsJournal() ? "<3>" : "") << "smd-host: "
              << failure.what() << std::endl;
    return kExitFailure;
  }
}

}  // namespace smdhost
