#pragma once
// For a test that must act only once another thread is inside a blocking call (a shutdown
// that must wake a blocked receive, bytes that must come after the receiver went to
// sleep): the thread marks itself right before the call, and the test waits, bounded,
// until that thread sleeps in the kernel.
//
// Linux shows each thread's state in /proc. After the mark the thread runs only the
// call's own code until the kernel puts it to sleep there, so "S" (an interruptible
// sleep) inside a system call means it is blocked in that call; a thread that is merely
// slow to get there shows "R". Windows shows another thread's state only through native
// calls the tests do not make: there the mark is followed by a short pause.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

namespace testwait {

class BlockingCall {
 public:
  // On the thread that is about to block, right before the call.
  void Entering() {
#if !defined(_WIN32)
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/thread-self", ec);
    if (!ec) task_ = std::filesystem::path("/proc") / self;  // /proc/<pid>/task/<tid>
#endif
    entered_.store(true);  // publishes task_
  }

  // True once the thread has marked itself and is asleep in a system call, within `limit`.
  bool WaitUntilBlocked(std::chrono::milliseconds limit = testing_limits::kExchange) const {
    if (!WaitUntil([&] { return entered_.load(); }, limit)) return false;
#if defined(_WIN32)
    // No view of the other thread's state (see above): the pause the tests always gave it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
#else
    if (task_.empty()) return false;
    return WaitUntil([&] { return AsleepInASystemCall(); }, limit);
#endif
  }

 private:
  static std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  bool AsleepInASystemCall() const {
    // "tid (comm) state ...": comm may hold spaces and parentheses, so read after the last ')'.
    const std::string stat = ReadAll(task_ / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    // "running", "-1 ..." (asleep outside a system call), or the number of the call the
    // thread sleeps in and its arguments. A kernel that does not show it leaves the state.
    const std::string call = ReadAll(task_ / "syscall");
    return call.empty() || (call.rfind("running", 0) != 0 && call[0] != '-');
  }

  std::atomic<bool> entered_{false};
  std::filesystem::path task_;
};

}  // namespace testwait
