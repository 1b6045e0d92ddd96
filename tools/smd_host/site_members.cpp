// The members a site configuration may have, one table per level. The loader
// and `q816-inspect lint` refuse every member that is not listed here and
// name the nearest listed one. A new member goes into its table here, next to
// the reader that takes it (a reader in a file of its own is fine: only the
// name is listed here).
#include "tools/smd_host/site_config.h"

namespace smdhost {

const MemberNames& siteMembers() {
  static const MemberNames names = {
      "plugins",  "workdir", "history", "status", "responseTimeoutMs", "pauseMs", "lostAfter",
      "devices",  "mqtt",
      // The history's batches, queue and retention (site_config.cpp).
      "historyBatchMs", "historyQueueRows", "historyKeepDays", "historyMaxMB",
  };
  return names;
}

const MemberNames& deviceMembers() {
  static const MemberNames names = [] {
    MemberNames own = {
        "dataId", "type", "port", "address", "pollInterval", "baud", "config",
    };
    // The host's own settings of the device, listed with their reader.
    const MemberNames& host = smd::runtime::hostSettingsMembers();
    own.insert(own.end(), host.begin(), host.end());
    return own;
  }();
  return names;
}

}  // namespace smdhost
