// The forty boolean alarms of the record, reported under their signal ids.
#include "device/alarm_table.h"
#include "device/q816_305c2.h"

void Q816_305C2::RunCheckThreshold() {}
