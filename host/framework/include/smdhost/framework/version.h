// The ABI major of the framework library. It is the number in the library's
// SONAME (libsmdframework.so.<major>, read by the build from this line) and
// changes with every incompatible change of the library's ABI; compatible
// additions keep it. A plug-in linked against major N names
// libsmdframework.so.N among the libraries it needs, which is how a host
// tells which framework a plug-in was built against.
#pragma once

namespace smd::framework {

constexpr int kAbiMajor = 1;

}  // namespace smd::framework
