/*
 * Opens a process descriptor with the raw system call; a failed call, or a build without it, gives
 * -1.
 */
#include "platform/linux/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform::posix {

int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  static_cast<void>(pid);
  return -1;
#endif
}

}  // namespace platform::posix
