/*
 * Turns the "mqtt" JSON object into an MqttSettings and works out the password and the outbox path
 * from the result. A Reader carries the caller's error string through the section readers; the
 * first failed check writes "where: what" into it, and the false return unwinds to
 * parseMqttSettings. A member that is absent leaves its target as it was, so the defaults are
 * those of a fresh MqttSettings. Order matters: TLS is read before the port, and the user name
 * before the password file. The password itself is not kept in the settings: readMqttPassword
 * fetches it from the file when called.
 */
#include "smdhost/runtime/mqtt_settings.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace smd::runtime {

namespace {

const MemberNames kTlsMembers = {"ca", "cert", "key", "verify"};
const MemberNames kOutboxMembers = {"path", "limit", "flushMs"};
const MemberNames kReconnectMembers = {"min", "max"};
const MemberNames kHomeAssistantMembers = {"discoveryPrefix", "units"};

class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  // Returns false in every case, so a check can set the error and leave in one return statement.
  bool fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

  // Run this before looking up members: it also makes sure that the value is an object. When
  // several members are unknown, the error names just the first.
  bool onlyKnown(const Json::Value& object, const std::string& where, const MemberNames& known) {
    if (!object.isObject()) return fail(where, "must be an object");
    const std::vector<std::string> unknown = unknownMembers(object, known);
    return unknown.empty() ||
           fail(where + "." + unknown.front(), unknownMemberText(unknown.front(), known));
  }

  // Absent and explicit null both count as "not given" and leave out unchanged, so callers preload
  // it with the default. Both bounds are inclusive, and out is written only once the value has
  // passed.
  bool integer(const Json::Value& object, const char* name, const std::string& where,
               long long low, long long high, long long& out) {
    const Json::Value& value = object[name];
    if (value.isNull()) return true;
    if (!value.isInt64() || value.isBool() || value.asInt64() < low || value.asInt64() > high) {
      return fail(where + "." + name, "must be a whole number in " + std::to_string(low) + " … " +
                                          std::to_string(high));
    }
    out = value.asInt64();
    return true;
  }

  // An empty string is an error rather than "not given". A target that was empty beforehand and
  // still is after success therefore means that the member was absent.
  bool text(const Json::Value& object, const char* name, const std::string& where,
            std::string& out) {
    const Json::Value& value = object[name];
    if (value.isNull()) return true;
    if (!value.isString() || value.asString().empty()) {
      return fail(where + "." + name, "must be a non-empty text");
    }
    out = value.asString();
    return true;
  }

  bool flag(const Json::Value& object, const char* name, const std::string& where, bool& out) {
    const Json::Value& value = object[name];
    if (value.isNull()) return true;
    if (!value.isBool()) return fail(where + "." + name, "must be true or false");
    out = value.asBool();
    return true;
  }

  // A file the host will read: there and readable now.
  bool file(const Json::Value& object, const char* name, const std::string& where,
            const std::string& baseDir, std::string& out) {
    std::string path;
    if (!text(object, name, where, path)) return false;
    if (path.empty()) return true;
    // A relative path is taken from baseDir, not from the working directory: "ca.pem" with baseDir
    // "/etc/smd" becomes "/etc/smd/ca.pem".
    out = path[0] == '/' ? path : baseDir + "/" + path;
    if (::access(out.c_str(), R_OK) != 0) {
      return fail(where + "." + name, "cannot read '" + out + "': " + std::strerror(errno));
    }
    return true;
  }

 private:
  // Refers to the caller's string, so a Reader must not outlive it. Successful reads leave it
  // untouched.
  std::string& error_;
};

// Inner slashes are fine: "home/smd" passes, while "/home", "home/" and "home/+" do not. The empty
// test must come first, because front() and back() need at least one character.
bool validTopicPart(const std::string& text) {
  return !text.empty() && text.find_first_of("+#", 0) == std::string::npos &&
         text.find('\0') == std::string::npos && text.front() != '/' && text.back() != '/';
}

bool readTls(Reader& r, const Json::Value& tls, const std::string& baseDir, MqttTls& out) {
  const std::string where = "mqtt.tls";
  if (!r.onlyKnown(tls, where, kTlsMembers)) return false;
  // The presence of the object switches TLS on; even an empty one counts.
  out.enabled = true;
  if (!r.flag(tls, "verify", where, out.verify) ||
      !r.file(tls, "ca", where, baseDir, out.caFile) ||
      !r.file(tls, "cert", where, baseDir, out.certFile) ||
      !r.file(tls, "key", where, baseDir, out.keyFile)) {
    return false;
  }
  // Checked after all members are read, since the answer depends on "verify" and "ca" together,
  // with "verify" possibly left at its default.
  if (out.verify && out.caFile.empty()) {
    return r.fail(where + ".ca", "is needed to verify the broker (the CA certificate file)");
  }
  // True when exactly one of the two is missing; the error then points at the missing one.
  if (out.certFile.empty() != out.keyFile.empty()) {
    return r.fail(where + (out.certFile.empty() ? ".cert" : ".key"),
                  "a client certificate needs both \"cert\" and \"key\"");
  }
  return true;
}

// Needs out.username to be filled in already, as a password without a user name is refused.
bool readPasswordFile(Reader& r, const Json::Value& mqtt, const std::string& baseDir,
                      MqttSettings& out) {
  if (!r.file(mqtt, "passwordFile", "mqtt", baseDir, out.passwordFile)) return false;
  if (out.passwordFile.empty()) return true;
  if (out.username.empty()) {
    return r.fail("mqtt.passwordFile", "needs \"username\" as well");
  }
  struct stat info {};
  if (::stat(out.passwordFile.c_str(), &info) != 0) {
    return r.fail("mqtt.passwordFile",
                  "cannot read '" + out.passwordFile + "': " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return r.fail("mqtt.passwordFile", "'" + out.passwordFile + "' is not a regular file");
  }
  // Tests the read bits of group and others: modes 0640 and 0604 are refused, 0600 passes. stat
  // follows symbolic links, so the mode is that of the target.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return r.fail("mqtt.passwordFile", "'" + out.passwordFile +
                                           "' may be read by group or others (chmod 600 it)");
  }
  return true;
}

bool readOutbox(Reader& r, const Json::Value& outbox, const std::string& baseDir,
                MqttSettings& out) {
  const std::string where = "mqtt.outbox";
  if (!r.onlyKnown(outbox, where, kOutboxMembers)) return false;
  std::string path;
  // Start from the defaults in a type that integer() can write to; out changes only after all
  // three members have passed.
  long long limit = static_cast<long long>(out.outboxLimit);
  long long flush = out.flushInterval.count();
  if (!r.text(outbox, "path", where, path) ||
      !r.integer(outbox, "limit", where, 1, 100000000, limit) ||
      !r.integer(outbox, "flushMs", where, 0, 60000, flush)) {
    return false;
  }
  // Unlike the files read through Reader::file, this one need not exist yet, so there is no access
  // check.
  if (!path.empty()) out.outboxPath = path[0] == '/' ? path : baseDir + "/" + path;
  out.outboxLimit = static_cast<std::size_t>(limit);
  out.flushInterval = std::chrono::milliseconds(flush);
  return true;
}

bool readHomeAssistant(Reader& r, const Json::Value& ha, MqttSettings& out) {
  const std::string where = "mqtt.homeAssistant";
  // The short form: true takes the defaults for prefix and units, false switches the feature off.
  if (ha.isBool()) {
    out.homeAssistant = ha.asBool();
    return true;
  }
  if (!r.onlyKnown(ha, where, kHomeAssistantMembers)) return false;
  out.homeAssistant = true;
  if (!r.text(ha, "discoveryPrefix", where, out.discoveryPrefix)) return false;
  // Runs on the default prefix as well when none was given.
  if (!validTopicPart(out.discoveryPrefix)) {
    return r.fail(where + ".discoveryPrefix", "must be a topic without '+', '#' or outer '/'");
  }
  const Json::Value& units = ha["units"];
  if (units.isNull()) return true;
  if (!units.isObject()) return r.fail(where + ".units", "must map signal keys to units");
  for (const std::string& key : units.getMemberNames()) {
    if (!units[key].isString()) {
      return r.fail(where + ".units." + key, "must be a unit such as \"V\"");
    }
    out.units[key] = units[key].asString();
  }
  return true;
}

std::string defaultClientId() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
  // cut short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "smd-host";
  std::string id = std::string("smd-host-") + name;
  for (char& c : id) {
    // These characters would fail the clientId check in parseMqttSettings; a host called "a/b"
    // gives "smd-host-a-b".
    if (c == '/' || c == '+' || c == '#') c = '-';
  }
  return id;
}

}  // namespace

const MemberNames& mqttMembers() {
  // Built on the first call, so it can be used while other static objects are still being
  // initialised.
  static const MemberNames names = {
      "host",         "port",   "clientId", "topicPrefix", "qos",     "keepAlive",     "tls",
      "username",     "passwordFile", "outbox", "records", "reconnectMs", "drainMs", "homeAssistant",
  };
  return names;
}

// Resets out first. A null section is a success that leaves the default settings in place. After a
// failure out may be partly filled, so use it only when true is returned.
bool parseMqttSettings(const Json::Value& mqtt, const std::string& baseDir, MqttSettings& out,
                       std::string& error) {
  out = MqttSettings{};
  if (mqtt.isNull()) return true;
  Reader r(error);
  if (!r.onlyKnown(mqtt, "mqtt", mqttMembers())) return false;
  out.enabled = true;
  if (!r.text(mqtt, "host", "mqtt", out.host)) return false;
  if (out.host.empty()) return r.fail("mqtt.host", "must name the broker");
  const Json::Value& tls = mqtt["tls"];
  if (!tls.isNull() && !readTls(r, tls, baseDir, out.tls)) return false;
  // The default port depends on TLS, which is why that section is read first; an explicit "port"
  // replaces either value.
  long long port = out.tls.enabled ? 8883 : 1883;
  long long qos = out.qos;
  long long keepAlive = out.keepAliveSeconds;
  long long drain = out.drain.count();
  // The chain stops at the first failure, and readPasswordFile stands last because it looks at the
  // user name read before it.
  if (!r.integer(mqtt, "port", "mqtt", 1, 65535, port) ||
      !r.integer(mqtt, "qos", "mqtt", 0, 2, qos) ||
      !r.integer(mqtt, "keepAlive", "mqtt", 5, 65535, keepAlive) ||
      !r.integer(mqtt, "drainMs", "mqtt", 0, 600000, drain) ||
      !r.text(mqtt, "clientId", "mqtt", out.clientId) ||
      !r.text(mqtt, "topicPrefix", "mqtt", out.topicPrefix) ||
      !r.text(mqtt, "username", "mqtt", out.username) ||
      !r.flag(mqtt, "records", "mqtt", out.records) || !readPasswordFile(r, mqtt, baseDir, out)) {
    return false;
  }
  out.port = static_cast<int>(port);
  out.qos = static_cast<int>(qos);
  out.keepAliveSeconds = static_cast<int>(keepAlive);
  out.drain = std::chrono::milliseconds(drain);
  if (!validTopicPart(out.topicPrefix)) {
    return r.fail("mqtt.topicPrefix", "must be a topic without '+', '#' or outer '/'");
  }
  // Empty here means absent, since text() refuses an empty string.
  if (out.clientId.empty()) out.clientId = defaultClientId();
  if (out.clientId.find_first_of("/+#") != std::string::npos) {
    return r.fail("mqtt.clientId", "must not hold '/', '+' or '#' (it is part of a topic)");
  }
  const Json::Value& outbox = mqtt["outbox"];
  if (!outbox.isNull() && !readOutbox(r, outbox, baseDir, out)) return false;
  const Json::Value& reconnect = mqtt["reconnectMs"];
  if (!reconnect.isNull()) {
    if (!r.onlyKnown(reconnect, "mqtt.reconnectMs", kReconnectMembers)) return false;
    long long low = out.reconnectMin.count();
    long long high = out.reconnectMax.count();
    if (!r.integer(reconnect, "min", "mqtt.reconnectMs", 10, 3600000, low) ||
        !r.integer(reconnect, "max", "mqtt.reconnectMs", 10, 3600000, high)) {
      return false;
    }
    // Compared after both are read, so a lone "min" is also held against the default maximum.
    // Equal values are allowed.
    if (high < low) return r.fail("mqtt.reconnectMs.max", "must not be below \"min\"");
    out.reconnectMin = std::chrono::milliseconds(low);
    out.reconnectMax = std::chrono::milliseconds(high);
  }
  const Json::Value& ha = mqtt["homeAssistant"];
  if (!ha.isNull() && !readHomeAssistant(r, ha, out)) return false;
  return true;
}

// Reads the file anew on each call. No password file is a success with an empty password.
bool readMqttPassword(const MqttSettings& settings, std::string& password, std::string& error) {
  password.clear();
  if (settings.passwordFile.empty()) return true;
  std::ifstream in(settings.passwordFile, std::ios::binary);
  if (!in) {
    error = "mqtt.passwordFile: cannot read '" + settings.passwordFile + "': " +
            std::strerror(errno);
    return false;
  }
  std::getline(in, password);
  // Only the first line counts, without its line end: "abc\r\n" gives "abc". Blanks are kept as
  // part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = "mqtt.passwordFile: '" + settings.passwordFile + "' holds no password";
    return false;
  }
  return true;
}

// A configured path wins; otherwise the outbox goes beside the history file, or into fallbackDir
// when there is no history.
std::string outboxPathFor(const MqttSettings& settings, const std::string& historyPath,
                          const std::string& fallbackDir) {
  if (!settings.outboxPath.empty()) return settings.outboxPath;
  if (historyPath.empty()) return fallbackDir + "/smd-host-outbox.db";
  std::string stem = historyPath;
  const auto slash = stem.find_last_of('/');
  const auto dot = stem.find_last_of('.');
  // Cuts the extension only if the dot lies in the file name: "/var/smd/history.db" gives
  // "/var/smd/history-outbox.db", but "/data.d/history" keeps its directory and gives
  // "/data.d/history-outbox.db".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  return stem + "-outbox.db";
}

}  // namespace smd::runtime
