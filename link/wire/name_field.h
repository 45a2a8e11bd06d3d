#pragma once
// The name field of the wire formats (discovery requests and replies, the login request):
// 64 bytes holding a narrow name of at most 63 characters, NUL-terminated, the rest zero.
// Pure functions over bytes, shared by the host's links and the simulator.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ilink {

inline constexpr std::size_t kNameFieldSize = 64;

// The name in a field: it ends at the first NUL, after 63 characters at the latest.
std::string NameFromField(const std::uint8_t* field);
// Writes a name into a field: at most 63 characters, NUL, the rest zero. Null leaves the
// field zero.
void NameToField(const char* name, std::uint8_t* field);

}  // namespace ilink
