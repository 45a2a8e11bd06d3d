#include "platform/adapters.h"

// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>

namespace platform {
namespace {

// The fixed-size text fields of the enumeration end at their first NUL, or at their end.
std::string FieldText(const char* field, std::size_t capacity) {
  const void* end = std::memchr(field, '\0', capacity);
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field)
                                            : capacity;
  return std::string(field, length);
}

// Room for `bytes` bytes, aligned for the records the enumeration writes into it.
std::vector<IP_ADAPTER_INFO> BufferFor(ULONG bytes) {
  const std::size_t records = (static_cast<std::size_t>(bytes) + sizeof(IP_ADAPTER_INFO) - 1) /
                              sizeof(IP_ADAPTER_INFO);
  return std::vector<IP_ADAPTER_INFO>(records > 0 ? records : 1);
}

}  // namespace

std::optional<std::vector<AdapterRecord>> ListAdapters() {
  // First a buffer with room for one record; when the system answers that it needs more,
  // a buffer of the size it reports. The second request's answer is the one used, so
  // that an adapter appearing between the two calls makes the scan fail rather than read
  // a list cut short.
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<IP_ADAPTER_INFO> buffer = BufferFor(size);
  ULONG result = GetAdaptersInfo(buffer.data(), &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    try {
      buffer = BufferFor(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  } else if (result == ERROR_NO_DATA) {
    return std::vector<AdapterRecord>{};  // no adapter at all
  } else if (result != ERROR_SUCCESS) {
    return std::nullopt;
  }
  size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_INFO));
  result = GetAdaptersInfo(buffer.data(), &size);
  if (result == ERROR_NO_DATA) return std::vector<AdapterRecord>{};
  if (result != ERROR_SUCCESS) return std::nullopt;

  std::vector<AdapterRecord> records;
  // The list is linked through the buffer; the bound only stops a list that loops.
  constexpr int kMaxAdapters = 4096;
  int count = 0;
  for (const IP_ADAPTER_INFO* adapter = buffer.data(); adapter != nullptr && count < kMaxAdapters;
       adapter = adapter->Next, ++count) {
    AdapterRecord record;
    record.type = static_cast<std::uint32_t>(adapter->Type);
    record.description = FieldText(adapter->Description, sizeof adapter->Description);
    // The first entry of the address list; "0.0.0.0" there when the adapter has none.
    record.address = FieldText(adapter->IpAddressList.IpAddress.String,
                               sizeof adapter->IpAddressList.IpAddress.String);
    record.mask = FieldText(adapter->IpAddressList.IpMask.String, sizeof adapter->IpAddressList.IpMask.String);
    if (record.address.empty()) record.address = "0.0.0.0";
    if (record.mask.empty()) record.mask = "0.0.0.0";
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace platform
