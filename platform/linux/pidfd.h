#pragma once
// A descriptor that becomes readable when a child process ends (pidfd_open, Linux 5.3 and
// later), so that a wait for a child can be a poll with a time limit. -1 where the kernel
// has none; callers then look again at intervals.
namespace platform::posix {

int OpenPidFd(int pid);

}  // namespace platform::posix
