#pragma once
// Standard output as a byte stream (tressel-fetch --output -): no text-mode translation of
// line ends, and a reader that goes away (a closed pipe) shows as a failed write rather
// than a signal that ends the program before it can clean up and say so.
namespace platform {

// Once, before the first byte is written to stdout; false when it cannot be set up.
bool PrepareBinaryStandardOutput();

}  // namespace platform
