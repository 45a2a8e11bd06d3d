#pragma once
// The instrument's discovery port: each ZU request answered to the sender's address,
// port 23125, as AnswerDatagram decides.
//
// Threads: Run serves on its own thread (the simulator's UDP thread) until `stop` is set;
// it shares only Stats and Trace, which are safe from any thread.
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
  UdpServer(DiscoveryConfig config, std::uint32_t bind_address, std::uint16_t port,
            const Faults& faults, Stats& stats, Trace& trace)
      : config_(std::move(config)),
        bind_address_(bind_address),
        port_(port),
        faults_(faults),
        stats_(stats),
        trace_(trace) {}

  bool Open(std::string* error);
  void Run(const std::atomic<bool>& stop);

 private:
  void Answer(const std::uint8_t* data, std::size_t length, std::uint32_t from);

  const DiscoveryConfig config_;
  const std::uint32_t bind_address_;
  const std::uint16_t port_;
  const Faults& faults_;
  Stats& stats_;
  Trace& trace_;
  platform::Socket socket_;
};

}  // namespace ardo_sim
