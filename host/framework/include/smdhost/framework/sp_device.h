// The host's base of devices on a serial port.
#pragma once

#include "smdhost/framework/enum_parity.h"
#include "smdhost/framework/vdevice.h"
#include "smdhost/framework/export.h"

class SMD_FRAMEWORK_API SMDSPDevice : public SMDVDevice {
 public:
  // Starts a poll round. The base marks an exchange as under way; result 1.
  virtual int RefreshStatus();
  // Bytes received from the port. Result: 1 while more is awaited, 0 when a
  // poll round completed, -1 when an exchange failed.
  virtual int process(unsigned char* bytes, unsigned int count);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  // Sends bytes through the controller's port; result: bytes sent or -1.
  virtual int SendData(const unsigned char* data, unsigned int count);
  virtual int SendParityData(const unsigned char* data, unsigned int count, EnumParity parity);
  virtual bool OpenPort();
  virtual void ClosePort();

  void Reset() override;

  int lineSpeed() const { return lineSpeed_; }
  unsigned char exclusivePort() const { return exclusivePort_; }

 protected:
  int lineSpeed_ = 9600;
  // 1: the host takes an exclusive lock on the serial port of this device.
  unsigned char exclusivePort_ = 0;
  bool processing_ = false;
  bool stalled_ = false;
};
