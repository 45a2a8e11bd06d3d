// A POSIX system without Linux's abstract socket names has no object that could be the
// turn without being a file that another user might plant or remove: every turn is
// granted at once, and the port alone decides, as it did before there were turns.
#include "platform/port_turn.h"

namespace platform {

void PortTurn::Release() {}

PortTurn PortTurn::TryTake(std::uint16_t /*port*/) {
  PortTurn turn;
  turn.problem_ = "no turns between runs on this system";
  return turn;
}

}  // namespace platform
