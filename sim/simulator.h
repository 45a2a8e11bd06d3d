#pragma once
// The whole instrument: settings registration, logs and state, the UDP discovery side on a
// thread of its own and the TCP side on the caller's thread.
//
// Stop order: `stop` is set (by a signal); the TCP loop and the UDP thread each see it
// within one ~100 ms wait slice; Run joins the UDP thread; destruction ends a running
// archive build (cancel, join) and removes a temporary state folder made by Start.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sim/instrument.h"
#include "sim/log_archive.h"
#include "sim/log_store.h"
#include "sim/config.h"
#include "sim/stats.h"
#include "sim/tcp_server.h"
#include "sim/trace.h"
#include "sim/udp_server.h"

namespace ardo_sim {

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Everything that can fail before serving: the address, registration, the login table,
  // the state and logs folders, both ports. False with a reason. With --register-only it
  // stops after registering.
  bool Start(const std::atomic<bool>& stop, std::string* error);
  // Prints "ardo-sim: ready" and serves until `stop` is set.
  void Run(const std::atomic<bool>& stop);

 private:
  SimOptions options_;
  Trace trace_;
  Stats stats_;
  std::optional<std::filesystem::path> temporary_state_;
  std::unique_ptr<LogStore> store_;
  std::unique_ptr<LogArchive> archive_;
  std::unique_ptr<Instrument> instrument_;
  std::unique_ptr<UdpServer> udp_;
  std::unique_ptr<TcpServer> tcp_;
};

// The address an instrument reports by default: its first non-loopback IPv4 adapter's
// (0 when there is none).
std::uint32_t DefaultAddress();

}  // namespace ardo_sim
