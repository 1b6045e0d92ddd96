// The configuration step: operating mode and the rules that belong to it.
#pragma once

template <typename Record, typename Base, int TypeCode>
int UniDataDevice<Record, Base, TypeCode>::InitSetting(const Json::Value& config) {
  data_.dataId = this->DataId();
  return Base::InitSetting(config);
}
