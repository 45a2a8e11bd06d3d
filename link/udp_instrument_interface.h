#pragma once
// The datagram link on UDP port 23125 and the three discovery exchanges that run on it:
// Discover (broadcast, direct cable), LocateByName (broadcast, search by the configured
// name) and Probe (unicast to the instrument: does it still answer for this host?). Each
// exchange runs on a link of its own, made for one request and one reply.
//
// Thread contract
// - Two threads touch a link: the caller's thread (constructor, destructor, Send, Receive,
//   Transact, the exchanges, the address setters, AcceptOnlyFrom) and the link's own
//   datagram thread. Only one caller thread may use a link at a time.
// - sendLock guards sendBuffer and sendLength; receiveLock guards receiveBuffer and
//   receiveCount. The two are never held together; should that ever be needed, sendLock
//   comes first. Every lock wait is bounded at 1000 ms (try_lock_for): a lock that stays
//   taken fails the operation instead of hanging it.
// - The datagram thread owns the socket: it opens, uses and closes it, so no other
//   thread ever needs it. Destruction sets quitEvent and joins the thread, and only then
//   releases anything, so nothing is freed while the thread can still reach it.
//
// Why each limit has its value
// - 20 ms: the datagram thread's wait for a quit or send request between receive passes;
//   it bounds the delay of a reply (and of quitting) without spinning.
// - 1000 ms: Send's wait for the datagram to go out, Receive's reply deadline and every
//   lock wait. An instrument on the local network answers within a few milliseconds.
// - 7 bind attempts 500 ms apart: another program of this instrument may hold the port
//   for a moment; beyond about 3 s the link gives up and every exchange fails. The
//   thread watches quitEvent during the pauses, so destruction never waits for them.
// - 512 bytes: the largest payload of a datagram; the thread reads only while more than
//   that is free in the 4096-byte receive buffer, so a whole datagram always fits.
// The reply deadline, Send's wait and the bind pauses read the link's clock
// (platform::Clock, SystemClock() unless the constructor is given another), so that a test
// can run them on a manual clock. The 20 ms pass wait stays on real time: it is the
// cadence at which the thread looks at its socket, not a limit of the protocol.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/instrument_interface.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace ilink {

struct SearchNote;

class CUDPInstrumentInterface : public CInstrumentInterface {
 public:
  static constexpr std::uint32_t kBufferSize = 4096;
  static constexpr std::uint32_t kLockTimeoutMs = 1000;
  static constexpr std::uint32_t kSendTimeoutMs = 1000;
  static constexpr std::uint32_t kReplyTimeoutMs = 1000;
  static constexpr std::uint32_t kPassWaitMs = 20;
  static constexpr int kBindAttempts = 7;
  static constexpr std::uint32_t kBindPauseMs = 500;

  // Runs the shared construction steps and starts the datagram thread. Throws
  // InterfaceException. The reply deadline, Send's wait and the bind pauses read `clock`.
  explicit CUDPInstrumentInterface(platform::Clock& clock = platform::SystemClock());
  ~CUDPInstrumentInterface() override;

  // Connect does nothing and returns 0; the link is usable once constructed.
  std::int32_t Connect(int flag) override;
  void Disconnect() override;
  // Transact is the shared one of CInstrumentInterface.
  using CInstrumentInterface::Transact;
  // Collects the first datagram not addressed to broadcastAddress within 1000 ms. The
  // reply length is the datagram's length field; -4 on timeout, for a null reply-length
  // pointer, or for a reply longer than capacity when a reply buffer is given.
  std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength,
                       std::uint32_t capacity) override;
  // Queues one datagram (destinationAddress, sourceAddress, data) for the datagram thread
  // and waits up to 1000 ms for it to go out: -2 for null data or no send in time, -3 for
  // more than 512 bytes.
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override;

  // Learns everything about the instrument on a direct cable. On success instrumentName,
  // instrumentHostName, instrumentAddress and pairedHostName are set.
  bool Discover();

  // Broadcasts a search for the instrument called `name` and waits, within the one reply
  // deadline (1000 ms from the request), for the reply that says "found": with several
  // instruments on one network the others answer first with "not me", and those replies
  // (and any other datagram that is not a found-reply) are passed over instead of ending
  // the search. Neither reads nor writes the settings: the caller chose this instrument
  // itself. On success instrumentName is `name` and instrumentAddress the address found.
  // A found-reply naming an address no instrument can have is passed over too, and noted.
  bool LocateNamed(const std::string& name, SearchNote* note = nullptr);

  // Written into every datagram sent (host order); the datagram goes to destinationAddress.
  void SetDestinationAddress(std::uint32_t address) { destinationAddress = address; }
  void SetSourceAddress(std::uint32_t address) { sourceAddress = address; }
  std::uint32_t GetDestinationAddress() const { return destinationAddress; }
  std::uint32_t GetSourceAddress() const { return sourceAddress; }

  // Keeps only datagrams from this sender (host order); others are dropped before they
  // reach the receive buffer. 0, the start value, accepts every sender.
  void AcceptOnlyFrom(std::uint32_t address) { acceptOnlyFrom.store(address); }

 private:
  void DatagramThread();
  // Runs the bind attempts; false when the port could not be had or quitEvent was set.
  bool BindWithRetries(platform::Socket& socket);
  // Sends the queued datagram (after a send request).
  void SendQueued(platform::Socket& socket);
  // Receives at most one datagram without blocking and appends it under receiveLock.
  void ReceiveOne(platform::Socket& socket);
  // Receive, with the reply deadline counted from `start` (a tick of this link's clock).
  std::int32_t ReceiveSince(std::uint8_t* reply, std::uint32_t* replyLength,
                            std::uint32_t capacity, std::uint32_t start);

  platform::Clock& clock;
  platform::AutoResetEvent quitEvent;
  platform::AutoResetEvent sendDoneEvent;
  platform::AutoResetEvent sendRequestEvent;
  // Set by the datagram thread after appending bytes; Receive waits on it.
  platform::AutoResetEvent bytesArrivedEvent;
  std::uint8_t receiveBuffer[kBufferSize] = {};
  std::uint8_t sendBuffer[kBufferSize] = {};
  std::uint32_t receiveCount = 0;
  std::uint32_t sendLength = 0;
  std::uint32_t destinationAddress = 0;
  std::uint32_t sourceAddress = 0;
  std::atomic<std::uint32_t> acceptOnlyFrom{0};
  std::timed_mutex receiveLock;
  std::timed_mutex sendLock;
  // The datagram thread's own copy of the outgoing datagram and landing place for an
  // incoming one, so that neither lock is held during a socket call.
  std::uint8_t threadScratch[kBufferSize] = {};
  std::thread datagramThread;  // last: started once everything above exists
};

// A UDP link made for one exchange; nullptr when construction fails or throws (callers
// treat both alike).
std::unique_ptr<CUDPInstrumentInterface> CreateUdpLink(
    platform::Clock& clock = platform::SystemClock());

// What a search by name learned besides "found", for the caller's messages.
struct SearchNote {
  std::uint32_t refusedAddress = 0;
  const char* refusedReason = nullptr;  // the reply named an address no instrument can have
  std::string storeProblem;             // the found address could not be stored: why
};

// Loads the settings into the link, broadcasts a search for its instrumentName and, when
// the instrument answers "found", sets the link's instrumentAddress and stores it in the
// settings. With no wired adapter (broadcastAddress 0) it fails without sending anything.
// A "found" that names an address no instrument can have (link/peer_address.h) finds
// nothing and is not stored. note, when given, gets what the caller should tell.
bool LocateByName(CUDPInstrumentInterface& link, SearchNote* note = nullptr);

// Asks the instrument at link.instrumentAddress() whether it answers for this host, on a
// UDP link of its own. Only a reply from that address counts. False when no UDP link can
// be made, the address is 0, no reply comes, or the reply is not a 2-byte "answers".
bool Probe(const CInstrumentInterface& link);

}  // namespace ilink
