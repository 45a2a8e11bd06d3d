#include "link/udp_instrument_interface.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "link/peer_address.h"
#include "link/settings_store.h"
#include "link/trace.h"
#include "link/zu_codec.h"
#include "platform/timed_lock.h"

namespace ilink {

namespace {

constexpr std::chrono::milliseconds kLockWait{CUDPInstrumentInterface::kLockTimeoutMs};

}  // namespace

CUDPInstrumentInterface::CUDPInstrumentInterface(platform::Clock& linkClock) : clock(linkClock) {
  // The events and mutexes are plain members and cannot fail to exist; only the thread
  // can fail to start.
  try {
    datagramThread = std::thread([this] { DatagramThread(); });
  } catch (const std::system_error&) {
    throw kThreadStartFailed;
  }
}

CUDPInstrumentInterface::~CUDPInstrumentInterface() {
  // The thread sees quitEvent within one pass (20 ms, plus at most one bounded lock wait)
  // or during a bind pause, so the join is bounded.
  quitEvent.Set();
  if (datagramThread.joinable()) datagramThread.join();
}

std::int32_t CUDPInstrumentInterface::Connect(int /*flag*/) { return kNoError; }

void CUDPInstrumentInterface::Disconnect() {}

// --- the datagram thread ---------------------------------------------------------------

void CUDPInstrumentInterface::DatagramThread() {
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenUdp(&status);
  if (!socket.valid()) return;
  if (!socket.SetNonBlocking(true).ok() || !socket.SetBroadcast(true).ok()) return;
  if (!BindWithRetries(socket)) return;
  for (;;) {
    const int woken = platform::WaitAny({&quitEvent, &sendRequestEvent}, kPassWaitMs);
    if (woken == 0) return;  // the socket closes with its owner, this frame
    if (woken == 1) SendQueued(socket);
    ReceiveOne(socket);
  }
}

bool CUDPInstrumentInterface::BindWithRetries(platform::Socket& socket) {
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    if (socket.Bind(0, zu::kPort).ok()) return true;
    // Pause between attempts, not after the last; a quit request ends the pause at once.
    if (attempt < kBindAttempts && clock.Wait(quitEvent, kBindPauseMs)) return false;
  }
  return false;
}

void CUDPInstrumentInterface::SendQueued(platform::Socket& socket) {
  std::uint32_t length = 0;
  {
    platform::TimedLock lock(sendLock, kLockWait);
    // Not obtained: nothing goes out in this pass, the datagram stays queued and the
    // waiting Send fails after its own wait.
    if (!lock.owns_lock()) return;
    length = sendLength;
    std::memcpy(threadScratch, sendBuffer, length);
    sendLength = 0;
  }
  // A new request makes anything still held stale. Emptied under receiveLock rather than
  // under sendLock alone, so that the rule holds even for a Receive that does not follow
  // a Send.
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (lock.owns_lock()) receiveCount = 0;
  }
  if (length < zu::kHeaderSize) return;  // a request without a datagram queued
  const std::uint32_t destination = zu::DestinationOf(threadScratch);
  std::size_t sent = 0;
  const platform::SocketStatus status =
      socket.SendTo(threadScratch, length, destination, zu::kPort, &sent);
  // A failed send sets nothing; the waiting Send reports it with -2 after its wait.
  if (status.ok() && sent == length) sendDoneEvent.Set();
}

void CUDPInstrumentInterface::ReceiveOne(platform::Socket& socket) {
  std::uint32_t freeSpace = 0;
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (lock.owns_lock()) freeSpace = kBufferSize - receiveCount;
  }
  // Read only while a whole datagram fits; otherwise it waits in the socket until
  // Receive has made room.
  if (freeSpace <= zu::kMaxPayload) return;
  std::size_t received = 0;
  std::uint32_t sender = 0;
  // A datagram longer than the free space comes back as kTruncated and is lost whole.
  const platform::SocketStatus status =
      socket.ReceiveFrom(threadScratch, freeSpace, &received, &sender);
  if (!status.ok() || received == 0) return;
  const std::uint32_t filter = acceptOnlyFrom.load();
  if (filter != 0 && sender != filter) return;  // not the peer this link is talking to
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (!lock.owns_lock()) return;  // dropped
    const auto count = static_cast<std::uint32_t>(received);
    if (receiveCount + count > kBufferSize) receiveCount = 0;
    std::memcpy(receiveBuffer + receiveCount, threadScratch, count);
    receiveCount += count;
  }
  bytesArrivedEvent.Set();
}

// --- the caller's side ------------------------------------------------------------------

std::int32_t CUDPInstrumentInterface::Send(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) return kCannotSendMessage;
  if (length > zu::kMaxPayload) return kOutMessageSize;
  // A completion left over from an earlier Send that gave up waiting must not be taken
  // for this one.
  sendDoneEvent.Reset();
  {
    platform::TimedLock lock(sendLock, kLockWait);
    if (!lock.owns_lock()) return kCannotSendMessage;
    sendLength = static_cast<std::uint32_t>(
        zu::EncodeDatagram(destinationAddress, sourceAddress, data, length, sendBuffer));
  }
  sendRequestEvent.Set();
  return clock.Wait(sendDoneEvent, kSendTimeoutMs) ? kNoError : kCannotSendMessage;
}

std::int32_t CUDPInstrumentInterface::Receive(std::uint8_t* reply, std::uint32_t* replyLength,
                                              std::uint32_t capacity) {
  return ReceiveSince(reply, replyLength, capacity, clock.Now());
}

std::int32_t CUDPInstrumentInterface::ReceiveSince(std::uint8_t* reply, std::uint32_t* replyLength,
                                                   std::uint32_t capacity, std::uint32_t start) {
  if (replyLength == nullptr) return kCannotReadResponse;
  *replyLength = 0;
  std::uint8_t datagram[zu::kMaxDatagram];
  for (;;) {
    bool extracted = false;
    zu::DatagramHeader header;
    {
      platform::TimedLock lock(receiveLock, kLockWait);
      while (lock.owns_lock()) {
        if (zu::ExtractDatagram(receiveBuffer, &receiveCount, datagram, &header) !=
            zu::ExtractResult::kDatagram) {
          break;
        }
        // Our own broadcasts, and other hosts' broadcast requests, are not replies.
        if (header.destination == broadcastAddress()) continue;
        extracted = true;
        break;
      }
    }
    if (extracted) {
      *replyLength = header.length;
      if (header.length > capacity) return reply != nullptr ? kCannotReadResponse : kNoError;
      if (reply != nullptr && header.length > 0) {
        std::memcpy(reply, datagram + zu::kHeaderSize, header.length);
      }
      return kNoError;
    }
    const std::uint32_t elapsed = platform::ElapsedMs(start, clock.Now());
    if (elapsed > kReplyTimeoutMs) return kCannotReadResponse;
    // Sleep until more bytes arrive or the deadline has passed; every arrival is looked at,
    // so whether this wait was ended by an arrival or by the time makes no difference.
    static_cast<void>(clock.Wait(bytesArrivedEvent, kReplyTimeoutMs + 1 - elapsed));
  }
}

// --- the exchanges ----------------------------------------------------------------------

bool CUDPInstrumentInterface::Discover() {
  // There is no wired network to broadcast on without a wired adapter.
  if (broadcastAddress() == 0) {
    Trace("udp discover: no wired adapter, nothing sent");
    return false;
  }
  std::uint8_t reply[zu::kDiscoverReplySize] = {};
  SetDestinationAddress(broadcastAddress());
  SetSourceAddress(localAddress());
  const std::uint8_t request = zu::kDiscoverRequest;
  std::uint32_t replyLength = 0;
  const std::int32_t result = Transact(&request, 1, reply, &replyLength, sizeof reply);
  if (result != kNoError || reply[0] != zu::kDiscoverReply ||
      replyLength != zu::kDiscoverReplySize) {
    TraceWith([&] {
      return "udp discover to " + DottedText(broadcastAddress()) + ": no answer (result " +
             std::to_string(result) + ", reply " + std::to_string(replyLength) + " bytes)";
    });
    return false;
  }
  SetInstrumentName(zu::NameFromField(reply + zu::kDiscoverNameOffset).c_str());
  SetInstrumentHostName(zu::NameFromField(reply + zu::kDiscoverHostNameOffset).c_str());
  SetInstrumentAddress(zu::ReadNetworkOrder(reply + zu::kDiscoverAddressOffset));
  SetPairedHostName(zu::NameFromField(reply + zu::kDiscoverPairedHostOffset).c_str());
  TraceWith([&] {
    return "udp discover to " + DottedText(broadcastAddress()) + ": \"" +
           std::string(instrumentName()) + "\" at " + DottedText(instrumentAddress());
  });
  return true;
}

std::unique_ptr<CUDPInstrumentInterface> CreateUdpLink(platform::Clock& clock) {
  try {
    return std::make_unique<CUDPInstrumentInterface>(clock);
  } catch (InterfaceException) {
    return nullptr;
  } catch (const std::exception&) {  // no memory for the link
    return nullptr;
  }
}

bool LocateByName(CUDPInstrumentInterface& link, SearchNote* note) {
  ReadInstrumentSettings(link);
  // No wired adapter: no network to search on, and no broadcast address to send to.
  if (link.broadcastAddress() == 0) {
    Trace("udp locate: no wired adapter, nothing sent");
    return false;
  }
  std::uint8_t request[zu::kNameRequestSize];
  zu::EncodeNameRequest(zu::kLocateByName, link.instrumentName(), link.localHostName(), request);
  link.SetDestinationAddress(link.broadcastAddress());
  link.SetSourceAddress(link.localAddress());
  std::uint8_t reply[zu::kLocateReplySize] = {};
  std::uint32_t replyLength = 0;
  const std::int32_t result =
      link.Transact(request, sizeof request, reply, &replyLength, sizeof reply);
  const bool found = result == kNoError && reply[0] == zu::kLocateByName && reply[1] == 0 &&
                     replyLength == zu::kLocateReplySize;
  TraceWith([&] {
    const char* name = link.instrumentName();
    std::string line = "udp locate \"" + std::string(name != nullptr ? name : "") + "\" to " +
                       DottedText(link.broadcastAddress()) + ": ";
    if (found) return line + "found at " + DottedText(zu::ReadNetworkOrder(reply + 2));
    if (result != kNoError) return line + "no answer (result " + std::to_string(result) + ")";
    return line + "not found (reply " + std::to_string(replyLength) + " bytes, status " +
           std::to_string(reply[1]) + ")";
  });
  if (!found) return false;
  const std::uint32_t address = zu::ReadNetworkOrder(reply + 2);
  // 0.0.0.0 would reach this computer, and storing it would lose a good address.
  const char* refused = UnusablePeerReason(address, link.localAddress(), link.broadcastAddress());
  if (refused != nullptr) {
    TraceWith([&] { return "udp locate: " + DottedText(address) + " is " + refused + ", not used"; });
    if (note != nullptr) *note = SearchNote{address, refused, ""};
    return false;
  }
  link.SetInstrumentAddress(address);
  const SettingsWrite stored = WriteInstrumentAddress(address);
  if (note != nullptr && !stored.stored) note->storeProblem = stored.problem;
  return true;
}

bool CUDPInstrumentInterface::LocateNamed(const std::string& name, SearchNote* note) {
  SetInstrumentName(name.c_str());
  if (broadcastAddress() == 0) {
    Trace("udp locate: no wired adapter, nothing sent");
    return false;
  }
  std::uint8_t request[zu::kNameRequestSize];
  zu::EncodeNameRequest(zu::kLocateByName, name.c_str(), localHostName(), request);
  SetDestinationAddress(broadcastAddress());
  SetSourceAddress(localAddress());
  const std::int32_t sent = Send(request, sizeof request);
  const std::uint32_t start = clock.Now();
  int passedOver = 0;  // replies that were not "found" (other instruments, strays)
  auto traceEnd = [&](const std::string& outcome) {
    TraceWith([&] {
      return "udp locate \"" + name + "\" to " + DottedText(broadcastAddress()) + ": " + outcome + " (" +
             std::to_string(passedOver) + " other repl" + (passedOver == 1 ? "y" : "ies") + " passed over, " +
             std::to_string(platform::ElapsedMs(start, clock.Now())) + " ms)";
    });
  };
  if (sent != kNoError) {
    traceEnd("the request could not be sent (result " + std::to_string(sent) + ")");
    return false;
  }
  // Room for any datagram's payload, so that a longer one is judged here and passed over
  // rather than ending the wait.
  std::uint8_t reply[zu::kMaxPayload];
  for (;;) {
    std::uint32_t replyLength = 0;
    // Every call counts its deadline from the request, so a stream of "not me" replies
    // never stretches the search past the one reply deadline.
    if (ReceiveSince(reply, &replyLength, sizeof reply, start) != kNoError) {
      traceEnd("no instrument of that name answered");
      return false;
    }
    if (replyLength != zu::kLocateReplySize || reply[0] != zu::kLocateByName || reply[1] != 0) {
      ++passedOver;
      continue;
    }
    const std::uint32_t address = zu::ReadNetworkOrder(reply + 2);
    const char* refused = UnusablePeerReason(address, localAddress(), broadcastAddress());
    if (refused != nullptr) {
      ++passedOver;
      TraceWith([&] { return "udp locate: " + DottedText(address) + " is " + refused + ", not used"; });
      if (note != nullptr) *note = SearchNote{address, refused, ""};
      continue;
    }
    SetInstrumentAddress(address);
    traceEnd("found at " + DottedText(address));
    return true;
  }
}

bool Probe(const CInstrumentInterface& link) {
  // Address 0 names no instrument; nothing is sent.
  if (link.instrumentAddress() == 0) return false;
  std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink();
  if (!udp) return false;
  std::uint8_t request[zu::kNameRequestSize];
  zu::EncodeNameRequest(zu::kProbe, link.instrumentName(), link.localHostName(), request);
  udp->SetSourceAddress(link.localAddress());
  udp->SetDestinationAddress(link.instrumentAddress());
  // The probe names its peer: an answer from anyone else says nothing about it.
  udp->AcceptOnlyFrom(link.instrumentAddress());
  std::uint8_t reply[zu::kProbeReplySize] = {};
  std::uint32_t replyLength = 0;
  const std::int32_t result =
      udp->Transact(request, sizeof request, reply, &replyLength, sizeof reply);
  // A reply shorter than 2 bytes has no status byte, so it is no answer.
  const bool answers = result == kNoError && replyLength == zu::kProbeReplySize && reply[1] == 0;
  TraceWith([&] {
    std::string line = "udp probe to " + DottedText(link.instrumentAddress()) + ": ";
    if (answers) return line + "answers";
    return line + "no (result " + std::to_string(result) + ", reply " +
           std::to_string(replyLength) + " bytes)";
  });
  return answers;
}

}  // namespace ilink
