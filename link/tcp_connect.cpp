// The TCP link's connection and login: finding the instrument (discovery on a direct
// cable, the settings store and a search by name elsewhere), the connection polls, and
// the 197-byte login.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "link/login_codec.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "link/udp_instrument_interface.h"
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

std::string DottedText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) + "." +
         std::to_string((address >> 8) & 0xFFu) + "." + std::to_string(address & 0xFFu);
}

std::string CodeText(std::int32_t code) {
  const char* text = ResultCodeText(code);
  return std::to_string(code) + (text != nullptr ? std::string(" (") + text + ")" : "");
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
  if (connected()) {
    connectError.clear();
    return kNoError;
  }
  connectError.clear();
  if (!loginTable) return Fail("cannot log in: " + loginTableError);

  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenTcp(&status);
  if (!socket.valid()) return Fail("cannot open a TCP socket: " + status.message);
  status = socket.SetNonBlocking(true);
  if (!status.ok()) return Fail("cannot prepare the TCP socket: " + status.message);

  const bool directCable = IsLinkLocal();
  if (directCable) {
    std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink();
    if (!udp) return Fail("cannot open the discovery link");
    if (!udp->Discover()) {
      return Fail("no instrument answered the discovery on the direct cable");
    }
    SetInstrumentName(udp->instrumentName());
    SetInstrumentHostName(udp->instrumentHostName());
    SetInstrumentAddress(udp->instrumentAddress());
    SetPairedHostName(udp->pairedHostName());
  } else {
    ReadInstrumentSettings(*this);
    SetInstrumentAddress(instrumentAddress());
  }

  int polls = 0;
  int searches = 0;
  bool up = false;
  bool found = false;  // the outcome of the last search by name
  while (searches < kMaxSearches) {
    status = socket.Connect(peerEndpoint.address, peerEndpoint.port);
    // A report of success leads to "already connected" on the next call; take it now.
    if (status.ok() || status.error == platform::SocketError::kAlreadyConnected) {
      up = true;
      break;
    }
    ++polls;
    if (polls < kConnectPolls) {
      clock.Sleep(kConnectPollPauseMs);
      continue;
    }
    if (directCable) break;
    found = false;
    {
      std::unique_ptr<CUDPInstrumentInterface> udp = CreateUdpLink();
      if (udp) found = LocateByName(*udp);  // also stores the address it found
    }
    ++searches;
    if (!found) break;
    ReadInstrumentSettings(*this);
    SetInstrumentAddress(instrumentAddress());
    polls = 0;
    socket = platform::Socket::OpenTcp(&status);
    if (!socket.valid()) return Fail("cannot open a TCP socket: " + status.message);
    status = socket.SetNonBlocking(true);
    if (!status.ok()) return Fail("cannot prepare the TCP socket: " + status.message);
  }
  if (!up) {
    const std::string where =
        "the instrument " + std::string(instrumentName() != nullptr ? instrumentName() : "{none}") +
        " did not accept a connection at " + DottedText(peerEndpoint.address);
    if (directCable) return Fail(where);
    if (!found) return Fail(where + ", and the search by name did not find it");
    return Fail(where + ", also after a search by name");
  }

  status = socket.SetNonBlocking(false);
  if (!status.ok()) return Fail("cannot prepare the connection: " + status.message);
  Install(std::move(socket));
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
