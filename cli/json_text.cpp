#include "cli/json_text.h"

#include "link/trace.h"

namespace cli {

std::string JsonText(const nlohmann::json& value) {
  // The replacing handler is what keeps a name with stray bytes from throwing here.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ListedInstrumentJson(const ilink::ListedInstrument& instrument) {
  return {
      {"name", instrument.name},
      {"host_name", instrument.hostName},
      {"address", ilink::DottedText(instrument.address)},
      {"paired_host", instrument.pairedHostName},
      {"sender", ilink::DottedText(instrument.senderAddress)},
      {"adapter",
       {{"description", instrument.adapter.description},
        {"address", ilink::DottedText(instrument.adapter.address)}}},
  };
}

}  // namespace cli
