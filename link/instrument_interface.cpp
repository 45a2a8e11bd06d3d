#include "link/instrument_interface.h"

#include <string>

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

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

WiredAdapterScan ScanAdapterList(const std::vector<platform::AdapterRecord>& adapters) {
  WiredAdapterScan scan;
  for (const platform::AdapterRecord& adapter : adapters) {
    const std::uint32_t address = ParseDottedAddress(adapter.address.c_str());
    const std::uint32_t mask = ParseDottedAddress(adapter.mask.c_str());
    if (adapter.type != platform::kAdapterTypeEthernet || address == 0 ||
        IsWireless(adapter.description)) {
      continue;
    }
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
  const std::int32_t sent = Send(request, length);
  if (sent != kNoError) return sent;
  return Receive(reply, replyLength, capacity);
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
void CInstrumentInterface::SetInstrumentHostName(const char* name) {
  Store(instrumentHostName_, name);
}
void CInstrumentInterface::SetInstrumentName(const char* name) { Store(instrumentName_, name); }
void CInstrumentInterface::SetPairedHostName(const char* name) { Store(pairedHostName_, name); }

bool CInstrumentInterface::IsLinkLocal() const {
  return (localAddress_ >> 16) == ((169u << 8) | 254u);
}

void CInstrumentInterface::ScanWiredAdapters() {
  localAddress_ = 0;
  wiredAdapterCount_ = 0;
  const auto adapters = platform::ListAdapters();
  if (!adapters) return;
  const WiredAdapterScan scan = ScanAdapterList(*adapters);
  localAddress_ = scan.localAddress;
  wiredAdapterCount_ = scan.wiredAdapterCount;
  // With no qualifying adapter the broadcast address keeps its value (0 from construction).
  if (scan.broadcastAssigned) broadcastAddress_ = scan.broadcastAddress;
}

}  // namespace ilink
