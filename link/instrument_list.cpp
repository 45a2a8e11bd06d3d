/*
 * Finds instruments on the local network by broadcasting one Discover request per wired adapter
 * from a single UDP socket bound to the ZU port, then reading replies until a deadline.
 * ListInstruments gets the system's adapters and hands them to ListInstrumentsOn, which keeps only
 * wired adapters, waits for its exchange turn, opens and binds the socket, sends, and then
 * collects. Each received datagram goes through ListCollector::Take, which checks it with
 * ReadListReply and keeps the first valid reply per sender up to a bound. TakeKept then sorts the
 * kept entries for the returned list. Any failure before collection returns at once through
 * Failed, with the outcome and error set.
 */
#include "link/instrument_list.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "link/instrument_interface.h"
#include "link/trace.h"
#include "link/udp_instrument_interface.h"
#include "link/wire/zu_codec.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace ilink {
namespace {

// Room for any datagram worth reading; a longer one arrives truncated and is ignored.
constexpr std::size_t kReceiveBuffer = 2048;
// Datagrams read per wake-up before the deadline is looked at again.
constexpr int kDatagramsPerWake = 64;
// After a receive error other than "nothing waiting", so that a socket that stays in
// error does not turn the collection into a spin.
constexpr std::uint32_t kErrorPauseMs = 10;
// Ignored datagrams get a trace line each up to this many, then one count at the end.
constexpr std::size_t kTracedIgnored = 16;

// Linear search by address; nullptr when no adapter has it.
const ListAdapter* AdapterAt(const std::vector<ListAdapter>& adapters, std::uint32_t address) {
  for (const ListAdapter& adapter : adapters) {
    if (adapter.address == address) return &adapter;
  }
  return nullptr;
}

// Position of the adapter with the same address, or adapters.size() when there is none, so an
// unknown adapter sorts after every known one.
std::size_t AdapterIndex(const std::vector<ListAdapter>& adapters, const ListAdapter& adapter) {
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].address == adapter.address) return i;
  }
  return adapters.size();
}

void Ignore(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
}

// The list keeps whatever was already filled in, such as the adapters asked, so a failure still
// reports them.
InstrumentList Failed(InstrumentList list, ListOutcome outcome, std::string error) {
  list.outcome = outcome;
  list.error = std::move(error);
  Trace("list: " + list.error);
  return list;
}

// Binds to port 23125 on any address, pausing between attempts (not after the last).
platform::SocketStatus BindWithRetries(platform::Socket& socket) {
  platform::SocketStatus status;
  for (int attempt = 1; attempt <= kListBindAttempts; ++attempt) {
    status = socket.Bind(0, zu::kPort);
    // Only "address in use" is retried; any other bind error ends the attempts at once. With 7
    // attempts there are 6 pauses of 500 ms, 3 s in all.
    if (status.ok() || status.error != platform::SocketError::kAddressInUse) return status;
    if (attempt < kListBindAttempts) platform::SystemClock().Sleep(kListBindPauseMs);
  }
  return status;
}

}  // namespace

void ListCollector::Take(const std::uint8_t* datagram, std::size_t length, std::uint32_t sender) {
  std::string why;
  std::optional<ListedInstrument> entry = ReadListReply(datagram, length, sender, adapters_, &why);
  if (!entry) {
    Ignored("from " + DottedText(sender) + ": " + why);
    return;
  }
  // A repeated sender is checked before the capacity bound, so its later replies are counted as
  // ignored rather than as senders not kept.
  if (keptSenders_.count(sender) > 0) {
    Ignored("from " + DottedText(sender) + ": a second reply from this sender");
    return;
  }
  if (kept_.size() >= kMaxListedInstruments) {
    // Each sender counts once, however often it answers; the senders are remembered only
    // up to a bound of their own, so that a flood of forged ones costs no more memory.
    if (notKept_.size() < kMaxSendersCounted) notKept_.insert(sender);
    return;
  }
  TraceWith([&] {
    return "list: reply from " + DottedText(sender) + " on " + entry->adapter.description + ": \"" +
           entry->name + "\" (" + entry->hostName + ") at " + DottedText(entry->address) + ", paired host \"" +
           entry->pairedHostName + "\"";
  });
  keptSenders_.insert(sender);
  kept_.push_back(std::move(*entry));
}

void ListCollector::Ignored(const std::string& what) {
  // The counter grows on every call, but only the first 16 calls are traced, because the
  // comparison uses the value before the increment.
  if (ignored_++ < kTracedIgnored) TraceWith([&] { return "list: ignored datagram " + what; });
}

std::vector<ListedInstrument> ListCollector::TakeKept() {
  std::sort(kept_.begin(), kept_.end(), [&](const ListedInstrument& a, const ListedInstrument& b) {
    const std::size_t ia = AdapterIndex(adapters_, a.adapter);
    const std::size_t ib = AdapterIndex(adapters_, b.adapter);
    // Entries are ordered by the position of their adapter in adapters_, then by ascending sender
    // address within one adapter.
    return ia != ib ? ia < ib : a.senderAddress < b.senderAddress;
  });
  // The sender set is emptied together with the kept entries, which leave by move.
  keptSenders_.clear();
  return std::move(kept_);
}

std::vector<ListAdapter> WiredListAdapters(const std::vector<platform::AdapterRecord>& adapters) {
  std::vector<ListAdapter> out;
  for (const platform::AdapterRecord& record : adapters) {
    if (WiredAdapterRejection(record) != nullptr) continue;
    ListAdapter adapter;
    adapter.description = record.description;
    adapter.address = ParseDottedAddress(record.address.c_str());
    adapter.broadcastAddress = adapter.address | ~ParseDottedAddress(record.mask.c_str());
    out.push_back(std::move(adapter));
  }
  return out;
}

std::optional<ListedInstrument> ReadListReply(const std::uint8_t* datagram, std::size_t length,
                                              std::uint32_t sender, const std::vector<ListAdapter>& adapters,
                                              std::string* why) {
  // Only the first datagram counts, and it is at most kMaxDatagram bytes long.
  std::uint8_t copy[zu::kMaxDatagram];
  // The length is clamped to kMaxDatagram, so the copy never overruns; any bytes beyond are
  // dropped.
  auto count = static_cast<std::uint32_t>(std::min(length, zu::kMaxDatagram));
  if (datagram != nullptr && count > 0) std::memcpy(copy, datagram, count);
  std::uint8_t first[zu::kMaxDatagram];
  zu::DatagramHeader header;
  // A null datagram counts as too short to hold a whole datagram.
  const zu::ExtractResult extracted = datagram == nullptr ? zu::ExtractResult::kNothing
                                                          : zu::ExtractDatagram(copy, &count, first, &header);
  if (extracted != zu::ExtractResult::kDatagram) {
    Ignore(why,
           extracted == zu::ExtractResult::kNothing ? "shorter than a whole ZU datagram" : "not a ZU datagram");
    return std::nullopt;
  }
  if (sender == 0) {
    Ignore(why, "not from an IPv4 sender");
    return std::nullopt;
  }
  // A sender equal to one of our adapters' addresses is our own broadcast coming back.
  if (AdapterAt(adapters, sender) != nullptr) {
    Ignore(why, "our own datagram");
    return std::nullopt;
  }
  if (header.length != zu::kDiscoverReplySize) {
    Ignore(why, "a payload of " + std::to_string(header.length) + " bytes, not a Discover reply");
    return std::nullopt;
  }
  // The payload begins right after the header; its first byte is the reply type.
  const std::uint8_t* reply = first + zu::kHeaderSize;
  if (reply[0] != zu::kDiscoverReply) {
    Ignore(why, "a 203-byte payload that is no Discover reply");
    return std::nullopt;
  }
  // The destination named in the header must be one of the adapters asked, so a reply meant for
  // another host on the segment is dropped.
  const ListAdapter* adapter = AdapterAt(adapters, header.destination);
  if (adapter == nullptr) {
    Ignore(why, "addressed to " + DottedText(header.destination) + ", none of ours");
    return std::nullopt;
  }
  ListedInstrument entry;
  entry.name = zu::NameFromField(reply + zu::kDiscoverNameOffset);
  entry.hostName = zu::NameFromField(reply + zu::kDiscoverHostNameOffset);
  entry.address = zu::ReadNetworkOrder(reply + zu::kDiscoverAddressOffset);
  entry.pairedHostName = zu::NameFromField(reply + zu::kDiscoverPairedHostOffset);
  entry.senderAddress = sender;
  entry.adapter = *adapter;
  return entry;
}

InstrumentList ListInstruments(std::uint32_t collectMs) {
  const auto adapters = platform::ListAdapters();
  if (!adapters) {
    return Failed(InstrumentList{}, ListOutcome::kNoAdapterList, "the system's adapter list cannot be had");
  }
  return ListInstrumentsOn(*adapters, collectMs);
}

InstrumentList ListInstrumentsOn(const std::vector<platform::AdapterRecord>& records, std::uint32_t collectMs) {
  platform::Clock& clock = platform::SystemClock();
  InstrumentList list;
  list.adapters = WiredListAdapters(records);
  // Every record is traced with its rejection or "wired, asked", but only when tracing is on, so
  // the check is not repeated otherwise.
  if (TraceOn()) {
    for (const platform::AdapterRecord& record : records) {
      const char* rejection = WiredAdapterRejection(record);
      Trace("list: adapter \"" + record.description + "\" address " + record.address + " mask " + record.mask +
            ": " + (rejection != nullptr ? rejection : "wired, asked"));
    }
  }
  // Without a wired adapter, no socket is opened and nothing is sent.
  if (list.adapters.empty()) return Failed(std::move(list), ListOutcome::kNoWiredAdapter, "no wired adapter");

  // Held until the socket is closed: declared before it, so it is released after it.
  const platform::PortTurn turn = TakeExchangeTurn(clock);
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenUdp(&status);
  if (!socket.valid()) return Failed(std::move(list), ListOutcome::kSocketFailed, status.message);
  // Non-blocking lets ReceiveFrom report "would block" once the queue is drained; the broadcast
  // option is needed to send to a broadcast address.
  status = socket.SetNonBlocking(true);
  if (status.ok()) status = socket.SetBroadcast(true);
  if (!status.ok()) return Failed(std::move(list), ListOutcome::kSocketFailed, status.message);
  status = BindWithRetries(socket);
  if (!status.ok()) {
    // A port that is still in use after every attempt is reported apart from other socket
    // failures.
    const ListOutcome outcome = status.error == platform::SocketError::kAddressInUse
                                    ? ListOutcome::kPortUnavailable
                                    : ListOutcome::kSocketFailed;
    return Failed(std::move(list), outcome, "UDP port 23125: " + status.message);
  }

  // The collection time counts from before the first request, so the whole exchange takes
  // collectMs however many adapters there are.
  const std::uint32_t start = clock.Now();
  std::size_t sentCount = 0;
  std::string sendError;
  for (const ListAdapter& adapter : list.adapters) {
    std::uint8_t datagram[zu::kHeaderSize + 1];
    const std::uint8_t request = zu::kDiscoverRequest;
    // The payload is the single request byte, so the datagram fits the header plus one byte.
    const std::size_t size = zu::EncodeDatagram(adapter.broadcastAddress, adapter.address, &request, 1,
                                                datagram);
    std::size_t sent = 0;
    status = socket.SendTo(datagram, size, adapter.broadcastAddress, zu::kPort, &sent);
    // A send counts only when the whole datagram went out.
    if (status.ok() && sent == size) {
      ++sentCount;
      TraceWith([&] {
        return "list: discover to " + DottedText(adapter.broadcastAddress) + " from " +
               DottedText(adapter.address) + " (" + adapter.description + ")";
      });
    } else {
      sendError = status.ok() ? "sendto: the datagram went out short" : status.message;
      TraceWith([&] {
        return "list: discover to " + DottedText(adapter.broadcastAddress) + " (" + adapter.description +
               ") not sent: " + sendError;
      });
    }
  }
  // When no request went out, sendError holds the failure of the last adapter tried.
  if (sentCount == 0) return Failed(std::move(list), ListOutcome::kSocketFailed, sendError);

  ListCollector collector(list.adapters);
  std::uint8_t buffer[kReceiveBuffer];
  for (;;) {
    const std::uint32_t elapsed = platform::ElapsedMs(start, clock.Now());
    if (elapsed >= collectMs) break;
    // When nothing becomes readable, the loop returns to the deadline check, which then ends it
    // once the time is used.
    if (!socket.WaitReadable(collectMs - elapsed)) continue;
    // At most 64 datagrams are read per wake, so a steady stream cannot hold the loop past the
    // deadline for long.
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      std::size_t received = 0;
      std::uint32_t sender = 0;
      status = socket.ReceiveFrom(buffer, sizeof buffer, &received, &sender);
      // A truncated datagram is counted and skipped, and reading goes on with the next one.
      if (status.error == platform::SocketError::kTruncated) {
        collector.Ignored("from " + DottedText(sender) + ": longer than any reply");
        continue;
      }
      if (!status.ok()) {
        // "Would block" means the queue is empty; any other error pauses 10 ms. In both cases
        // control goes back to the wait.
        if (status.error != platform::SocketError::kWouldBlock) clock.Sleep(kErrorPauseMs);
        break;
      }
      collector.Take(buffer, received, sender);
    }
  }
  list.instruments = collector.TakeKept();
  list.sendersNotKept = collector.notKeptCount();
  // The list is complete only when no sender was turned away at the bound.
  list.complete = list.sendersNotKept == 0;
  TraceWith([&] {
    std::string line = "list: " + std::to_string(list.instruments.size()) + " instrument(s) in " +
                       std::to_string(platform::ElapsedMs(start, clock.Now())) + " ms";
    if (collector.ignored() > 0) line += ", " + std::to_string(collector.ignored()) + " datagram(s) ignored";
    if (list.sendersNotKept > 0) {
      line += ", " + std::to_string(list.sendersNotKept) + " further sender(s) not kept";
    }
    return line;
  });
  return list;
}

}  // namespace ilink
