// The Q816-305C2 combined power-supply and site-environment controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "device/q816_305c2_data.h"
#include "generic_device/uni_data_device.h"
#include "smdhost/framework/pmbus_protocol.h"

// Data type code under which the host receives this device's record.
constexpr int kQ816RecordType = 5156;

class Q816_305C2 : public UniDataDevice<Q816_305C2_Data_t, PMBusProtocol, kQ816RecordType> {
 public:
  using Generic = UniDataDevice<Q816_305C2_Data_t, PMBusProtocol, kQ816RecordType>;

  Q816_305C2();
  ~Q816_305C2() override;

  double Get_Value(unsigned int index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                      int& retLen) override;
  int InitSetting(const Json::Value& config) override;
  int RefreshStatus() override;
  int process_payload() override;

 protected:
  void RunCheckThreshold() override;

  // Written by control codes and read by the codes passed on, on whatever
  // request threads the host uses.
  std::atomic<int> controlResult_{-1};

 private:
  // A row of the alarm table that the alarm map names, with the place of
  // the map's entry for it: its key is the row's name byte for byte, its
  // value the signal id.
  struct ResolvedAlarm {
    std::uint32_t entry;   // place in alarmSignalIdMap_
    std::uint16_t offset;  // record byte
  };
  void ResolveAlarms();

  std::vector<ResolvedAlarm> resolvedAlarms_;
  std::uint64_t resolvedGeneration_ = 0;
  bool alarmsResolved_ = false;
};
