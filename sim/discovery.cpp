/*
 * Answers one received discovery datagram with the instrument's reply, without touching a socket.
 * AcceptedDestinations builds the destination list that a DiscoveryConfig carries. AnswerDatagram
 * then copies the bytes, extracts the first ZU datagram and drops it unless its destination is in
 * that list. It builds a discover, locate or probe reply from the payload's first byte, then
 * applies the silence and reply-size faults before encoding. An unanswered datagram comes back
 * with length 0, and an ignored one also has kind kIgnored and a reason in why.
 */
#include "sim/discovery.h"

#include <algorithm>

#include "link/wire/dotted_address.h"

namespace ardo_sim {
namespace zu = ilink::zu;
namespace {

// Upper bound on a received datagram. It sizes the stack copy in AnswerDatagram, so longer input
// is refused before anything is copied.
constexpr std::size_t kLargestAccepted = 2048;

DiscoveryKind KindOf(DiscoveryRequest request) {
  switch (request) {
    case DiscoveryRequest::kDiscover:
      return DiscoveryKind::kDiscover;
    case DiscoveryRequest::kLocate:
      return DiscoveryKind::kLocate;
    case DiscoveryRequest::kProbe:
      return DiscoveryKind::kProbe;
  }
  return DiscoveryKind::kIgnored;
}

}  // namespace

std::vector<std::uint32_t> AcceptedDestinations(std::uint32_t address,
                                                const std::vector<std::uint32_t>& adapter_addresses,
                                                const std::vector<std::uint32_t>& adapter_masks) {
  std::vector<std::uint32_t> out{0xFFFFFFFFu};
  auto add = [&out](std::uint32_t a) {
    if (a != 0 && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  add(address);
  for (std::size_t i = 0; i < adapter_addresses.size(); ++i) {
    add(adapter_addresses[i]);
    const std::uint32_t mask = i < adapter_masks.size() ? adapter_masks[i] : 0xFFFFFFFFu;
    if (adapter_addresses[i] != 0 && mask != 0xFFFFFFFFu && mask != 0) {
      add(adapter_addresses[i] | ~mask);
    }
  }
  return out;
}

DiscoveryAnswer AnswerDatagram(const DiscoveryConfig& config, const Faults& faults, const std::uint8_t* data,
                               std::size_t length) {
  DiscoveryAnswer answer;
  // This is checked before the copy below, which writes length bytes into a kLargestAccepted
  // buffer.
  if (length > kLargestAccepted) {
    answer.why = "datagram of " + std::to_string(length) + " bytes";
    return answer;
  }
  // Only the first ZU datagram of a received datagram counts; bytes after it are ignored.
  std::array<std::uint8_t, kLargestAccepted> buffer{};
  std::copy(data, data + length, buffer.begin());
  std::uint32_t count = static_cast<std::uint32_t>(length);
  std::array<std::uint8_t, zu::kMaxDatagram> request{};
  zu::DatagramHeader header;
  const zu::ExtractResult extracted = zu::ExtractDatagram(buffer.data(), &count, request.data(), &header);
  // kNothing means the bytes end before the length the header declares; any other failure is a
  // malformed datagram.
  if (extracted != zu::ExtractResult::kDatagram) {
    answer.why = extracted == zu::ExtractResult::kNothing ? "shorter than its length field"
                                                          : "not a ZU datagram";
    return answer;
  }
  const auto& accepted = config.accepted_destinations;
  if (std::find(accepted.begin(), accepted.end(), header.destination) == accepted.end()) {
    answer.why = "addressed to " + ilink::DottedText(header.destination);
    return answer;
  }
  // At least one payload byte is needed, since the request type is read from payload[0].
  if (header.length == 0) {
    answer.why = "empty payload";
    return answer;
  }
  const std::uint8_t* payload = request.data() + zu::kHeaderSize;

  std::array<std::uint8_t, zu::kMaxPayload> reply{};
  std::size_t reply_length = 0;
  DiscoveryRequest which = DiscoveryRequest::kDiscover;
  if (payload[0] == zu::kDiscoverRequest) {
    which = DiscoveryRequest::kDiscover;
    reply[0] = zu::kDiscoverReply;
    zu::NameToField(config.identity.host_name.c_str(), &reply[zu::kDiscoverHostNameOffset]);
    zu::WriteNetworkOrder(config.address, &reply[zu::kDiscoverAddressOffset]);
    zu::NameToField(config.identity.name.c_str(), &reply[zu::kDiscoverNameOffset]);
    zu::NameToField(config.identity.paired_host.c_str(), &reply[zu::kDiscoverPairedHostOffset]);
    reply_length = zu::kDiscoverReplySize;
  } else if ((payload[0] == zu::kLocateByName || payload[0] == zu::kProbe) &&
             header.length >= zu::kNameRequestSize) {
    // Replies of other instruments use the same type bytes but are shorter (6 and 2 bytes).
    answer.requested_name = zu::NameFromField(payload + zu::kNameRequestInstrumentOffset);
    answer.requested_host = zu::NameFromField(payload + zu::kNameRequestHostOffset);
    const bool name_matches = answer.requested_name == config.identity.name;
    if (payload[0] == zu::kLocateByName) {
      which = DiscoveryRequest::kLocate;
      // Status is 0 when the requested instrument name is this one's and 1 otherwise; the reply
      // goes out either way.
      answer.status = name_matches ? 0 : 1;
      reply[0] = zu::kLocateByName;
      reply[1] = answer.status;
      zu::WriteNetworkOrder(config.address, &reply[2]);
      reply_length = zu::kLocateReplySize;
    } else {
      which = DiscoveryRequest::kProbe;
      // The host check passes when probe_ignores_host is set, when no paired host is configured,
      // or when the requested host equals the paired host. For example, with paired_host empty
      // only the name decides.
      const bool host_matches = config.probe_ignores_host || config.identity.paired_host.empty() ||
                                answer.requested_host == config.identity.paired_host;
      answer.status = name_matches && host_matches ? 0 : 1;
      reply[0] = zu::kProbe;
      reply[1] = answer.status;
      reply_length = zu::kProbeReplySize;
    }
  } else {
    answer.why = "request type " + std::to_string(payload[0]) + " of " + std::to_string(header.length) +
                 " bytes";
    return answer;
  }

  answer.kind = KindOf(which);
  // Kind is already set, so a silenced request is reported as recognized but with length 0,
  // meaning nothing is sent.
  if (faults.SilentTo(which)) return answer;
  if (const auto size = faults.ReplySize(which)) {
    // Bytes beyond the built reply are zero already; a shorter size cuts it.
    reply_length = std::min<std::size_t>(*size, zu::kMaxPayload);
  }
  // The reply goes back to the request's source, with the reported address as its own source.
  answer.length = zu::EncodeDatagram(header.source, config.address, reply.data(), reply_length,
                                     answer.datagram.data());
  return answer;
}

}  // namespace ardo_sim
