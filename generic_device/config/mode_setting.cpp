/*
 * Reads the operating mode leniently from the JSON configuration and logs it; an empty result lets
 * the caller keep the mode it already has.
 */
#include "generic_device/config/mode_setting.h"

#include <string>

#include "generic_device/config/text_values.h"

namespace q816::config {

std::optional<int> configuredMode(const Json::Value& config) {
  const Json::Value& appSetting = config["appSetting"];
  if (!isPresent(appSetting) || !appSetting.isObject()) {
    return std::nullopt;
  }
  const Json::Value& mode = appSetting["b_mode"];
  if (!isPresent(mode)) {
    return std::nullopt;
  }
  // The text "5x" gives mode 5.
  return leadingInt(textOf(mode));
}

void logMode(std::ostream& log, std::uint32_t dataId, int mode) {
  writeLine(log, "InitSetting " + std::to_string(dataId) + " b_mode_:" + std::to_string(mode));
}

}  // namespace q816::config
