#pragma once
// The one live line tressel-fetch keeps on a terminal's stderr: the preparation time,
// then the bytes received and the rate (the protocol tells no total).
#include <cstdint>
#include <string>

#include "tool/log_retrieval.h"

namespace cli {

// "Preparing the archive... 3 s" or "Received 12.3 MB (45.6 MB/s)".
std::string ProgressText(const tool::RetrievalProgress& progress, std::uint32_t downloadMs);

// Sizes for people: "812 bytes", "12.3 kB", "45.6 MB" (powers of 1000).
std::string HumanBytes(std::uint64_t bytes);

}  // namespace cli
