// Threshold tables with hysteresis over the values of signalJson_.
#pragma once

template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                   bool upper) {
  (void)table;
  (void)upper;
}
