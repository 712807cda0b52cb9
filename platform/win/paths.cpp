/*
 * Builds and recognises the names of companion files by plain string work, without touching the
 * disk.
 */
#include "paths.h"

#include <cstddef>
#include <string_view>

#include "wide_paths.h"

namespace win {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string TempPrefixFor(const std::string &name) {
  return "." + name + ".tmp";
}

bool IsTempNameFor(const std::string &name, const std::string &entry) {
  std::string prefix = TempPrefixFor(name);
  // For "a.ini" the prefix ".a.ini.tmp" has 10 characters, so entry needs 26. Checking this first
  // keeps the prefix cut within entry.
  if (entry.size() != prefix.size() + 16)
    return false;
  if (!SameName(std::string_view(entry).substr(0, prefix.size()), prefix))
    return false;
  for (std::size_t i = prefix.size(); i < entry.size(); ++i)
    if (!IsHexDigit(entry[i]))
      return false;
  return true;
}

std::string LockNameFor(const std::string &name) {
  return "." + name + ".lck";
}

} // namespace win
