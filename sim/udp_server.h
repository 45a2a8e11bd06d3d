#pragma once
// The instrument's discovery port: each ZU request answered to the sender's address,
// port 23125, as AnswerDatagram decides.
//
// With hear_broadcasts (several simulators on one network, each bound to its own unicast
// address) a second socket on any address hears the broadcasts, which a socket bound to
// a unicast address never receives. Every simulator's broadcast socket and its own one
// allow the port to be shared (SO_REUSEADDR): the system hands each broadcast to every
// broadcast socket and each unicast datagram to the socket bound to its address. Replies
// always leave from the own socket, so each instrument answers from its own address.
//
// Threads: Run serves on its own thread (the simulator's UDP thread) until `stop` is set;
// it shares only Stats and Trace, which are safe from any thread. That thread alone uses
// both sockets.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "sim/discovery.h"
#include "sim/faults.h"
#include "sim/stats.h"
#include "sim/trace.h"

namespace ardo_sim {

class UdpServer {
 public:
  UdpServer(DiscoveryConfig config, std::uint32_t bind_address, std::uint16_t port, const Faults& faults,
            Stats& stats, Trace& trace, bool hear_broadcasts = false)
      : config_(std::move(config)),
        bind_address_(bind_address),
        port_(port),
        hear_broadcasts_(hear_broadcasts),
        faults_(faults),
        stats_(stats),
        trace_(trace) {}

  bool Open(std::string* error);
  void Run(const std::atomic<bool>& stop);

 private:
  bool OpenBound(std::uint32_t address, platform::Socket* out, std::string* error);
  // Answers the datagrams waiting on one socket (a bounded number per call).
  void Drain(platform::Socket& socket, std::array<std::uint8_t, 2048>& buffer, const std::atomic<bool>& stop);
  void Answer(const std::uint8_t* data, std::size_t length, std::uint32_t from);

  const DiscoveryConfig config_;
  const std::uint32_t bind_address_;
  const std::uint16_t port_;
  const bool hear_broadcasts_;
  const Faults& faults_;
  Stats& stats_;
  Trace& trace_;
  platform::Socket socket_;            // bound to bind_address; every reply leaves here
  platform::Socket broadcast_socket_;  // with hear_broadcasts only: any address, shared
};

}  // namespace ardo_sim
