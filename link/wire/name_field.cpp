/*
 * Writing clears the whole 64-byte field first, so byte 63 and every byte after the name stay
 * zero; reading stops after 63 characters even without a NUL.
 */
#include "link/wire/name_field.h"

#include <cstring>

namespace ilink {

std::string NameFromField(const std::uint8_t* field) {
  std::size_t length = 0;
  while (length < kNameFieldSize - 1 && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

void NameToField(const char* name, std::uint8_t* field) {
  std::memset(field, 0, kNameFieldSize);
  if (name == nullptr) return;
  for (std::size_t i = 0; i < kNameFieldSize - 1 && name[i] != '\0'; ++i) {
    field[i] = static_cast<std::uint8_t>(name[i]);
  }
}

}  // namespace ilink
