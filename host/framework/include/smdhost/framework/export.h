#pragma once
// What the framework library exports. It is built with hidden visibility, so
// only what carries SMD_FRAMEWORK_API is part of its ABI: the device, serial
// and protocol bases, the provider bases, the controller seam, the frame
// codec and the clock. Everything else stays inside libsmdframework.so.
#if defined(SMD_FRAMEWORK_BUILD)
#define SMD_FRAMEWORK_API __attribute__((visibility("default")))
#else
#define SMD_FRAMEWORK_API
#endif
