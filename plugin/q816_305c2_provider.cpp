#include "plugin/q816_305c2_provider.h"

#include <memory>

#include "device/q816_305c2.h"

Q816_305C2Provider::~Q816_305C2Provider() = default;

// Plain new: if the constructor throws, the storage is released before the
// exception reaches the caller.
SMDVDevice* Q816_305C2Provider::create() const { return new Q816_305C2(); }
