#include "smdhost/runtime/port_check.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace smd::runtime {

namespace {

// What to do about a port the user may not open: join the group that owns
// it (on Debian "dialout").
std::string permissionHint(const struct stat& info) {
  std::string group = "dialout";
  if (info.st_gid != 0) {
    if (const struct group* owner = ::getgrgid(info.st_gid)) group = owner->gr_name;
  }
  return " (the port belongs to group '" + group + "': add the user to it, for instance with "
         "'usermod -aG " + group + " USER', and log in again)";
}

// The class of a character device as sysfs names it ("tty", "mem", …), or
// "" where sysfs does not know the device (pseudo-terminals).
std::string deviceClass(const struct stat& info) {
  const std::string link = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                           std::to_string(minor(info.st_rdev)) + "/subsystem";
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return "";
  const std::string path(target, static_cast<std::size_t>(length));
  return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

std::string portProblem(const std::string& path, bool open) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISCHR(info.st_mode)) return "not a character device";
  if (!open) {
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      const int error = errno;
      return std::strerror(error) + (error == EACCES ? permissionHint(info) : std::string());
    }
    const std::string kind = deviceClass(info);
    return kind.empty() || kind == "tty" ? "" : "not a terminal";
  }
  // Opened without becoming the controlling terminal and without waiting
  // for a carrier, and closed again at once.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::strerror(error) +
           (error == EACCES || error == EPERM ? permissionHint(info) : std::string());
  }
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal ? "" : "not a terminal";
}

}  // namespace smd::runtime
