#pragma once
// The one live line tressel-fetch keeps on a terminal's stderr: the preparation time,
// then the bytes received and the rate (the protocol tells no total), sizes as
// tool::HumanBytes gives them.
#include <cstdint>
#include <string>

#include "tool/log_retrieval.h"

namespace cli {

// "Preparing the archive... 3 s" or "Received 12.3 MB (45.6 MB/s)".
std::string ProgressText(const tool::RetrievalProgress& progress, std::uint32_t downloadMs);

}  // namespace cli
