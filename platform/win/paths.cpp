/*
 * Builds sibling names from a file's name, and recognizes temporary ones by rebuilding their
 * prefix.
 */
#include "paths.h"

#include <cstddef>

namespace win {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

char Folded(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

std::string TempPrefixFor(const std::string &name) {
  return "." + name + ".tmp";
}

bool IsTempNameFor(const std::string &name, const std::string &entry) {
  std::string prefix = TempPrefixFor(name);
  // The exact length, 26 for "a.ini" (its prefix takes 10), also keeps entry[i] in range below.
  if (entry.size() != prefix.size() + 16)
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Folded(entry[i]) != Folded(prefix[i]))
      return false;
  // Upper-case hex digits fail here: unlike the prefix, the suffix is not folded.
  for (std::size_t i = prefix.size(); i < entry.size(); ++i)
    if (!IsHexDigit(entry[i]))
      return false;
  return true;
}

std::string LockNameFor(const std::string &name) {
  return "." + name + ".lock";
}

} // namespace win
