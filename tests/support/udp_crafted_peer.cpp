/*
 * Runs the scripted discovery peer. The constructor opens and binds its sockets inside the
 * instrument namespace, then starts one thread that receives datagrams, records each in a
 * mutex-guarded list that heard() copies out, and sends whatever the script returns. The three
 * script makers build the usual kinds of answer.
 */
#include "tests/support/udp_crafted_peer.h"

#include <utility>

#include "link/wire/zu_codec.h"
#include "platform/tick.h"
#include "tests/support/test_limits.h"
#include "tests/support/wire_builders.h"

namespace udppeer {

CraftedPeer::CraftedPeer(testnet::NamespacePair& pair, std::uint32_t bindAddress, Script script,
                         std::uint32_t secondAddress)
    : script_(std::move(script)) {
  // When the lambda does not run, ok_ keeps its initial false and ran is false, so no thread
  // starts.
  const bool ran = pair.RunInInstrument([&] {
    platform::SocketStatus status;
    socket_ = platform::Socket::OpenUdp(&status);
    // With a second socket both take the port with SO_REUSEADDR, so that the first may
    // hold every address and the second one of them.
    const bool shared = secondAddress != 0;
    ok_ = socket_.valid() && socket_.SetBroadcast(true).ok() &&
          (!shared || socket_.SetReuseAddress(true).ok()) && socket_.Bind(bindAddress, ilink::zu::kPort).ok();
    if (ok_ && shared) {
      second_ = platform::Socket::OpenUdp(&status);
      ok_ = second_.valid() && second_.SetReuseAddress(true).ok() &&
            second_.Bind(secondAddress, ilink::zu::kPort).ok();
    }
  });
  ok_ = ok_ && ran;
  if (ok_) thread_ = std::thread([this] { Run(); });
}

CraftedPeer::~CraftedPeer() {
  // Run checks stop_ before each 20 ms wait, so the join waits about one pass, plus any pauses
  // still due in the replies being sent.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<Heard> CraftedPeer::heard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_;
}

void CraftedPeer::Run() {
  const std::uint32_t start = platform::TickCount();
  // Ends the thread after 10000 ms even while the peer lives; later datagrams are neither heard
  // nor answered.
  const auto lifetime = static_cast<std::uint32_t>(testing_limits::kProcess.count());
  std::uint8_t buffer[4096];
  while (!stop_ && platform::ElapsedMs(start, platform::TickCount()) < lifetime) {
    if (!socket_.WaitReadable(20)) continue;
    Heard heard;
    std::size_t received = 0;
    if (!socket_.ReceiveFrom(buffer, sizeof buffer, &received, &heard.from).ok()) continue;
    heard.bytes.assign(buffer, buffer + received);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the script runs, so heard() lists a request even when its answer never
      // goes out.
      heard_.push_back(heard);
    }
    if (!script_) continue;
    for (const Outgoing& out : script_(heard)) {
      // Pauses run one after another on this thread; a script with two 100 ms pauses delays the
      // next receive by 200 ms.
      if (out.pauseMs > 0) platform::SleepMs(out.pauseMs);
      platform::Socket& via = out.fromSecondAddress ? second_ : socket_;
      std::size_t sent = 0;
      // A datagram that does not go out shows as a failed exchange in the test itself.
      static_cast<void>(via.SendTo(out.bytes.data(), out.bytes.size(), heard.from, ilink::zu::kPort, &sent));
    }
  }
}

Script AnswerWith(std::vector<Bytes> payloads, std::uint32_t source) {
  return [payloads = std::move(payloads), source](const Heard& heard) {
    std::vector<Outgoing> out;
    // One datagram per payload, with no pause, from the first socket.
    for (const Bytes& p : payloads) out.push_back({testwire::Datagram(heard.from, source, p)});
    return out;
  };
}

Script AnswerRaw(std::vector<Outgoing> datagrams) {
  return [datagrams = std::move(datagrams)](const Heard&) { return datagrams; };
}

Script AnswerFirstRaw(std::vector<Outgoing> datagrams) {
  // The script runs on the peer's thread alone, so the flag needs no lock.
  return [datagrams = std::move(datagrams), answered = false](const Heard&) mutable {
    if (answered) return std::vector<Outgoing>{};
    answered = true;
    return datagrams;
  };
}

}  // namespace udppeer
