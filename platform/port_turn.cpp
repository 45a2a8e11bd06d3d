// What a turn's ownership is on every system: the holder's handle moves with it, and the
// object moved from holds nothing. Release and TryTake are each system's own.
#include "platform/port_turn.h"

#include <utility>

namespace platform {

PortTurn::~PortTurn() { Release(); }

PortTurn::PortTurn(PortTurn&& other) noexcept
    : state_(other.state_), problem_(std::move(other.problem_)), handle_(other.handle_) {
  other.handle_ = kNoHandle;
  other.state_ = State::kNoTurns;
}

PortTurn& PortTurn::operator=(PortTurn&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = other.state_;
    problem_ = std::move(other.problem_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
    other.state_ = State::kNoTurns;
  }
  return *this;
}

}  // namespace platform
