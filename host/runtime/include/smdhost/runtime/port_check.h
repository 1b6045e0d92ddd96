// The serial ports of a site, checked before anything runs: each must be a
// character device that is a terminal, which the user may open.
#pragma once

#include <string>

namespace smd::runtime {

// "" when `path` is fit to be a serial port, else what is wrong with it:
// "No such file or directory", "not a character device", "not a terminal",
// "Permission denied (…group 'dialout'…)". With `open` false the port is not
// opened: whether it is a terminal is then told by its device class, where
// the system tells it.
std::string portProblem(const std::string& path, bool open);

}  // namespace smd::runtime
