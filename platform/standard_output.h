#pragma once
// Standard output as a byte stream (tressel-fetch --output -): no text-mode translation of
// line ends, and a reader that goes away (a closed pipe) shows as a failed write rather
// than a signal that ends the program before it can clean up and say so.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Once, before the first byte is written to stdout; false when it cannot be set up.
bool PrepareBinaryStandardOutput();

// Writes every byte to stdout, unbuffered, or says why not ("write: Broken pipe"). Once
// `cancel` (when given) is set it stops, false with "interrupted", also while a reader is
// not reading: on POSIX it waits for room in the pipe with the cancel in view (looking at
// it every 100 ms) and writes no more than the room it waited for, so a write never blocks
// past a cancel. On Windows the cancel is looked at between blocks.
bool WriteStandardOutput(const std::uint8_t* data, std::size_t length, const std::atomic<bool>* cancel,
                         std::string* error);

}  // namespace platform
