#pragma once
// Bytes from the operating system's strong random source.
#include <cstddef>
#include <cstdint>

namespace platform {

bool StrongRandomBytes(std::uint8_t* out, std::size_t length);

}  // namespace platform
