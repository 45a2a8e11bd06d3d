#pragma once
// The instrument's TCP port: one connection at a time, a new connection taking the place
// of an idle one. With the accept-delay fault the port is closed (connections refused)
// for a while after start-up and after each connection, as an instrument that is slow to
// take connections looks to the host's polling connect; with accept-after-locate it stays
// closed until the host has searched for it by name, whatever the time that takes.
//
// Threads: Run serves on the calling thread until `stop` is set (seen within ~100 ms).
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "sim/faults.h"
#include "sim/instrument.h"
#include "sim/host_connection.h"
#include "sim/stats.h"
#include "sim/trace.h"

namespace ardo_sim {

class TcpServer {
 public:
  TcpServer(std::uint32_t bind_address, std::uint16_t port, Instrument& instrument, const Faults& faults,
            Stats& stats, Trace& trace, const ConnectionLimits& limits)
      : bind_address_(bind_address),
        port_(port),
        instrument_(instrument),
        faults_(faults),
        stats_(stats),
        trace_(trace),
        limits_(limits) {}

  // Takes the port (and, with an accept delay, gives it back until Run reopens it).
  bool Open(std::string* error);
  void Run(const std::atomic<bool>& stop);

 private:
  bool Listen(std::string* error);
  // Whether a fault keeps the port closed at start-up and after each connection, and
  // whether it stays closed still, given when it closed (and the searches answered then).
  bool Delayed() const;
  bool StaysClosed(std::uint32_t closed_at) const;
  void Serve(platform::Socket connection, std::uint32_t peer, const std::atomic<bool>& stop, bool* yielded);

  const std::uint32_t bind_address_;
  const std::uint16_t port_;
  Instrument& instrument_;
  const Faults& faults_;
  Stats& stats_;
  Trace& trace_;
  const ConnectionLimits limits_;
  platform::Socket listener_;
  std::uint64_t locates_at_close_ = 0;  // searches by name answered when the port last closed
};

}  // namespace ardo_sim
