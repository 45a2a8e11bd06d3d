#include "cli/json_text.h"

#include "link/trace.h"

namespace cli {

std::string JsonText(const nlohmann::json& value) {
  // The replacing handler is what keeps a name with stray bytes from throwing here.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json HostNameJson(const std::optional<std::string>& name) {
  return name && !name->empty() ? nlohmann::json(*name) : nlohmann::json(nullptr);
}

nlohmann::json AddressJson(std::uint32_t address) {
  return address != 0 ? nlohmann::json(ilink::DottedText(address)) : nlohmann::json(nullptr);
}

// The same members, null alike, as the instrument of --info and a retrieval
// (cli/fetch_report.h), so that an instrument found by discovery looks the same as one
// found by the settings or a search.
nlohmann::json ListedInstrumentJson(const ilink::ListedInstrument& instrument) {
  return {
      {"name", instrument.name},
      {"host_name", HostNameJson(instrument.hostName)},
      {"address", AddressJson(instrument.address)},
      {"paired_host", HostNameJson(instrument.pairedHostName)},
      {"sender", ilink::DottedText(instrument.senderAddress)},
      {"adapter",
       {{"description", instrument.adapter.description}, {"address", AddressJson(instrument.adapter.address)}}},
  };
}

}  // namespace cli
