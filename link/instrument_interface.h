#pragma once
// The abstract link between this computer and one instrument: five operations, the
// identity of host and instrument that every link carries, and the construction steps
// that the concrete links share (socket library, host name, wired-adapter scan).
//
// Threads: the identity fields are written during construction and Connect on the
// caller's thread and read on that thread only; the links' own threads never touch them.
// Operations never throw; only constructors do, with an InterfaceException value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/result_codes.h"
#include "platform/adapters.h"

namespace ilink {

enum InterfaceException : std::int32_t {
  kSocketLibraryFailed = -1,   // starting the socket library failed
  kSocketLibraryVersion = -2,  // the library does not offer version 2.2
  kHostNameFailed = -4,        // reading the host name failed
  kThreadStartFailed = -5,     // a link thread could not be started
  kSyncObjectFailed = -6,      // a mutex or event could not be created
};

// Names are at most 63 characters, so they fit a 64-byte NUL-terminated wire field.
inline constexpr std::size_t kMaxNameLength = 63;

// What a scan of the adapter list found.
struct WiredAdapterScan {
  std::uint32_t localAddress = 0;
  std::uint32_t broadcastAddress = 0;
  std::int32_t wiredAdapterCount = 0;
  bool broadcastAssigned = false;  // the scan only assigns broadcastAddress on a match
};

// The scan rule over a given list (pure, so that it can be tested with tables).
WiredAdapterScan ScanAdapterList(const std::vector<platform::AdapterRecord>& adapters);

// Why an adapter does not count as wired ("not Ethernet", "no address", "wireless"), or
// nullptr when it does: Ethernet type, a non-zero address, no wireless marker ("wireless",
// "wifi", "802.11" in any case) in its description. The one rule for the scan and the
// discovery list.
const char* WiredAdapterRejection(const platform::AdapterRecord& adapter);

// Dotted-decimal text to a host-order address: empty parts skipped, at most four parts,
// each converted as the C library's atoi does, combined modulo 2^32.
std::uint32_t ParseDottedAddress(const char* text);

class CInstrumentInterface {
 public:
  virtual ~CInstrumentInterface();
  CInstrumentInterface(const CInstrumentInterface&) = delete;
  CInstrumentInterface& operator=(const CInstrumentInterface&) = delete;

  // The five operations, in slot order.
  virtual std::int32_t Connect(int flag) = 0;
  virtual void Disconnect() = 0;
  // Shared by both links: -2 for a null request or reply-length pointer; otherwise the
  // reply length is set to 0, Send runs, and on success Receive collects the reply.
  virtual std::int32_t Transact(const std::uint8_t* request, std::uint32_t length, std::uint8_t* reply,
                                std::uint32_t* replyLength, std::uint32_t capacity);
  virtual std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity) = 0;
  virtual std::int32_t Send(const std::uint8_t* data, std::uint32_t length) = 0;

  // Identity setters: each replaces the stored copy; null leaves the field empty (none).
  // Text past kMaxNameLength characters is not kept.
  void SetLocalHostName(const char* name);
  void SetInstrumentHostName(const char* name);
  void SetInstrumentName(const char* name);
  void SetPairedHostName(const char* name);

  // nullptr when the field holds none.
  const char* localHostName() const { return Get(localHostName_); }
  const char* instrumentHostName() const { return Get(instrumentHostName_); }
  const char* instrumentName() const { return Get(instrumentName_); }
  const char* pairedHostName() const { return Get(pairedHostName_); }

  std::uint32_t broadcastAddress() const { return broadcastAddress_; }
  std::uint32_t localAddress() const { return localAddress_; }
  std::uint32_t instrumentAddress() const { return instrumentAddress_; }
  std::int32_t wiredAdapterCount() const { return wiredAdapterCount_; }
  virtual void SetInstrumentAddress(std::uint32_t address) { instrumentAddress_ = address; }

  // True when the chosen wired adapter has a self-assigned 169.254.x.x address, that is
  // when the instrument is cabled directly to this computer.
  bool IsLinkLocal() const;

  // Fills localAddress, broadcastAddress and wiredAdapterCount from the system's list.
  void ScanWiredAdapters();

 protected:
  // Runs the shared construction steps: socket library (version 2.2), host name,
  // adapter scan. Throws InterfaceException. The concrete link then creates its sync
  // objects and starts its thread.
  CInstrumentInterface();

 private:
  static const char* Get(const std::optional<std::string>& field) { return field ? field->c_str() : nullptr; }
  static void Store(std::optional<std::string>& field, const char* name);
  // Trace lines, written only while a trace sink is set (link/trace.h).
  void TraceTransact(const std::uint8_t* request, std::uint32_t length, std::uint32_t replyLength,
                     std::int32_t result, std::uint32_t start) const;
  void TraceScan(const std::vector<platform::AdapterRecord>& adapters) const;

  std::optional<std::string> localHostName_;
  std::optional<std::string> instrumentHostName_;
  std::optional<std::string> instrumentName_;
  std::optional<std::string> pairedHostName_;
  std::uint32_t broadcastAddress_ = 0;
  std::uint32_t localAddress_ = 0;
  std::uint32_t instrumentAddress_ = 0;
  std::int32_t wiredAdapterCount_ = 0;
  bool socketLibraryStarted_ = false;
};

}  // namespace ilink
