#include "platform/socket.h"

#include <chrono>

// What every platform's socket shares: ownership moves, closing on destruction, and the
// bounded look of ReceiveSoon over each platform's ReceiveNow.
namespace platform {

namespace {

// A single look (one non-blocking receive) takes a microsecond or two; a gap this long
// between two looks means the thread was not running, because the processor went to
// another thread.
constexpr std::chrono::microseconds kCrowdedGap{50};

}  // namespace

SocketStatus Socket::ReceiveSoon(void* buffer, std::size_t capacity, std::size_t* received,
                                 std::uint32_t spin_us, SpinReport* report) {
  SpinReport local;
  SpinReport& outcome = report != nullptr ? *report : local;
  outcome = SpinReport{};
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  const Steady::time_point end = start + std::chrono::microseconds(spin_us);
  Steady::time_point last = start;
  while (spin_us > 0) {
    SocketStatus status = ReceiveNow(buffer, capacity, received);
    if (status.error != SocketError::kWouldBlock) {
      outcome.caught = status.ok();
      return status;
    }
    const Steady::time_point now = Steady::now();
    if (now - last > kCrowdedGap) {
      outcome.crowded = true;
      break;
    }
    if (now >= end) break;
    last = now;
  }
  return Receive(buffer, capacity, received);
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_), shut_down_(other.shut_down_.load()) {
  other.handle_ = kNoHandle;
  other.shut_down_ = false;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    shut_down_ = other.shut_down_.load();
    other.handle_ = kNoHandle;
    other.shut_down_ = false;
  }
  return *this;
}

Socket::~Socket() { Close(); }

}  // namespace platform
