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
// - 256 datagrams per pass: each pass reads everything waiting (a network of a hundred
//   instruments answers a broadcast search at once), up to this many, so that a flood of
//   datagrams still leaves the thread free to send and to quit every pass.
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
#include <vector>

#include "link/instrument_interface.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/port_turn.h"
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
  static constexpr std::uint32_t kDatagramsPerPass = 256;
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
  std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity) override;
  // Queues one datagram (destinationAddress, sourceAddress, data) for the datagram thread
  // and waits up to 1000 ms for it to go out: -2 for null data or no send in time, -3 for
  // more than 512 bytes.
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override;

  // Learns everything about the instrument on a direct cable. On success instrumentName,
  // instrumentHostName, instrumentAddress and pairedHostName are set.
  bool Discover();

  // The search by name, the one of every path (the settings' LocateByName below, the
  // instrument a user names, the dialog): broadcasts a search for the instrument called
  // `name` and waits, within the one reply deadline (1000 ms from the request), for the
  // reply that says "found": with several instruments on one network the others answer
  // too, with "not me", and those replies (and any other datagram that is not a
  // found-reply) are passed over instead of ending the search. The address found is the
  // one the reply names. Neither reads nor writes the settings. On success
  // instrumentName is `name` and instrumentAddress the address found; on failure
  // instrumentAddress is as it was. A found-reply naming an address no instrument can
  // have is passed over too, and noted. When nothing was found but other instruments
  // said "not me", a Discover on the same link learns their names for the note (up to
  // 300 ms more, on the failure path only).
  bool LocateNamed(const std::string& name, SearchNote* note = nullptr);

  // Written into every datagram sent (host order); the datagram goes to destinationAddress.
  void SetDestinationAddress(std::uint32_t address) { destinationAddress = address; }
  void SetSourceAddress(std::uint32_t address) { sourceAddress = address; }
  std::uint32_t GetDestinationAddress() const { return destinationAddress; }
  std::uint32_t GetSourceAddress() const { return sourceAddress; }

  // Keeps only datagrams from this sender (host order); others are dropped before they
  // reach the receive buffer. 0, the start value, accepts every sender.
  void AcceptOnlyFrom(std::uint32_t address) { acceptOnlyFrom.store(address); }

  // True while the datagram thread's last attempt to bind the port found it held by
  // another program (our own runs take turns, so it is not one of them), whether it is
  // still trying or has given up: an exchange that fails meanwhile failed for that.
  bool portInUse() const { return portTaken.load(); }

 private:
  void DatagramThread();
  // Runs the bind attempts; false when the port could not be had or quitEvent was set.
  bool BindWithRetries(platform::Socket& socket);
  // Sends the queued datagram (after a send request).
  void SendQueued(platform::Socket& socket);
  // Receives every datagram waiting, up to kDatagramsPerPass, while a whole one fits.
  void ReceiveWaiting(platform::Socket& socket);
  // Receives at most one datagram without blocking and appends it under receiveLock.
  // False when nothing more is to be read in this pass (nothing waiting, no room, an
  // error); a datagram dropped (too long, or from a sender not accepted) still counts as
  // read.
  bool ReceiveOne(platform::Socket& socket);
  // Receive, with the reply deadline counted from `start` (a tick of this link's clock).
  std::int32_t ReceiveSince(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity,
                            std::uint32_t start, std::uint32_t limitMs = kReplyTimeoutMs);
  // After a search that found nothing: the names of the instruments that said "not me"
  // (their addresses in notMe), from a Discover on this link, into note->answered.
  void LearnWhoAnswered(const std::vector<std::uint32_t>& notMe, SearchNote* note);

  platform::Clock& clock;
  // Our turn at the port, held from before the thread binds it until after the thread
  // (and so the socket) has ended: released last, after the join.
  platform::PortTurn turn;
  std::atomic<bool> portTaken{false};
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
std::unique_ptr<CUDPInstrumentInterface> CreateUdpLink(platform::Clock& clock = platform::SystemClock());

// What a search by name learned besides "found", for the caller's messages.
struct AnsweredInstrument {
  std::string name;
  std::uint32_t address = 0;
};

struct SearchNote {
  std::uint32_t refusedAddress = 0;
  const char* refusedReason = nullptr;  // the reply named an address no instrument can have
  std::string storeProblem;             // the found address could not be stored: why
  bool portInUse = false;               // the port is held by another program: nothing sent
  // A search that found nothing: how many other instruments said "not me", and the names
  // of those that answered the Discover that followed (at most kNamedAnswersKept).
  std::size_t othersAnswered = 0;
  std::vector<AnsweredInstrument> answered;
};

// Distinct "not me" senders remembered by one search; the Discover's window for their
// names; the names kept, and shown in a message.
inline constexpr std::size_t kNotMeKept = 1024;
inline constexpr std::uint32_t kWhoAnsweredMs = 300;
inline constexpr std::size_t kNamedAnswersKept = 64;
inline constexpr std::size_t kNamedAnswersShown = 3;

// For a failure's words after "no instrument named NAME answered ...": what answered
// instead ("; \"QX1\" at 198.51.100.2 answered: the names differ in case", or "; 3 other
// instruments answered: ..."); empty when no other instrument answered.
std::string WhoAnsweredText(const SearchNote& note, const std::string& name);

// Loads the settings into the link and runs the search by name (LocateNamed) for its
// instrumentName; when the instrument answers "found", the link's instrumentAddress is
// the address found and is stored in the settings. With no wired adapter
// (broadcastAddress 0) it fails without sending anything. A "found" that names an address
// no instrument can have (link/peer_address.h) finds nothing and is not stored. note,
// when given, gets what the caller should tell.
bool LocateByName(CUDPInstrumentInterface& link, SearchNote* note = nullptr);

// The turn at UDP port 23125 for one exchange (platform/port_turn.h): taken at once when
// free; otherwise waited for, looking every 10 ms, with a trace line, for up to 30 s:
// the longest a run holds the port is a list's 1.5 s (or a port taken by another program:
// 3 s of bind attempts), so that is room for a score of runs before us. After that, or
// where there are no turns, the exchange goes ahead without one and the port decides.
inline constexpr std::uint32_t kExchangeTurnWaitMs = 30000;
inline constexpr std::uint32_t kExchangeTurnLookMs = 10;
platform::PortTurn TakeExchangeTurn(platform::Clock& clock = platform::SystemClock());

// Asks the instrument at link.instrumentAddress() whether it answers for this host, on a
// UDP link of its own. Only a reply from that address counts. False when no UDP link can
// be made, the address is 0, no reply comes, or the reply is not a 2-byte "answers".
bool Probe(const CInstrumentInterface& link);

}  // namespace ilink
