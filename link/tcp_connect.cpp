// The TCP link's connection and login: finding the instrument (discovery on a direct
// cable, the settings store and a search by name elsewhere, or the instrument the user
// chose by name or address), the connection polls, and the 197-byte login.
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "link/wire/dotted_address.h"
#include "link/wire/login_codec.h"
#include "link/peer_address.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "link/trace.h"
#include "link/udp_instrument_interface.h"
#include "link/wire/zu_codec.h"
#include "platform/adapters.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "platform/timed_lock.h"

namespace ilink {

namespace {

// 12 connection attempts with 10 ms between them: about 110 ms for an instrument on the
// local network to complete the connection before it is searched for by name.
constexpr int kConnectPolls = 12;
constexpr std::uint32_t kConnectPollPauseMs = 10;
// At most two searches by name per Connect; only the first one is followed by new polls.
constexpr int kMaxSearches = 2;
// Time for the instrument's side to be ready for the login once the connection is up.
constexpr std::uint32_t kSettleBeforeLoginMs = 500;

std::string CodeText(std::int32_t code) {
  const char* text = ResultCodeText(code);
  return std::to_string(code) + (text != nullptr ? std::string(" (") + text + ")" : "");
}

std::string NameText(const char* name) { return name != nullptr ? name : "{none}"; }

// A TCP socket ready for non-blocking connection polls; an invalid one, with *why, when
// it cannot be had.
platform::Socket OpenPollingSocket(std::string* why) {
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenTcp(&status);
  if (!socket.valid()) {
    *why = "cannot open a TCP socket: " + status.message;
    return socket;
  }
  status = socket.SetNonBlocking(true);
  if (!status.ok()) {
    *why = "cannot prepare the TCP socket: " + status.message;
    return platform::Socket();
  }
  return socket;
}

// What one poll saw, for the trace.
std::string PollResultText(const platform::SocketStatus& status) {
  switch (status.error) {
    case platform::SocketError::kNone:
    case platform::SocketError::kAlreadyConnected:
      return "connected";
    case platform::SocketError::kInProgress:
      return "in progress";
    case platform::SocketError::kRefused:
      return "refused";
    default:
      return status.message;
  }
}

// One round of connection polls: kConnectPolls attempts with a pause after each but the
// last. True once the connection is up. Towards an address that no instrument can have
// (refused) nothing is sent: each poll simply fails.
bool PollRound(platform::Socket& socket, std::uint32_t address, const char* refused, platform::Clock& clock) {
  const std::uint32_t start = clock.Now();
  for (int poll = 1;; ++poll) {
    bool up = false;
    std::string result;
    if (refused == nullptr) {
      const platform::SocketStatus status = socket.Connect(address, ii::kPort);
      // A report of success leads to "already connected" on the next call; take it now.
      up = status.ok() || status.error == platform::SocketError::kAlreadyConnected;
      if (TraceOn()) result = PollResultText(status);
    } else if (TraceOn()) {
      result = std::string("not tried, ") + refused;
    }
    TraceWith([&] {
      return "connect: poll " + std::to_string(poll) + " of " + std::to_string(kConnectPolls) + " to " +
             DottedText(address) + ": " + result + ", " +
             std::to_string(platform::ElapsedMs(start, clock.Now())) + " ms";
    });
    if (up) return true;
    if (poll == kConnectPolls) return false;
    clock.Sleep(kConnectPollPauseMs);
  }
}

// Why an exchange could not run at all: another program holds the discovery port.
std::string PortInUseText(const std::string& exchange) {
  return exchange + " could not run: UDP port " + std::to_string(zu::kPort) + " is in use by another program";
}

// On a direct cable: the identity of the instrument that answers the discovery, copied
// into the link. False, with *why, when none answered.
bool TakeDiscoveredIdentity(CInstrumentInterface& link, platform::Clock& clock, std::string* why) {
  std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink(clock);
  if (!udp) {
    *why = "cannot open the discovery link";
    return false;
  }
  if (!udp->Discover()) {
    *why = udp->portInUse() ? PortInUseText("the discovery")
                            : "no instrument answered the discovery on the direct cable";
    return false;
  }
  link.SetInstrumentName(udp->instrumentName());
  link.SetInstrumentHostName(udp->instrumentHostName());
  link.SetInstrumentAddress(udp->instrumentAddress());
  link.SetPairedHostName(udp->pairedHostName());
  return true;
}

// On a direct cable the settings are not used, but when they name another instrument the
// person may well have meant that one: say which one the cable holds before going on.
std::string OtherInstrumentOnTheCableText(const CInstrumentInterface& link) {
  const std::optional<std::string> stored = ReadStoredInstrumentName();
  const std::string found = NameText(link.instrumentName());
  if (!stored || stored->empty() || *stored == found) return "";
  return "the settings name the instrument \"" + *stored + "\", but the direct cable holds \"" + found +
         "\"; going on with \"" + found + "\"";
}

// One search by name, on a UDP link of its own (which also stores a found address).
struct Search {
  bool linkMade = false;
  bool found = false;
  std::uint32_t address = 0;  // the address it found
  SearchNote note;
};

Search SearchByName(platform::Clock& clock) {
  Search search;
  std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink(clock);
  if (!udp) {
    Trace("connect: the search by name cannot open its UDP link");
    return search;  // counts as a search that did not find the instrument
  }
  search.linkMade = true;
  search.found = LocateByName(*udp, &search.note);
  search.address = udp->instrumentAddress();
  return search;
}

// Why a search found nothing, after "the search by name".
std::string NotFoundText(const Search& search, const CInstrumentInterface& link) {
  if (!search.linkMade) return " could not open its link";
  if (search.note.portInUse) {
    return " could not run: UDP port " + std::to_string(zu::kPort) + " is in use by another program";
  }
  if (search.note.refusedReason != nullptr) {
    return " answered with " + DottedText(search.note.refusedAddress) + ", " + search.note.refusedReason +
           ", so that answer was not used";
  }
  if (link.broadcastAddress() == 0) return " could not run: there is no wired adapter to search on";
  return " did not find " + NameText(link.instrumentName()) +
         WhoAnsweredText(search.note, NameText(link.instrumentName()));
}

// On an ordinary network: whether this computer has a direct cable anywhere, for the
// person wondering why the settings were used at all.
std::string DirectCableText() {
  const auto adapters = platform::ListAdapters();
  if (!adapters) return "";
  for (const platform::AdapterRecord& adapter : *adapters) {
    if ((ParseDottedAddress(adapter.address.c_str()) >> 16) == 0xA9FEu) {
      return adapter.description + " has a 169.254 address, but only the first wired adapter is used";
    }
  }
  return "no adapter has a 169.254 address, so no direct cable was seen";
}

// After a search found the instrument: the names as the settings hold them now, and the
// address as the search found it, even when it could not be stored, so that a settings
// file we cannot write does not cost the connection. Returns the warning for the person
// when the address was not stored.
std::string AdoptFoundAddress(CInstrumentInterface& link, const Search& search) {
  ReadInstrumentSettings(link);
  link.SetInstrumentAddress(search.address);
  if (search.note.storeProblem.empty()) return "";
  return "the instrument's address " + DottedText(search.address) +
         ", found by the search by name, could not be stored, so the next start searches again: " +
         search.note.storeProblem;
}

// What a Connect that found no connection tells: the address it polled last and where
// that came from, and what the searches did.
struct Polled {
  std::uint32_t address = 0;
  const char* refused = nullptr;  // why it was never tried
};

std::string NoConnectionText(const CInstrumentInterface& link, bool directCable, const Polled& polled,
                             const std::string& settingsText, int searches, const Search& last) {
  const std::string name = NameText(link.instrumentName());
  const std::string at = DottedText(polled.address);
  if (directCable) {
    if (polled.refused != nullptr) {
      return "the instrument " + name + " that answered the discovery gave its address as " + at + ", " +
             polled.refused + ", so no connection was tried";
    }
    return "the instrument " + name + " did not accept a connection at " + at;
  }
  std::string text;
  if (searches <= 1 && !settingsText.empty()) {
    // The settings gave nothing to connect to: say what was found instead.
    text = settingsText + "; " + DirectCableText();
    if (polled.refused == nullptr) text += "; the last known address " + at + " did not accept a connection";
  } else if (polled.refused != nullptr) {
    text = "the address " + at + " is " + polled.refused + ", so no connection was tried";
  } else {
    text = "the instrument " + name + " did not accept a connection at " + at;
  }
  if (searches == 0) return text;
  if (!last.found && searches == 1) return text + "; the search by name" + NotFoundText(last, link);
  if (!last.found) return text + ", also after a search by name; a second search" + NotFoundText(last, link);
  return text + ", also after a search by name";
}

Polled Poll(const CInstrumentInterface& link, std::uint32_t address) {
  return Polled{address, UnusablePeerReason(address, link.localAddress(), link.broadcastAddress())};
}

// A name the user chose must reach the wire whole: a longer one would be cut to its 64-byte
// field and name another instrument. nullptr when it can be used.
const char* UnusableNameReason(const std::string& name) {
  if (name.size() > kMaxNameLength) return "is longer than 63 characters";
  if (name.find('\0') != std::string::npos) return "holds a NUL character";
  return nullptr;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The instrument the user named: found by a search by name on a UDP link of its own, the
// settings neither read nor written. Its identity replaces whatever the link held before,
// so no name of another instrument is shown or logged in with.
bool TakeNamedInstrument(CInstrumentInterface& link, const std::string& name, platform::Clock& clock,
                         std::string* why) {
  link.SetInstrumentName(name.c_str());
  link.SetInstrumentHostName(nullptr);
  link.SetPairedHostName(nullptr);
  link.SetInstrumentAddress(0);
  if (name.empty()) {
    *why = "no instrument name was given to search for";
    return false;
  }
  if (const char* unusable = UnusableNameReason(name)) {
    *why = "the instrument name " + Quoted(name) + " " + unusable;
    return false;
  }
  std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink(clock);
  if (!udp) {
    *why = "cannot open the UDP link for the search by name";
    return false;
  }
  SearchNote note;
  if (!udp->LocateNamed(name, &note)) {
    if (udp->broadcastAddress() == 0) {
      *why = "no instrument named " + Quoted(name) +
             " can be searched for: there is no wired adapter to search on";
    } else if (note.portInUse) {
      *why = PortInUseText("the search for the instrument named " + Quoted(name));
    } else if (note.refusedReason != nullptr) {
      *why = "no instrument named " + Quoted(name) + " answered the search by name with a usable address (" +
             DottedText(note.refusedAddress) + " is " + note.refusedReason + ")";
    } else {
      *why = "no instrument named " + Quoted(name) + " answered the search by name on " +
             DottedText(udp->broadcastAddress()) + WhoAnsweredText(note, name);
    }
    return false;
  }
  link.SetInstrumentAddress(udp->instrumentAddress());
  return true;
}

// The address the user gave: no discovery and no search. The login's name is the one
// given, else the one the settings hold (read alone, nothing written), else empty.
bool TakeGivenAddress(CInstrumentInterface& link, const ConnectTarget& target, std::string* why) {
  link.SetInstrumentHostName(nullptr);
  link.SetPairedHostName(nullptr);
  link.SetInstrumentAddress(target.address);
  if (const char* unusable = UnusableNameReason(target.name)) {
    *why = "the instrument name " + Quoted(target.name) + " " + unusable;
    return false;
  }
  const char* from = "as given";
  if (!target.name.empty()) {
    link.SetInstrumentName(target.name.c_str());
  } else if (const std::optional<std::string> stored = ReadStoredInstrumentName()) {
    link.SetInstrumentName(stored->c_str());
    from = "from the settings";
  } else {
    link.SetInstrumentName("");
    from = "empty: none given and none stored";
  }
  TraceWith([&] {
    return "connect: to " + DottedText(target.address) + " as given, no discovery or search; login name \"" +
           NameText(link.instrumentName()) + "\" " + from;
  });
  if (const char* refused = UnusablePeerReason(target.address, link.localAddress(), link.broadcastAddress())) {
    *why = "the address " + DottedText(target.address) + " is " + refused + ", so no connection was tried";
    return false;
  }
  return true;
}

}  // namespace

std::int32_t CTCPInstrumentInterface::Fail(std::string reason) {
  connectError = std::move(reason);
  return kDeviceNotConnected;
}

void CTCPInstrumentInterface::Disconnect() {
  // Shut down at once, so that a send or receive blocked on it ends now; the threads let
  // go of the connection when they see disconnectEvent or the end of their call.
  const ConnectionPtr closing = TakeConnection();
  if (closing) closing->socket.Shutdown();
  disconnectEvent.Set();
}

std::int32_t CTCPInstrumentInterface::Connect(int /*flag*/) {
  connectError.clear();
  settingsWarning.clear();
  if (connected()) {
    if (!outOfStep()) return kNoError;
    // An unanswered request may still be answered on that connection: only a fresh one
    // is in step.
    Disconnect();
  }
  if (!loginTable) return Fail("cannot log in: " + loginTableError);

  std::string why;
  platform::Socket socket = OpenPollingSocket(&why);
  if (!socket.valid()) return Fail(why);
  platform::Clock& pollClock = *connectClock;
  const bool directCable = IsLinkLocal();

  if (connectTarget.kind != ConnectTarget::Kind::kSettings) {
    // An instrument the user chose: one round of polls at the address found or given,
    // and no search afterwards, since there is nothing else to look for.
    const bool byName = connectTarget.kind == ConnectTarget::Kind::kByName;
    const bool taken = byName ? TakeNamedInstrument(*this, connectTarget.name, pollClock, &why)
                              : TakeGivenAddress(*this, connectTarget, &why);
    if (!taken) return Fail(why);
    if (!PollRound(socket, peerEndpoint.address, nullptr, pollClock)) {
      const std::string name = instrumentName() != nullptr ? instrumentName() : "";
      return Fail(byName ? "the instrument " + Quoted(name) + ", found by the search by name at " +
                               DottedText(peerEndpoint.address) + ", did not accept a connection"
                         : "no instrument accepted a connection at " + DottedText(peerEndpoint.address));
    }
  } else {
    // The address: from the discovery on a direct cable, from the settings elsewhere.
    std::string settingsText;  // why the settings gave no address, for a failure's words
    if (directCable) {
      if (!TakeDiscoveredIdentity(*this, pollClock, &why)) return Fail(why);
      settingsWarning = OtherInstrumentOnTheCableText(*this);
    } else {
      settingsText = DescribeMissingAddress(ReadInstrumentSettings(*this));
      SetInstrumentAddress(instrumentAddress());
    }

    Polled polled = Poll(*this, peerEndpoint.address);
    bool up = PollRound(socket, polled.address, polled.refused, pollClock);
    int searches = 0;
    Search search;
    while (!up && !directCable && searches < kMaxSearches) {
      TraceWith([&] {
        return "connect: the polls to " + DottedText(polled.address) + " ran out; search by name " +
               std::to_string(searches + 1) + " of at most " + std::to_string(kMaxSearches);
      });
      search = SearchByName(pollClock);
      ++searches;
      if (!search.found) break;
      const std::string warning = AdoptFoundAddress(*this, search);
      if (!warning.empty()) settingsWarning = warning;
      if (searches == kMaxSearches) break;  // the second find is stored, but not tried
      socket = OpenPollingSocket(&why);
      if (!socket.valid()) return Fail(why);
      polled = Poll(*this, peerEndpoint.address);
      up = PollRound(socket, polled.address, polled.refused, pollClock);
    }
    if (!up) return Fail(NoConnectionText(*this, directCable, polled, settingsText, searches, search));
  }

  const platform::SocketStatus status = socket.SetNonBlocking(false);
  if (!status.ok()) return Fail("cannot prepare the connection: " + status.message);
  // Stop-and-wait: every acknowledgement and short request must leave at once. Without it
  // the connection still works, only slower, so a failure is not one of Connect.
  static_cast<void>(socket.SetNoDelay(true));
  Install(std::make_shared<Connection>(std::move(socket)));
  connectClock->Sleep(kSettleBeforeLoginMs);
  if (receiveStartFailed) {
    Disconnect();
    return Fail("cannot start the receive thread for the connection");
  }
  return LogIn(directCable);
}

std::int32_t CTCPInstrumentInterface::LogIn(bool directCable) {
  std::uint8_t random[login::kProofHalf];
  if (!platform::StrongRandomBytes(random, sizeof(random))) {
    Disconnect();
    return Fail("cannot log in: the system's random source failed");
  }
  const char* presented = directCable && pairedHostName() != nullptr ? pairedHostName() : localHostName();
  std::uint8_t request[login::kRequestSize];
  login::EncodeRequest(*loginTable, random, instrumentName(), presented, localAddress(), request);
  std::uint8_t reply[2] = {0, 0};
  std::uint32_t replyLength = 0;
  const std::int32_t exchange = Transact(request, sizeof(request), reply, &replyLength, sizeof(reply));
  // The reply is read from the zeroed buffer, not by its length: a lone 0xF0 passes, and
  // a reply too long to be copied fails.
  const bool accepted = exchange == kNoError && reply[0] == ii::kLoginRequest &&
                        reply[1] != login::kStatusRefused;
  TraceWith([&] {
    std::string line = "login as \"" + NameText(instrumentName()) + "\" presenting \"" + NameText(presented) +
                       "\" to " + DottedText(peerEndpoint.address) + ": ";
    if (accepted) return line + "accepted (status " + std::to_string(reply[1]) + ")";
    if (exchange != kNoError) return line + "no complete answer (" + CodeText(exchange) + ")";
    if (replyLength > sizeof(reply))
      return line + "answer too long (" + std::to_string(replyLength) + " bytes)";
    if (reply[0] != ii::kLoginRequest) return line + "answer not understood";
    return line + "refused (status " + std::to_string(reply[1]) + ")";
  });
  if (accepted) return kNoError;
  std::int32_t result = exchange == kNoError ? kDeviceNotConnected : exchange;
  std::string reason;
  if (exchange != kNoError) {
    reason = "the login exchange failed: " + CodeText(exchange);
  } else if (replyLength > sizeof(reply)) {
    reason = "the instrument's login answer is too long (" + std::to_string(replyLength) + " bytes)";
  } else if (reply[0] != ii::kLoginRequest) {
    reason = "the instrument's login answer was not understood";
  } else {
    reason = "the instrument refused the login";
  }
  if (directCable && Probe(*this)) {
    result = kLoginFailedInstrumentAnswers;
    reason += "; the instrument still answers on the direct cable";
  }
  Disconnect();
  connectError = std::move(reason);
  return result;
}

}  // namespace ilink
