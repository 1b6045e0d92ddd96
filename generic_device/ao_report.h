// Analog change reports: absolute band, percentage band, period.
#pragma once

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::CheckAOReport(const std::string& derivedId,
                                                         const std::string& signalId,
                                                         float value) {
  (void)derivedId;
  (void)signalId;
  (void)value;
  return false;
}
