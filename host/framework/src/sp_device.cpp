/*
 * Keeps the two flags that describe a polling round, processing and stalled, and forwards sending,
 * opening and closing to the controller, which is held weakly, so those calls lock it first and
 * report failure or do nothing once it is gone.
 */
#include "smdhost/framework/sp_device.h"

int SMDSPDevice::RefreshStatus() {
  processing_ = true;
  stalled_ = false;
  return 1;
}

int SMDSPDevice::process(unsigned char* bytes, unsigned int count) {
  (void)bytes;
  (void)count;
  return 1;
}

bool SMDSPDevice::IsProcessing() { return processing_; }

bool SMDSPDevice::IsStalled() { return stalled_; }

int SMDSPDevice::SendData(const unsigned char* data, unsigned int count) {
  if (auto controller = controller_.lock()) {
    return controller->sendBytes(*this, data, count);
  }
  return -1;
}

// The port's own parity applies: the frames of this family never need
// another for a single transmission.
int SMDSPDevice::SendParityData(const unsigned char* data, unsigned int count, EnumParity parity) {
  (void)parity;
  return SendData(data, count);
}

bool SMDSPDevice::OpenPort() {
  if (auto controller = controller_.lock()) {
    return controller->openPort(*this);
  }
  return false;
}

void SMDSPDevice::ClosePort() {
  if (auto controller = controller_.lock()) {
    controller->closePort(*this);
  }
}

// Clears the stall alone; processing_ keeps its value, whereas RefreshStatus() sets it as well.
void SMDSPDevice::Reset() { stalled_ = false; }
