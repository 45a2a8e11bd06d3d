#pragma once
// A scripted instrument on the discovery port: a socket bound to port 23125 in the
// instrument namespace (and optionally a second one at another instrument address),
// answered from a thread of its own as the test scripts it. It is also the tool for
// malformed replies: what a script returns goes out byte for byte.
//
// Thread contract: the peer's thread receives and answers; heard() may be called from
// the test's thread at any time. Every wait is bounded (a pass of 20 ms, the whole peer at
// most testing_limits::kProcess); the destructor stops and joins the thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/support/netns.h"

namespace udppeer {

using Bytes = std::vector<std::uint8_t>;

// A datagram that the peer heard.
struct Heard {
  std::uint32_t from = 0;
  Bytes bytes;
};

// A datagram the peer sends in answer, after a pause, to the requester's port 23125.
struct Outgoing {
  Bytes bytes;
  std::uint32_t pauseMs = 0;
  bool fromSecondAddress = false;  // send from the peer's second socket
};

using Script = std::function<std::vector<Outgoing>(const Heard&)>;

class CraftedPeer {
 public:
  // bindAddress 0 binds every address of the instrument namespace (and hears broadcasts);
  // a second socket, at secondAddress, may share the port with it. A null script only
  // listens.
  CraftedPeer(testnet::NamespacePair& pair, std::uint32_t bindAddress, Script script,
              std::uint32_t secondAddress = 0);
  ~CraftedPeer();
  CraftedPeer(const CraftedPeer&) = delete;
  CraftedPeer& operator=(const CraftedPeer&) = delete;

  bool ok() const { return ok_; }
  std::vector<Heard> heard() const;

 private:
  void Run();

  Script script_;
  platform::Socket socket_;
  platform::Socket second_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
  std::thread thread_;
};

// Answers each request with the given payloads in ZU datagrams addressed to the requester,
// from `source`.
Script AnswerWith(std::vector<Bytes> payloads, std::uint32_t source);

// Answers with raw datagrams, sent as they stand.
Script AnswerRaw(std::vector<Outgoing> datagrams);

// The same, to the first request heard only.
Script AnswerFirstRaw(std::vector<Outgoing> datagrams);

}  // namespace udppeer
