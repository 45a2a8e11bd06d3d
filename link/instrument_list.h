#pragma once
// The discovery list: a Discover broadcast on every wired adapter at once, and every
// instrument that answers within a bounded time, one entry per sender. The three
// exchanges of the UDP link (Discover, LocateByName, Probe) stay as they are; this one
// finds all instruments instead of the first, for a list a person or a script chooses
// from.
//
// It runs on the caller's thread with one UDP socket of its own, no thread: the socket is
// opened and bound to port 23125 (where instruments answer) when the exchange starts and
// closed before it returns, so the port is held only for the exchange itself.
//
// Why each limit has its value
// - 1500 ms of collection in all, counted from before the first request: instruments on
//   the local network answer within milliseconds; the margin covers a busy instrument
//   without making a listing feel slow.
// - 1024 instruments: more than a lab keeps on one network, and a bound on what a flood
//   of forged replies can make us keep. Senders past it are counted, each once (up to
//   65536 of them), not kept, and the list says it is not complete.
// - 7 bind attempts 500 ms apart, as the UDP link makes: another program of this
//   instrument may hold the port for a moment. Before them the list waits for its turn
//   at the port, as every exchange of ours does (TakeExchangeTurn).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/adapters.h"

namespace ilink {

inline constexpr std::uint32_t kListCollectMs = 1500;
inline constexpr std::size_t kMaxListedInstruments = 1024;
inline constexpr std::size_t kMaxSendersCounted = 65536;
inline constexpr int kListBindAttempts = 7;
inline constexpr std::uint32_t kListBindPauseMs = 500;

// A wired adapter the Discover goes out on (host-order addresses).
struct ListAdapter {
  std::string description;  // as the system's adapter list gives it
  std::uint32_t address = 0;
  std::uint32_t broadcastAddress = 0;  // address OR NOT mask
};

// One instrument that answered.
struct ListedInstrument {
  std::string name;                 // from the reply (offset 71)
  std::string hostName;             // offset 1
  std::uint32_t address = 0;        // the address the instrument reports (offset 65)
  std::string pairedHostName;       // offset 135; empty when none
  std::uint32_t senderAddress = 0;  // where the reply came from
  ListAdapter adapter;              // the adapter it answered on
};

enum class ListOutcome {
  kListed,           // the exchange ran; instruments holds whoever answered (maybe no one)
  kNoWiredAdapter,   // nothing to broadcast on; nothing was sent
  kNoAdapterList,    // the system's adapter list cannot be had; nothing was sent
  kPortUnavailable,  // port 23125 stayed taken through every bind attempt
  kSocketFailed,     // the socket could not be made ready, or no request went out at all
};

struct InstrumentList {
  ListOutcome outcome = ListOutcome::kListed;
  std::string error;                          // the failing call and its reason, for a failure
  std::vector<ListAdapter> adapters;          // the adapters asked, in the system's order
  std::vector<ListedInstrument> instruments;  // by adapter (in that order), then sender address
  std::size_t sendersNotKept = 0;             // further senders past kMaxListedInstruments
  bool complete = true;                       // false when any sender was not kept
};

// The replies of one collection: the first reply of each sender is kept, up to
// kMaxListedInstruments; the senders past that are counted, each once. Datagrams that are
// no Discover reply to us (ReadListReply) are ignored and counted.
class ListCollector {
 public:
  explicit ListCollector(const std::vector<ListAdapter>& adapters) : adapters_(adapters) {}

  void Take(const std::uint8_t* datagram, std::size_t length, std::uint32_t sender);
  void Ignored(const std::string& what);

  // The kept ones, by adapter (in the list's order), then sender address.
  std::vector<ListedInstrument> TakeKept();
  std::size_t keptCount() const { return kept_.size(); }
  std::size_t notKeptCount() const { return notKept_.size(); }
  std::size_t ignored() const { return ignored_; }

 private:
  const std::vector<ListAdapter>& adapters_;
  std::vector<ListedInstrument> kept_;
  std::unordered_set<std::uint32_t> keptSenders_;
  std::unordered_set<std::uint32_t> notKept_;
  std::size_t ignored_ = 0;
};

// The wired adapters of a list, by the rule of the adapter scan (WiredAdapterRejection),
// in list order.
std::vector<ListAdapter> WiredListAdapters(const std::vector<platform::AdapterRecord>& adapters);

// Reads one received datagram as a Discover reply to us: a whole ZU datagram (bytes after
// it are ignored) whose payload is exactly 203 bytes starting 0x02, addressed to one of
// the adapters asked, from an IPv4 sender (non-zero) that is not one of those adapters
// (our own broadcast comes back to us). Nothing for anything else; *why (when given)
// then says what was wrong.
std::optional<ListedInstrument> ReadListReply(const std::uint8_t* datagram, std::size_t length,
                                              std::uint32_t sender, const std::vector<ListAdapter>& adapters,
                                              std::string* why = nullptr);

// The whole exchange over the system's adapters: broadcasts the 1-byte Discover request
// (0x01) to each wired adapter's broadcast address, port 23125, with that adapter's
// address as the datagram's source and the broadcast address as its destination; then
// collects replies until collectMs have passed since the start, the first reply of each
// sender kept. Returns after about collectMs (plus the bind attempts when the port is
// taken), never later than collectMs + 3.5 s once it has its turn at the port (which it may
// wait for, TakeExchangeTurn). Traces each step when a trace is set.
InstrumentList ListInstruments(std::uint32_t collectMs = kListCollectMs);
// The same over a given adapter list (tests).
InstrumentList ListInstrumentsOn(const std::vector<platform::AdapterRecord>& records,
                                 std::uint32_t collectMs = kListCollectMs);

}  // namespace ilink
