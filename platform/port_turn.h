#pragma once
// Turns at a UDP port for the exchanges of several runs on one computer: a run holds the
// turn from before it binds the port until after it has closed its socket, so that two
// runs (or a run and the dialog) never fight over the port, and a run that finds the turn
// taken waits for it instead of failing.
//
// - The turn is a system object that goes away with its holder, never a file: nothing is
//   left behind by a run that was killed, and no other user can plant a lock file that
//   blocks us or remove one to break in. On Linux it is a Unix socket bound to a name in
//   the abstract namespace, which, like the port, belongs to the network namespace; on
//   Windows a named mutex; elsewhere there is no such object and every turn is granted at
//   once (the port then decides, as before).
// - It is taken by the process (and thread) that asks: a second ask from the same
//   process while the first is held finds it taken too, so threads take turns as well.
// - TryTake never waits; the waiting, bounded, is the caller's (link/).
#include <cstdint>
#include <string>

#include "platform/native_handle.h"

namespace platform {

class PortTurn {
 public:
  enum class State {
    kHeld,     // ours until destroyed
    kTaken,    // another run holds it now
    kNoTurns,  // there is no turn to be had here (the system refused one): go on without
  };

  PortTurn() = default;  // holds nothing
  ~PortTurn();
  PortTurn(PortTurn&& other) noexcept;
  PortTurn& operator=(PortTurn&& other) noexcept;
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;

  // Takes the turn at `port` if it is free, without waiting.
  static PortTurn TryTake(std::uint16_t port);

  State state() const { return state_; }
  bool held() const { return state_ == State::kHeld; }
  // For kNoTurns: the failing call and its reason.
  const std::string& problem() const { return problem_; }

 private:
  void Release();

  State state_ = State::kNoTurns;
  std::string problem_;
  NativeHandle handle_ = kNoHandle;
};

}  // namespace platform
