#pragma once
// Every wait in a test is bounded; the bounds live here so they can be reasoned about
// together. Sanitizer builds run several times slower, hence the generous margins.
#include <chrono>

namespace testing_limits {

// The longest a single exchange may take (the link's own limits are 1000 ms).
inline constexpr std::chrono::milliseconds kExchange{5000};
// Starting or stopping a process in a namespace.
inline constexpr std::chrono::milliseconds kProcess{10000};

// How many times a promise of promptness ("ends within 2 s of the signal") is stretched in
// a sanitizer build: it runs several times slower, side by side with other such tests, and
// its leak check walks the whole heap as the program exits. The plain build holds the
// promise itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr unsigned kSlowBuild = 2;
#else
inline constexpr unsigned kSlowBuild = 1;
#endif

}  // namespace testing_limits
