#pragma once
// Every wait in a test is bounded; the bounds live here so they can be reasoned about
// together. Sanitizer builds run several times slower, hence the generous margins.
#include <chrono>

namespace testing_limits {

// The longest a single exchange may take (the link's own limits are 1000 ms).
inline constexpr std::chrono::milliseconds kExchange{5000};
// Starting or stopping a process in a namespace.
inline constexpr std::chrono::milliseconds kProcess{10000};

}  // namespace testing_limits
