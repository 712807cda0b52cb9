// The 16 hex digits that end the name of every temporary file a write
// makes beside its file, for both backends. random holds the system's
// random bits where it gave them, so that no other user can foretell the
// name; where it gave none, the digits come from what differs on every
// try (a clock, the process and a counter) spread over all 64 bits by
// splitmix64, and creating the file still refuses a name in use.
#ifndef INSTREG_TEMP_NAME_H
#define INSTREG_TEMP_NAME_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace os {

inline std::string TempNameDigits(const std::optional<std::uint64_t> &random,
                                  std::uint64_t clock, std::uint64_t process) {
  static std::uint64_t counter = 0;
  std::uint64_t value = 0;
  if (random) {
    value = *random;
  } else {
    value = (clock ^ process << 40 ^ ++counter) + 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    value ^= value >> 31;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(value));
  return text;
}

} // namespace os

#endif
