// The "mqtt" member of smd-host's site configuration, from JSON text.
//
// Input:  JSON text…   (the member's value)
//
// A refusal names the member at fault: one error starting with "mqtt". An
// accepted member is enabled unless it is null, names a broker, keeps QoS,
// port, retry times and topic parts within their rules, holds absolute
// paths only, and written out again reads back the same.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/mqtt_text.h"
#include "smdhost/runtime/mqtt_settings.h"

namespace {

using q816fuzz::check;
using smd::runtime::MqttSettings;

// No such folder: a relative file name is never there to read.
constexpr const char* kBase = "/nonexistent-q816-fuzz";

bool absolute(const std::string& path) { return path.empty() || path[0] == '/'; }

bool validTopicPart(const std::string& text) {
  return !text.empty() && text.find_first_of("+#") == std::string::npos &&
         text.find('\0') == std::string::npos && text.front() != '/' && text.back() != '/';
}

void checkAccepted(const Json::Value& member, const MqttSettings& m) {
  check(m.enabled == !member.isNull(), "a null member enabled, or a member left disabled");
  if (!m.enabled) return;
  check(!m.host.empty(), "no broker named");
  check(m.port >= 1 && m.port <= 65535 && m.qos >= 0 && m.qos <= 2,
        "a port or QoS outside its range");
  check(m.keepAliveSeconds >= 5 && m.reconnectMin <= m.reconnectMax &&
            m.reconnectMin.count() >= 10 && m.outboxLimit >= 1,
        "keep-alive, reconnection times or outbox limit outside their rules");
  check(validTopicPart(m.topicPrefix) && (!m.homeAssistant || validTopicPart(m.discoveryPrefix)),
        "a topic prefix with '+', '#' or an outer '/'");
  check(!m.clientId.empty() && m.clientId.find_first_of("/+#") == std::string::npos,
        "a client id that is no topic part");
  check(absolute(m.tls.caFile) && absolute(m.tls.certFile) && absolute(m.tls.keyFile) &&
            absolute(m.passwordFile) && absolute(m.outboxPath),
        "a path that is not absolute");
  check(!m.tls.enabled || !m.tls.verify || !m.tls.caFile.empty(), "verification without a CA");
  check(m.tls.certFile.empty() == m.tls.keyFile.empty(), "a certificate without its key");
  check(m.passwordFile.empty() || !m.username.empty(), "a password without a user");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value member;
  std::string errors;
  const char* text = reinterpret_cast<const char*>(data);
  try {
    if (!reader->parse(text, text + size, &member, &errors)) return 0;
  } catch (const std::exception&) {
    return 0;  // nested past the JSON reader's limit: the site reader refuses it
  }

  MqttSettings settings;
  std::string error;
  if (!smd::runtime::parseMqttSettings(member, kBase, settings, error)) {
    check(error.compare(0, 4, "mqtt") == 0, "a refusal does not name the mqtt member");
    return 0;
  }
  checkAccepted(member, settings);

  MqttSettings back;
  std::string backError;
  if (!smd::runtime::parseMqttSettings(q816fuzz::mqttJson(settings), "/elsewhere", back,
                                       backError)) {
    q816fuzz::fail("accepted mqtt settings written out are refused: " + backError);
  }
  if (const char* part = q816fuzz::mqttDifference(settings, back)) {
    q816fuzz::fail(std::string("accepted mqtt settings read back differently: ") + part);
  }
  return 0;
}
