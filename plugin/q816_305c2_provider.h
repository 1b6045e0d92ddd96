/*
 * Implements the host's device provider interface, with create() returning an SMDVDevice pointer.
 */
#pragma once

#include "smdhost/framework/provider.h"

class Q816_305C2Provider : public SMDSPDeviceProvider {
 public:
  ~Q816_305C2Provider() override;
  SMDVDevice* create() const override;
};
