// The host's device classes, from the interface every device answers to
// (VDeviceInterface) to the device base with the host services (SMDVDevice).
// Virtual operations are declared in the order of the device's virtual table;
// a plug-in built against these headers relies on that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "smdhost/framework/rule_value.h"
#include "smdhost/framework/smd_controller.h"
#include "smdhost/framework/export.h"

class SMDVDevice;

class SMD_FRAMEWORK_API VDeviceInterface {
 public:
  // The host's value query. The default answers that no data is ready.
  // Result: the variable's value; devices that deliver whole records only
  // answer by exception.
  virtual double Get_Value(unsigned int index, const std::string& name) const {
    (void)index;
    (void)name;
    throw std::out_of_range("数据未就绪");
  }
  virtual bool LoadFromCache(const std::string& copy) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(copy.data()),
                         static_cast<int>(copy.size()));
  }
  // The default keeps nothing: a device without a record refuses every copy.
  virtual bool LoadFromCache(const unsigned char* bytes, int length) {
    (void)bytes;
    (void)length;
    return false;
  }
  virtual std::uint32_t DataId() const { return dataId_; }
  virtual const std::string& DeviceType() const { return deviceType_; }
  virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                              int& retLen) = 0;
  virtual void RoundDone() {}
  virtual unsigned char UseControllerDb() { return useControllerDb_; }
  virtual ~VDeviceInterface() = default;

 protected:
  std::uint32_t dataId_ = 0;
  std::string deviceType_;
  unsigned char useControllerDb_ = 0;
};

class SMD_FRAMEWORK_API SMDVDevice : public VDeviceInterface {
 public:
  // Analog report setting of one signal, kept by the host per signal id.
  struct BAOSetting {
    bool changeEnabled = false;
    float changeDelta = 0.0f;
    bool percentEnabled = false;
    float changePercent = 0.0f;
    bool periodEnabled = false;
    float periodMinutes = 0.0f;
    std::uint32_t lastReportTime = 0;  // seconds since 1970, UTC
    float lastReportValue = 0.0f;
  };

  SMDVDevice() = default;
  SMDVDevice(const SMDVDevice&) = delete;
  SMDVDevice& operator=(const SMDVDevice&) = delete;

  // Passes a request the device does not serve itself to the controller.
  // Without a controller the request is refused with -1 and retLen 0.
  int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                      int& retLen) override;

  virtual void Reset() {}
  // Child devices: the parent that polls this one, its data id, its configuration.
  virtual bool InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& config);
  // Hands the device its controller, data id and configuration; the host
  // calls InitSetting afterwards.
  virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                    const Json::Value& config);
  // Result: 1 when the configuration was taken, 0 when the device refused it.
  virtual int InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& type) const { return type == deviceType_; }
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int dataId) {
    (void)dataId;
    return {};
  }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
  virtual bool SendSP(int typeCode, const unsigned char* data, unsigned int length, bool flag);
  virtual int SendDelayData(int delayMs);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual double Get_SP_Value(unsigned int index, const std::string& name);

  // Host services a device calls on itself.
  bool SaveDeviceHistory(const unsigned char* data, unsigned int length);
  bool CheckThresholdBool(int level, const std::string& signalId, const std::string& alarmId,
                          const std::string& valueText, const std::string& description,
                          bool active, unsigned short seq);
  bool CheckThreshold(const std::string& signalId, const std::string& signalName,
                      const float& value, int flag);
  bool CheckAOReport(const std::string& signalId, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& values);

  // Read access for the host program, tools and tests.
  std::shared_ptr<SMDController> controller() const { return controller_.lock(); }
  bool dataReady() const { return dataReady_.load(); }
  boost::posix_time::ptime lastUpdate() const { return lastUpdate_; }
  const std::vector<rule_value>& ruleValues() const { return ruleValues_; }
  unsigned short alarmSeq() const { return alarmSeq_; }
  bool roundAlarmFlag() const { return roundAlarmFlag_; }
  const Json::Value& configuration() const { return config_; }
  SMDVDevice* parent() const { return parent_; }
  // The host's own tables, which the host program fills from its site
  // configuration.
  std::map<std::string, BAOSetting>& aoSettings() { return aoSettingMap_; }
  std::map<std::string, int>& signalLevels() { return signalLevelMap_; }
  std::map<std::string, float>& signalValues() { return signalValueMap_; }

 protected:
  std::weak_ptr<SMDController> controller_;
  SMDVDevice* parent_ = nullptr;
  Json::Value config_;
  // Read by request threads while the polling thread completes a round.
  std::atomic<bool> dataReady_{false};
  boost::posix_time::ptime lastUpdate_;  // not-a-date-time until the first round
  std::vector<rule_value> ruleValues_;
  std::uint16_t alarmSeq_ = 0;
  bool roundAlarmFlag_ = false;
  std::map<std::string, BAOSetting> aoSettingMap_;
  std::map<std::string, int> signalLevelMap_;
  std::map<std::string, float> signalValueMap_;
};
