// One poll round: eighteen exchanges, each response copied into its region.
#include "device/poll_table.h"
#include "device/q816_305c2.h"

int Q816_305C2::RefreshStatus() {
  Generic::RefreshStatus();
  return 1;
}

int Q816_305C2::process_payload() { return 1; }
