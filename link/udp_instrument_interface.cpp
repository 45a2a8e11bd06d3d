#include "link/udp_instrument_interface.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "link/peer_address.h"
#include "link/settings_store.h"
#include "link/trace.h"
#include "link/wire/zu_codec.h"
#include "platform/timed_lock.h"

namespace ilink {

namespace {

constexpr std::chrono::milliseconds kLockWait{CUDPInstrumentInterface::kLockTimeoutMs};

}  // namespace

platform::PortTurn TakeExchangeTurn(platform::Clock& clock) {
  const std::uint32_t start = clock.Now();
  bool told = false;
  for (;;) {
    platform::PortTurn turn = platform::PortTurn::TryTake(zu::kPort);
    if (turn.state() == platform::PortTurn::State::kNoTurns) {
      TraceWith([&] {
        return "udp port " + std::to_string(zu::kPort) + ": no turns between runs (" + turn.problem() + ")";
      });
      return turn;
    }
    const std::uint32_t waited = platform::ElapsedMs(start, clock.Now());
    if (turn.held()) {
      if (told) {
        TraceWith([&] {
          return "udp port " + std::to_string(zu::kPort) + ": our turn after " + std::to_string(waited) + " ms";
        });
      }
      return turn;
    }
    if (!told) {
      Trace("udp port " + std::to_string(zu::kPort) + ": waiting for another run's exchange to end");
      told = true;
    }
    if (waited >= kExchangeTurnWaitMs) {
      TraceWith([&] {
        return "udp port " + std::to_string(zu::kPort) + ": another run kept its turn for " +
               std::to_string(waited) + " ms; going ahead without one";
      });
      return turn;
    }
    clock.Sleep(kExchangeTurnLookMs);
  }
}

CUDPInstrumentInterface::CUDPInstrumentInterface(platform::Clock& linkClock)
    : clock(linkClock), turn(TakeExchangeTurn(linkClock)) {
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
    ReceiveWaiting(socket);
  }
}

bool CUDPInstrumentInterface::BindWithRetries(platform::Socket& socket) {
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    const platform::SocketStatus status = socket.Bind(0, zu::kPort);
    // Every run of ours takes turns, so what holds it now is another program. Known at
    // once, so that a Send that gives up during the attempts can say so.
    portTaken.store(!status.ok() && status.error == platform::SocketError::kAddressInUse);
    if (status.ok()) return true;
    if (attempt == kBindAttempts) {
      TraceWith([&] { return "udp port " + std::to_string(zu::kPort) + ": " + status.message; });
      return false;
    }
    // Pause between attempts, not after the last; a quit request ends the pause at once.
    if (clock.Wait(quitEvent, kBindPauseMs)) return false;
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
  const platform::SocketStatus status = socket.SendTo(threadScratch, length, destination, zu::kPort, &sent);
  // A failed send sets nothing; the waiting Send reports it with -2 after its wait.
  if (status.ok() && sent == length) sendDoneEvent.Set();
}

void CUDPInstrumentInterface::ReceiveWaiting(platform::Socket& socket) {
  // Everything waiting, so that the replies of many instruments do not queue behind the
  // pass cadence; at most kDatagramsPerPass, so that a flood still lets the thread see a
  // send or quit request within a pass.
  for (std::uint32_t taken = 0; taken < kDatagramsPerPass; ++taken) {
    if (!ReceiveOne(socket)) return;
  }
}

bool CUDPInstrumentInterface::ReceiveOne(platform::Socket& socket) {
  std::uint32_t freeSpace = 0;
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (lock.owns_lock()) freeSpace = kBufferSize - receiveCount;
  }
  // Read only while a whole datagram fits; otherwise it waits in the socket until
  // Receive has made room.
  if (freeSpace <= zu::kMaxPayload) return false;
  std::size_t received = 0;
  std::uint32_t sender = 0;
  // A datagram longer than the free space comes back as kTruncated and is lost whole;
  // the next one may still fit.
  const platform::SocketStatus status = socket.ReceiveFrom(threadScratch, freeSpace, &received, &sender);
  if (status.error == platform::SocketError::kTruncated) return true;
  if (!status.ok()) return false;  // nothing waiting, or an error: the next pass looks again
  if (received == 0) return true;
  const std::uint32_t filter = acceptOnlyFrom.load();
  if (filter != 0 && sender != filter) return true;  // not the peer this link is talking to
  {
    platform::TimedLock lock(receiveLock, kLockWait);
    if (!lock.owns_lock()) return false;  // dropped
    const auto count = static_cast<std::uint32_t>(received);
    if (receiveCount + count > kBufferSize) receiveCount = 0;
    std::memcpy(receiveBuffer + receiveCount, threadScratch, count);
    receiveCount += count;
  }
  bytesArrivedEvent.Set();
  return true;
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
                                                   std::uint32_t capacity, std::uint32_t start,
                                                   std::uint32_t limitMs) {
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
    if (elapsed > limitMs) return kCannotReadResponse;
    // Sleep until more bytes arrive or the deadline has passed; every arrival is looked at,
    // so whether this wait was ended by an arrival or by the time makes no difference.
    static_cast<void>(clock.Wait(bytesArrivedEvent, limitMs + 1 - elapsed));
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
  if (result != kNoError || reply[0] != zu::kDiscoverReply || replyLength != zu::kDiscoverReplySize) {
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
    return "udp discover to " + DottedText(broadcastAddress()) + ": \"" + std::string(instrumentName()) +
           "\" at " + DottedText(instrumentAddress());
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
  const char* configured = link.instrumentName();
  const std::string name = configured != nullptr ? configured : "";
  const std::uint32_t loaded = link.instrumentAddress();
  if (!link.LocateNamed(name, note)) {
    link.SetInstrumentAddress(loaded);  // as the settings hold it, not replaced
    return false;
  }
  const SettingsWrite stored = WriteInstrumentAddress(link.instrumentAddress());
  if (note != nullptr && !stored.stored) note->storeProblem = stored.problem;
  return true;
}

void CUDPInstrumentInterface::LearnWhoAnswered(const std::vector<std::uint32_t>& notMe, SearchNote* note) {
  const std::uint8_t request = zu::kDiscoverRequest;
  if (Send(&request, 1) != kNoError) return;
  const std::uint32_t start = clock.Now();
  std::uint8_t reply[zu::kMaxPayload];
  for (;;) {
    std::uint32_t replyLength = 0;
    if (ReceiveSince(reply, &replyLength, sizeof reply, start, kWhoAnsweredMs) != kNoError) return;
    if (replyLength != zu::kDiscoverReplySize || reply[0] != zu::kDiscoverReply) continue;
    const std::uint32_t address = zu::ReadNetworkOrder(reply + zu::kDiscoverAddressOffset);
    if (std::find(notMe.begin(), notMe.end(), address) == notMe.end()) continue;
    const bool known = std::any_of(note->answered.begin(), note->answered.end(),
                                   [&](const AnsweredInstrument& a) { return a.address == address; });
    if (known) continue;
    note->answered.push_back({zu::NameFromField(reply + zu::kDiscoverNameOffset), address});
    if (note->answered.size() == notMe.size() || note->answered.size() >= kNamedAnswersKept) return;
  }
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
  int passedOver = 0;                // replies that were not "found" (other instruments, strays)
  std::vector<std::uint32_t> notMe;  // the addresses that said "not me", each once
  auto traceEnd = [&](const std::string& outcome) {
    TraceWith([&] {
      return "udp locate \"" + name + "\" to " + DottedText(broadcastAddress()) + ": " + outcome + " (" +
             std::to_string(passedOver) + " other repl" + (passedOver == 1 ? "y" : "ies") + " passed over, " +
             std::to_string(platform::ElapsedMs(start, clock.Now())) + " ms)";
    });
  };
  if (sent != kNoError) {
    if (note != nullptr) note->portInUse = portInUse();
    traceEnd(portInUse() ? "UDP port " + std::to_string(zu::kPort) + " is in use by another program"
                         : "the request could not be sent (result " + std::to_string(sent) + ")");
    return false;
  }
  // Room for any datagram's payload, so that a longer one is judged here and passed over
  // rather than ending the wait.
  std::uint8_t reply[zu::kMaxPayload];
  for (;;) {
    std::uint32_t replyLength = 0;
    // Every call counts its deadline from the request, so a stream of "not me" replies
    // never stretches the search past the one reply deadline.
    if (ReceiveSince(reply, &replyLength, sizeof reply, start) != kNoError) break;
    if (replyLength != zu::kLocateReplySize || reply[0] != zu::kLocateByName) {
      ++passedOver;
      continue;
    }
    const std::uint32_t address = zu::ReadNetworkOrder(reply + 2);
    if (reply[1] != 0) {
      // Another instrument: "not me". A lab has many; only the one that says "found"
      // ends the search.
      ++passedOver;
      if (notMe.size() < kNotMeKept && std::find(notMe.begin(), notMe.end(), address) == notMe.end()) {
        notMe.push_back(address);
      }
      continue;
    }
    const char* refused = UnusablePeerReason(address, localAddress(), broadcastAddress());
    if (refused != nullptr) {
      ++passedOver;
      TraceWith([&] { return "udp locate: " + DottedText(address) + " is " + refused + ", not used"; });
      if (note != nullptr) {
        note->refusedAddress = address;
        note->refusedReason = refused;
      }
      continue;
    }
    SetInstrumentAddress(address);
    traceEnd("found at " + DottedText(address));
    return true;
  }
  traceEnd("no instrument of that name answered");
  if (note != nullptr && !notMe.empty()) {
    note->othersAnswered = notMe.size();
    LearnWhoAnswered(notMe, note);
    TraceWith([&] {
      std::string line = "udp locate: " + std::to_string(notMe.size()) + " other instrument(s) answered";
      for (const AnsweredInstrument& a : note->answered)
        line += ", \"" + a.name + "\" at " + DottedText(a.address);
      return line;
    });
  }
  return false;
}

std::string WhoAnsweredText(const SearchNote& note, const std::string& name) {
  if (note.othersAnswered == 0) return "";
  // An instrument whose name differs only in case is the likeliest meant.
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const AnsweredInstrument& a : note.answered) {
    if (a.name != name && lower(a.name) == lower(name)) {
      return "; \"" + a.name + "\" at " + DottedText(a.address) + " answered: the names differ in case";
    }
  }
  std::string text = "; ";
  if (note.othersAnswered == 1) {
    text += "one other instrument answered";
  } else {
    text += std::to_string(note.othersAnswered) + " other instruments answered";
  }
  const std::size_t shown = std::min<std::size_t>(note.answered.size(), kNamedAnswersShown);
  for (std::size_t i = 0; i < shown; ++i) {
    text += (i == 0 ? ": \"" : ", \"") + note.answered[i].name + "\" at " +
            DottedText(note.answered[i].address);
  }
  if (note.othersAnswered > shown) {
    text += shown == 0 ? " (tressel-fetch --list names them)"
                       : " and " + std::to_string(note.othersAnswered - shown) +
                             " more (tressel-fetch --list names them all)";
  }
  return text;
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
  const std::int32_t result = udp->Transact(request, sizeof request, reply, &replyLength, sizeof reply);
  // A reply shorter than 2 bytes has no status byte, so it is no answer.
  const bool answers = result == kNoError && replyLength == zu::kProbeReplySize && reply[1] == 0;
  TraceWith([&] {
    std::string line = "udp probe to " + DottedText(link.instrumentAddress()) + ": ";
    if (answers) return line + "answers";
    return line + "no (result " + std::to_string(result) + ", reply " + std::to_string(replyLength) + " bytes)";
  });
  return answers;
}

}  // namespace ilink
