// A POSIX system without Linux's abstract socket names has no object that could be the
// turn without being a file that another user might plant or remove: every turn is
// granted at once, and the port alone decides, as it did before there were turns.
#include "platform/port_turn.h"

#include <utility>

namespace platform {

PortTurn::~PortTurn() { Release(); }

PortTurn::PortTurn(PortTurn&& other) noexcept
    : state_(other.state_), problem_(std::move(other.problem_)), handle_(other.handle_) {}

PortTurn& PortTurn::operator=(PortTurn&& other) noexcept {
  state_ = other.state_;
  problem_ = std::move(other.problem_);
  handle_ = other.handle_;
  return *this;
}

void PortTurn::Release() {}

PortTurn PortTurn::TryTake(std::uint16_t /*port*/) {
  PortTurn turn;
  turn.problem_ = "no turns between runs on this system";
  return turn;
}

}  // namespace platform
