// End of a poll round: stamp, hand over, evaluate, submit, store.
#pragma once

template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::RoundDone() {
  dataReady_ = true;
}
