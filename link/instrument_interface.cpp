#include "link/instrument_interface.h"

#include <string>

#include "link/trace.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace ilink {

namespace {

bool IsWireless(const std::string& description) {
  std::string lower = description;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("wireless") != std::string::npos || lower.find("wifi") != std::string::npos ||
         lower.find("802.11") != std::string::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The C library's decimal conversion over [begin, end): leading white space, an optional
// sign, then digits up to the first non-digit. Text without digits gives 0. A value out
// of range saturates at the int32 limits, as the original platform's conversion does,
// instead of being undefined.
std::int32_t DecimalPart(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && IsSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;  // |INT32_MIN|
  while (p < end && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > kLimit) value = kLimit;  // saturate; more digits cannot bring it back
    ++p;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value >= kLimit ? INT32_MAX : static_cast<std::int32_t>(value);
}

}  // namespace

const char* WiredAdapterRejection(const platform::AdapterRecord& adapter) {
  if (adapter.type != platform::kAdapterTypeEthernet) return "not Ethernet";
  if (ParseDottedAddress(adapter.address.c_str()) == 0) return "no address";
  if (IsWireless(adapter.description)) return "wireless";
  return nullptr;
}

WiredAdapterScan ScanAdapterList(const std::vector<platform::AdapterRecord>& adapters) {
  WiredAdapterScan scan;
  for (const platform::AdapterRecord& adapter : adapters) {
    if (WiredAdapterRejection(adapter) != nullptr) continue;
    const std::uint32_t address = ParseDottedAddress(adapter.address.c_str());
    const std::uint32_t mask = ParseDottedAddress(adapter.mask.c_str());
    if (scan.wiredAdapterCount == 0) {
      scan.localAddress = address;
      scan.broadcastAddress = address | ~mask;
      scan.broadcastAssigned = true;
    }
    ++scan.wiredAdapterCount;
  }
  return scan;
}

std::uint32_t ParseDottedAddress(const char* text) {
  if (text == nullptr) return 0;
  std::uint32_t parts[4] = {0, 0, 0, 0};
  int found = 0;
  const char* p = text;
  while (*p != '\0' && found < 4) {
    while (*p == '.') ++p;  // empty parts are skipped, as a tokenizer does
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '.') ++p;
    // Conversion to uint32 is modulo 2^32, so a negative part wraps as the original does.
    parts[found++] = static_cast<std::uint32_t>(DecimalPart(start, p));
  }
  return (parts[0] << 24) + (parts[1] << 16) + (parts[2] << 8) + parts[3];
}

CInstrumentInterface::CInstrumentInterface() {
  platform::SocketLibraryVersion version;
  if (!platform::StartSocketLibrary(&version)) throw kSocketLibraryFailed;
  socketLibraryStarted_ = true;
  // The destructor does not run for a constructor that throws, so the library started
  // above is stopped here before each throw.
  if (version.major != 2 || version.minor != 2) {
    platform::StopSocketLibrary();
    socketLibraryStarted_ = false;
    throw kSocketLibraryVersion;
  }
  std::string host;
  if (!platform::HostName(&host)) {
    platform::StopSocketLibrary();
    socketLibraryStarted_ = false;
    throw kHostNameFailed;
  }
  SetLocalHostName(host.c_str());
  ScanWiredAdapters();
}

CInstrumentInterface::~CInstrumentInterface() {
  if (socketLibraryStarted_) platform::StopSocketLibrary();
}

std::int32_t CInstrumentInterface::Transact(const std::uint8_t* request, std::uint32_t length,
                                            std::uint8_t* reply, std::uint32_t* replyLength,
                                            std::uint32_t capacity) {
  if (request == nullptr || replyLength == nullptr) return kCannotSendMessage;
  *replyLength = 0;
  // The clock is read only while a trace is set; the exchange itself is the same.
  const bool tracing = TraceOn();
  const std::uint32_t start = tracing ? platform::SystemClock().Now() : 0;
  std::int32_t result = Send(request, length);
  if (result == kNoError) result = Receive(reply, replyLength, capacity);
  if (tracing) TraceTransact(request, length, *replyLength, result, start);
  return result;
}

void CInstrumentInterface::TraceTransact(const std::uint8_t* request, std::uint32_t length,
                                         std::uint32_t replyLength, std::int32_t result,
                                         std::uint32_t start) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = "transact: request ";
  if (length == 0) {
    line += "(empty)";
  } else {
    line += kHex[request[0] >> 4];
    line += kHex[request[0] & 0xF];
    line += " (" + std::to_string(length) + " bytes)";
  }
  line += ", reply " + std::to_string(replyLength) + " bytes, result " + std::to_string(result);
  if (const char* text = ResultCodeText(result)) line += std::string(" ") + text;
  line += ", " + std::to_string(platform::ElapsedMs(start, platform::SystemClock().Now())) + " ms";
  Trace(line);
}

void CInstrumentInterface::Store(std::optional<std::string>& field, const char* name) {
  if (name == nullptr) {
    field.reset();
    return;
  }
  // Reads no further than the 63 characters that are kept: the text need not be terminated
  // within a longer buffer.
  std::size_t length = 0;
  while (length < kMaxNameLength && name[length] != '\0') ++length;
  field.emplace(name, length);
}

void CInstrumentInterface::SetLocalHostName(const char* name) { Store(localHostName_, name); }
void CInstrumentInterface::SetInstrumentHostName(const char* name) { Store(instrumentHostName_, name); }
void CInstrumentInterface::SetInstrumentName(const char* name) { Store(instrumentName_, name); }
void CInstrumentInterface::SetPairedHostName(const char* name) { Store(pairedHostName_, name); }

bool CInstrumentInterface::IsLinkLocal() const { return (localAddress_ >> 16) == ((169u << 8) | 254u); }

void CInstrumentInterface::ScanWiredAdapters() {
  localAddress_ = 0;
  wiredAdapterCount_ = 0;
  const auto adapters = platform::ListAdapters();
  if (!adapters) {
    Trace("adapters: the system's adapter list cannot be had");
    return;
  }
  const WiredAdapterScan scan = ScanAdapterList(*adapters);
  localAddress_ = scan.localAddress;
  wiredAdapterCount_ = scan.wiredAdapterCount;
  // With no qualifying adapter the broadcast address keeps its value (0 from construction).
  if (scan.broadcastAssigned) broadcastAddress_ = scan.broadcastAddress;
  if (TraceOn()) TraceScan(*adapters);
}

void CInstrumentInterface::TraceScan(const std::vector<platform::AdapterRecord>& adapters) const {
  for (const platform::AdapterRecord& adapter : adapters) {
    const char* rejection = WiredAdapterRejection(adapter);
    Trace("adapters: \"" + adapter.description + "\" type " + std::to_string(adapter.type) + " address " +
          adapter.address + " mask " + adapter.mask + ": " + (rejection != nullptr ? rejection : "wired"));
  }
  if (wiredAdapterCount_ == 0) {
    Trace("adapters: no wired adapter");
  } else {
    Trace("adapters: chose " + DottedText(localAddress_) + ", broadcast " + DottedText(broadcastAddress_) +
          " (" + std::to_string(wiredAdapterCount_) + " wired)");
  }
}

}  // namespace ilink
