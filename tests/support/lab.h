#pragma once
// A lab: many instruments on one ordinary network, as a lab has them, for the tests of
// discovery, search by name and concurrent runs at scale. Built on tests/support/netns.h
// (its namespace names, safety net and Process), Linux and root only.
//
// Contract
// - Lab(n) makes a host namespace "trs-<pid>-<m>-h" holding a Linux bridge "labbr" with
//   the host's address 198.51.100.1/24, and n instrument namespaces "trs-<pid>-<m>-<k>"
//   (k = 1..n), each joined to the bridge by a veth pair ("lab<k>" on the bridge, "eth0"
//   in the instrument's namespace) with the address 198.51.100.(k+1)/24. No other address
//   is ever configured; n is at most 253, the free addresses of the subnet.
// - In each instrument namespace an ardo-sim runs with --name QX<k>, --host-name
//   qx<k>-lab and a state folder of its own (LabInstrument::state: its logs and the
//   archive it serves), plus whatever arguments the caller's SimArgs gives instrument k.
//   The lab is ok() once every simulator said it is ready.
// - Making it is bounded as a whole by the limit given (every program it runs on the way
//   too). A lab that could not be made removes whatever it made already; error() says why.
//   The destructor stops every simulator (SIGTERM to all, then each reaped within
//   netns.h's bounds) and removes every namespace (the veths and the bridge go with them).
//   A test program that dies by a signal or exit() is cleaned up by netns.h's safety net;
//   one killed outright leaves names that the next sweep removes.
// - LabShortfall(n) says, before anything is made, why a lab of n cannot be had here:
//   not root, or kernel limits too low for n namespaces talking over one bridge (each
//   named with its value and what is needed). Empty when a lab of n can be made; a test
//   skips with the text otherwise.
// - EnterHost/LeaveHost as NamespacePair's, from the test's thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"

#ifdef ARDO_SIM_PATH
#include <gtest/gtest.h>
#endif

namespace testnet {

struct LabInstrument {
  int number = 0;               // k: 1..n
  std::string name;             // QX<k>
  std::string hostName;         // qx<k>-lab
  std::string ns;               // its network namespace
  std::uint32_t address = 0;    // 198.51.100.(k+1), host order
  std::filesystem::path state;  // its state folder (archive.zip, logs/)
  std::unique_ptr<Process> sim;
};

std::string LabShortfall(int instruments);

class Lab {
 public:
  static constexpr int kMaxInstruments = 253;
  // Arguments for the simulator of instrument k (1..n), after the lab's own.
  using SimArgs = std::function<std::vector<std::string>(int k)>;

  Lab(int instruments, const std::string& sim_path, const SimArgs& extra = {},
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  int size() const { return static_cast<int>(instruments_.size()); }
  // By number, 1..size().
  LabInstrument& instrument(int k) { return instruments_.at(static_cast<std::size_t>(k - 1)); }
  const LabInstrument& instrument(int k) const { return instruments_.at(static_cast<std::size_t>(k - 1)); }

  const std::string& hostNamespace() const { return host_ns_; }
  const std::string& bridge() const { return bridge_; }
  std::uint32_t hostAddress() const;
  std::uint32_t broadcastAddress() const;
  std::uint32_t netmask() const { return 0xFFFFFF00u; }
  const std::filesystem::path& folder() const { return dir_.path(); }  // the lab's own files

  bool EnterHost();
  void LeaveHost();

 private:
  bool Make(const std::string& sim_path, const SimArgs& extra, std::chrono::steady_clock::time_point deadline);
  void Remove();

  bool ok_ = false;
  std::string error_;
  TempDir dir_;
  std::string host_ns_;
  std::string bridge_ = "labbr";
  std::vector<LabInstrument> instruments_;
  std::vector<int> guards_;
  int host_ns_fd_ = -1;
  int saved_ns_fd_ = -1;
};

#ifdef ARDO_SIM_PATH
// Integration tests know the simulator's path: MakeLab(50, [](int k) { return ...; }).
// What a lab's instruments are usually started with: one to four sample logs (instrument
// k has 1 + k % 4), each archive ready 0.2 s after the prepare.
inline Lab::SimArgs SampleLogsReadySoon() {
  return [](int k) {
    return std::vector<std::string>{"--sample-logs", std::to_string(1 + k % 4), "--prepare-seconds", "0.2"};
  };
}

inline std::unique_ptr<Lab> MakeLab(int instruments, const Lab::SimArgs& extra = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return std::make_unique<Lab>(instruments, ARDO_SIM_PATH, extra, limit);
}

// A lab made once for a whole suite, since making one takes seconds: the suite
// (class S : public LabSuite<S>) gives its size as kSize and what each instrument is
// started with besides its identity as SimArgs(). Every test of a suite whose lab cannot
// be had here is skipped with the reason.
template <typename Suite>
class LabSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = LabShortfall(Suite::kSize);
    if (skip_.empty()) lab_ = MakeLab(Suite::kSize, Suite::SimArgs()).release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(lab_, nullptr);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }
  static Lab& lab() { return *lab_; }

  static inline Lab* lab_ = nullptr;
  static inline std::string skip_;
};
#endif

}  // namespace testnet
