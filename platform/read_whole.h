// The whole content of an open file, for both backends: read in place into
// the string, with room for a few edits, so that they need not move the
// whole file.
#ifndef INSTREG_READ_WHOLE_H
#define INSTREG_READ_WHOLE_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "file_system.h"

namespace os {

// Reads until read says the end (a count of 0) into *bytes: read(buffer,
// size, &count) returns 0 or the failure's error. The file was expected
// to hold `expected` bytes, and one more is asked for, for the read that
// finds the end. More than limit bytes, also where the file grew while it
// was read, give tooLarge.
template <typename Read>
Error ReadWhole(std::uint64_t expected, std::uint64_t limit, Error tooLarge,
                std::string *bytes, Read read) {
  if (expected > limit)
    return tooLarge;
  bytes->clear();
  bytes->reserve(std::size_t(expected) + 4096);
  bytes->resize(std::size_t(expected) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes->size()) // it grew while being read
      bytes->resize(std::size_t(
          std::min<std::uint64_t>(limit + 1, std::uint64_t(used) * 2)));
    std::size_t count = 0;
    if (Error error = read(bytes->data() + used, bytes->size() - used, &count))
      return error;
    if (count == 0)
      break;
    used += count;
    if (used > limit)
      return tooLarge;
  }
  bytes->resize(used);
  return 0;
}

} // namespace os

#endif
