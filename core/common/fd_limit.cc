/*
 * Reads and raises the process's RLIMIT_NOFILE. RaiseOpenFileLimit asks for the hard limit first
 * and falls back to the kernel's nr_open if that is refused; it ends by reading the limits again,
 * so the caller gets what is in force and not what was requested.
 */
#include "core/common/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace core {

namespace {

Error Errno() { return Error::FromCode(std::error_code(errno, std::generic_category())); }

}  // namespace

Result<FileLimit> OpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return Errno();
  return FileLimit{static_cast<uint64_t>(l.rlim_cur), static_cast<uint64_t>(l.rlim_max)};
}

Result<FileLimit> RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return Errno();
  if (l.rlim_cur != l.rlim_max) {
    rlimit want = l;
    // Only the soft value changes; the hard one is passed back as it was read.
    want.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
      // An unlimited hard limit is refused: the kernel's ceiling is nr_open.
      uint64_t nr_open = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
      // Zero means the file could not be read, and a ceiling at or below the current soft limit
      // would raise nothing.
      if (nr_open == 0 || nr_open <= l.rlim_cur) return Errno();
      want.rlim_cur = static_cast<rlim_t>(nr_open);
      if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return Errno();
    }
  }
  return OpenFileLimit();
}

}  // namespace core
