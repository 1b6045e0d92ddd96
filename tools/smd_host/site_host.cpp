#include "tools/smd_host/site_host.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/history_store.h"
#include "smdhost/runtime/mqtt_publisher.h"
#include "smdhost/runtime/plugin_loader.h"
#include "smdhost/runtime/port_poller.h"
#include "smdhost/runtime/reference_controller.h"
#include "tools/smd_host/service_notify.h"
#include "tools/smd_host/simulation.h"
#include "tools/smd_host/site_config.h"

namespace smdhost {

namespace {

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

void checkPort(const DeviceConfig& device) {
  struct stat info {};
  if (::stat(device.port.c_str(), &info) != 0) {
    throw BadInput("serial port '" + device.port + "' of " + deviceName(device) + ": " +
                   std::strerror(errno));
  }
  if (!S_ISCHR(info.st_mode)) {
    throw BadInput("serial port '" + device.port + "' of " + deviceName(device) +
                   ": not a character device");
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

// Everything of one run that outlives start-up, destroyed in reverse order:
// pollers before devices, devices before the plug-ins that made them.
class Host {
 public:
  explicit Host(const RunOptions& options) : options_(options) {}

  void setUp();
  int run();

 private:
  void applyOverrides();
  void createDevices();
  void planLines();
  void openOutputs();
  void startPollers();
  void openMqtt();
  void reload();
  void emit(const std::string& kind, const std::string& text, Json::Value fields = {});

  const RunOptions& options_;
  SiteConfig site_;
  std::unique_ptr<Simulation> simulation_;
  std::vector<std::shared_ptr<smd::runtime::Plugin>> plugins_;
  std::string configPath_;  // absolute, for reloads after the chdir
  std::string eventsPath_;  // absolute; empty for a standard stream
  std::unique_ptr<smd::runtime::EventLog> events_;
  std::unique_ptr<smd::runtime::HistoryStore> history_;
  std::vector<RunningDevice> devices_;
  std::string mqttPassword_;
  std::string outboxPath_;
  std::unique_ptr<smd::runtime::MqttPublisher> mqtt_;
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
    for (const auto& device : site_.devices) checkPort(device);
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
  if (site_.mqtt.enabled) {
    std::string passwordError;
    if (!smd::runtime::readMqttPassword(site_.mqtt, mqttPassword_, passwordError)) {
      throw BadInput("site configuration '" + options_.configPath + "': " + passwordError);
    }
    outboxPath_ = smd::runtime::outboxPathFor(
        site_.mqtt, options_.noHistory ? std::string() : site_.history, site_.workdir);
    checkWritable(outboxPath_, "the MQTT outbox");
  }
  events_ = std::make_unique<smd::runtime::EventLog>(
      options_.eventsPath == "-" ? std::cout : std::cerr,
      options_.json ? smd::runtime::EventLog::Format::kJson : smd::runtime::EventLog::Format::kText);
  createDevices();
  planLines();
  if (simulation_ && !simulation_->start(lines_.begin()->second.baud, error)) {
    throw BadInput(error);
  }
  openOutputs();
  openMqtt();
  startPollers();
}

void Host::createDevices() {
  if (::chdir(site_.workdir.c_str()) != 0) {
    throw BadInput("working directory '" + site_.workdir + "': " + std::strerror(errno));
  }
  smd::runtime::ReferenceController::Options controllerOptions;
  controllerOptions.trace = options_.trace;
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
    running.controller =
        std::make_shared<smd::runtime::ReferenceController>(*events_, nullptr, controllerOptions);
    running.controller->setSettings(config.host);
    running.device->Init(running.controller, config.dataId, config.config);
    smd::runtime::applyHostTables(*running.device, config.host);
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
    history_ = smd::runtime::HistoryStore::open(site_.history, error);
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

void Host::startPollers() {
  for (auto& [port, line] : lines_) {
    smd::runtime::SerialPort::Settings settings = line;
    if (simulation_) settings.path = simulation_->path();
    smd::runtime::PortPoller::Options options;
    options.responseTimeout = site_.responseTimeout;
    options.lostAfter = site_.lostAfter;
    options.rounds = options_.rounds;
    auto poller = std::make_unique<smd::runtime::PortPoller>(settings, options, *events_);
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
  emit("start", text, fields);
  for (auto& poller : pollers_) poller->start();
}

void Host::reload() {
  SiteConfig next;
  std::string error;
  if (!loadSiteConfig(configPath_, next, error)) {
    Json::Value fields;
    fields["error"] = error;
    emit("reload", "failed, configuration kept: " + error, fields);
    return;
  }
  for (RunningDevice& running : devices_) {
    const DeviceConfig* fresh = nullptr;
    for (const DeviceConfig& candidate : next.devices) {
      if (candidate.dataId == running.config.dataId) fresh = &candidate;
    }
    if (fresh == nullptr || fresh->type != running.config.type) {
      emit("reload", deviceName(running.config) + ": gone or changed type; needs a restart");
      continue;
    }
    // Between rounds, on the device's own polling thread.
    const DeviceConfig update = *fresh;
    std::shared_ptr<SMDVDevice> device = running.device;
    std::shared_ptr<smd::runtime::ReferenceController> controller = running.controller;
    smd::runtime::EventLog& events = *events_;
    running.poller->post([update, device, controller, &events] {
      smd::runtime::applyHostTables(*device, update.host);
      controller->setSettings(update.host);
      smd::runtime::Event event;
      event.kind = "reload";
      event.dataId = update.dataId;
      try {
        const int taken = device->InitSetting(update.config);
        event.text =
            taken != 0 ? "configuration reloaded" : "the device refused the new configuration";
        event.fields["taken"] = taken;
      } catch (const std::exception& failure) {
        event.text = std::string("InitSetting failed: ") + failure.what();
        event.fields["error"] = failure.what();
      }
      events.emit(event);
    });
  }
  for (const DeviceConfig& candidate : next.devices) {
    bool known = false;
    for (const RunningDevice& running : devices_)
      known = known || running.config.dataId == candidate.dataId;
    if (!known) emit("reload", deviceName(candidate) + " is new; needs a restart");
  }
}

int Host::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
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
    timespec slice{0, 100 * 1000 * 1000};
    const int signal = ::sigtimedwait(&signals, nullptr, &slice);
    if (signal == SIGHUP) {
      service.reloading();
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
  if (mqtt_) mqtt_->stop();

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
    const auto rows = history_->count();
    fields["history"] = history_->path();
    fields["historyRows"] = static_cast<Json::Int64>(rows);
    text += "; history " + history_->path() + " holds " + std::to_string(rows) + " rows";
    history_->close();
  }
  emit("stop", text, fields);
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
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Host host(options);
  try {
    host.setUp();
  } catch (const BadInput& failure) {
    std::cerr << "smd-host: " << failure.what() << std::endl;
    return kExitBadInput;
  }
  try {
    return host.run();
  } catch (const std::exception& failure) {
    std::cerr << "smd-host: " << failure.what() << std::endl;
    return kExitFailure;
  }
}

}  // namespace smdhost
