// Control requests and the reads of the signal object.
#include "device/q816_305c2.h"

int Q816_305C2::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& retLen) {
  return Generic::DeviceIoControl(code, in, inLen, out, outLen, retLen);
}
