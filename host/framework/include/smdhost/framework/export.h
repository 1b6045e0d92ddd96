#pragma once
// What the framework library exports. It is built with hidden visibility and
// a version script (host/framework/libsmdframework.map.in), so only what
// carries SMD_FRAMEWORK_API is part of its ABI: the device, serial and
// protocol bases, the provider bases, the controller seam, the frame codec
// and the clock. Everything else stays inside libsmdframework.so.1.
//
// The attribute is the same on both sides: a plug-in built with
// -fvisibility=hidden still sees these classes, their type information and
// virtual tables as the library's own, so dynamic_cast and exceptions work
// across the library boundary.
#define SMD_FRAMEWORK_API __attribute__((visibility("default")))
// A member of an exported class that is no part of the ABI (a private
// helper): it stays inside the library and may change with any release.
#define SMD_FRAMEWORK_LOCAL __attribute__((visibility("hidden")))
