// The TCP link's connection and login: finding the instrument (discovery on a direct
// cable, the settings store and a search by name elsewhere), the connection polls, and
// the 197-byte login.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "link/dotted_address.h"
#include "link/login_codec.h"
#include "link/peer_address.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "link/trace.h"  // DottedText
#include "link/udp_instrument_interface.h"
#include "platform/adapters.h"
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

// One round of connection polls: kConnectPolls attempts with a pause after each but the
// last. True once the connection is up. Towards an address that no instrument can have
// (refused) nothing is sent: each poll simply fails.
bool PollRound(platform::Clock& clock, platform::Socket& socket, std::uint32_t address,
               const char* refused) {
  for (int poll = 1;; ++poll) {
    if (refused == nullptr) {
      const platform::SocketStatus status = socket.Connect(address, ii::kPort);
      // A report of success leads to "already connected" on the next call; take it now.
      if (status.ok() || status.error == platform::SocketError::kAlreadyConnected) return true;
    }
    if (poll == kConnectPolls) return false;
    clock.Sleep(kConnectPollPauseMs);
  }
}

// On a direct cable: the identity of the instrument that answers the discovery, copied
// into the link. False, with *why, when none answered.
bool TakeDiscoveredIdentity(CInstrumentInterface& link, std::string* why) {
  std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink();
  if (!udp) {
    *why = "cannot open the discovery link";
    return false;
  }
  if (!udp->Discover()) {
    *why = "no instrument answered the discovery on the direct cable";
    return false;
  }
  link.SetInstrumentName(udp->instrumentName());
  link.SetInstrumentHostName(udp->instrumentHostName());
  link.SetInstrumentAddress(udp->instrumentAddress());
  link.SetPairedHostName(udp->pairedHostName());
  return true;
}

// One search by name, on a UDP link of its own (which also stores a found address).
struct Search {
  bool linkMade = false;
  bool found = false;
  std::uint32_t address = 0;  // the address it found
  SearchNote note;
};

Search SearchByName() {
  Search search;
  std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink();
  if (!udp) return search;  // counts as a search that did not find the instrument
  search.linkMade = true;
  search.found = LocateByName(*udp, &search.note);
  search.address = udp->instrumentAddress();
  return search;
}

// Why a search found nothing, after "the search by name".
std::string NotFoundText(const Search& search, const CInstrumentInterface& link) {
  if (!search.linkMade) return " could not open its link";
  if (search.note.refusedReason != nullptr) {
    return " answered with " + DottedText(search.note.refusedAddress) + ", " + search.note.refusedReason +
           ", so that answer was not used";
  }
  if (link.broadcastAddress() == 0) return " could not run: there is no wired adapter to search on";
  return " did not find " + NameText(link.instrumentName());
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
  if (connected()) return kNoError;
  if (!loginTable) return Fail("cannot log in: " + loginTableError);

  std::string why;
  platform::Socket socket = OpenPollingSocket(&why);
  if (!socket.valid()) return Fail(why);

  // The address: from the discovery on a direct cable, from the settings elsewhere.
  const bool directCable = IsLinkLocal();
  std::string settingsText;  // why the settings gave no address, for a failure's words
  if (directCable) {
    if (!TakeDiscoveredIdentity(*this, &why)) return Fail(why);
  } else {
    settingsText = DescribeMissingAddress(ReadInstrumentSettings(*this));
    SetInstrumentAddress(instrumentAddress());
  }

  Polled polled = Poll(*this, peerEndpoint.address);
  bool up = PollRound(clock, socket, polled.address, polled.refused);
  int searches = 0;
  Search search;
  while (!up && !directCable && searches < kMaxSearches) {
    search = SearchByName();
    ++searches;
    if (!search.found) break;
    const std::string warning = AdoptFoundAddress(*this, search);
    if (!warning.empty()) settingsWarning = warning;
    if (searches == kMaxSearches) break;  // the second find is stored, but not tried
    socket = OpenPollingSocket(&why);
    if (!socket.valid()) return Fail(why);
    polled = Poll(*this, peerEndpoint.address);
    up = PollRound(clock, socket, polled.address, polled.refused);
  }
  if (!up) return Fail(NoConnectionText(*this, directCable, polled, settingsText, searches, search));

  const platform::SocketStatus status = socket.SetNonBlocking(false);
  if (!status.ok()) return Fail("cannot prepare the connection: " + status.message);
  // Stop-and-wait: every acknowledgement and short request must leave at once. Without it
  // the connection still works, only slower, so a failure is not one of Connect.
  static_cast<void>(socket.SetNoDelay(true));
  Install(std::make_shared<Connection>(std::move(socket)));
  clock.Sleep(kSettleBeforeLoginMs);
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
  const char* presented =
      directCable && pairedHostName() != nullptr ? pairedHostName() : localHostName();
  std::uint8_t request[login::kRequestSize];
  login::EncodeRequest(*loginTable, random, instrumentName(), presented, localAddress(), request);
  std::uint8_t reply[2] = {0, 0};
  std::uint32_t replyLength = 0;
  const std::int32_t exchange =
      Transact(request, sizeof(request), reply, &replyLength, sizeof(reply));
  // The reply is read from the zeroed buffer, not by its length: a lone 0xF0 passes, and
  // a reply too long to be copied fails.
  if (exchange == kNoError && reply[0] == ii::kLoginRequest && reply[1] != login::kStatusRefused) {
    return kNoError;
  }
  std::int32_t result = exchange == kNoError ? kDeviceNotConnected : exchange;
  std::string reason;
  if (exchange != kNoError) {
    reason = "the login exchange failed: " + CodeText(exchange);
  } else if (replyLength > sizeof(reply)) {
    reason =
        "the instrument's login answer is too long (" + std::to_string(replyLength) + " bytes)";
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
