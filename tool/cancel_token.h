#pragma once
// A request to stop a retrieval, from any thread. The retrieval checks it between status
// polls (its pauses end at once when it is set) and between frames of the download.
#include <atomic>
#include <cstdint>

#include "platform/event.h"

namespace tool {

class CancelToken {
 public:
  void Cancel() {
    flag_.store(true);
    wake_.Set();
  }
  bool cancelled() const { return flag_.load(); }
  const std::atomic<bool>* flag() const { return &flag_; }

  // Pauses for up to `milliseconds`; false when the pause ended because of a cancel.
  bool Pause(std::uint32_t milliseconds) {
    if (cancelled()) return false;
    wake_.Wait(milliseconds);
    return !cancelled();
  }

 private:
  std::atomic<bool> flag_{false};
  platform::AutoResetEvent wake_;
};

}  // namespace tool
