#include "paths.h"

#include <cstddef>
#include <cstdint>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "system_calls.h"
#include "temp_name.h"

namespace posix {
namespace {

// Skips a run of at least one decimal digit.
bool SkipDigits(const std::string &text, std::size_t *at) {
  std::size_t start = *at;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9')
    ++*at;
  return *at > start;
}

} // namespace

// From the kernel's random bytes, where it has them to give.
std::string RandomHex() {
  std::uint64_t value = 0;
  if (sys.getrandom(&value, sizeof value, GRND_NONBLOCK) ==
      ssize_t(sizeof value))
    return os::TempNameDigits(value, 0, 0);
  struct timespec now {};
  (void)sys.clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t nanoseconds =
      std::uint64_t(now.tv_sec) * 1000000000 + std::uint64_t(now.tv_nsec);
  return os::TempNameDigits(std::nullopt, nanoseconds, std::uint64_t(getpid()));
}

std::string TempPrefixFor(const std::string &name) {
  return "." + name + ".tmp";
}

bool IsTempNameFor(const std::string &name, const std::string &entry) {
  std::string prefix = TempPrefixFor(name);
  if (entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  std::size_t at = prefix.size();
  // 16 hex digits, as runs name them now.
  if (entry.size() == at + 16 &&
      entry.find_first_not_of("0123456789abcdef", at) == std::string::npos)
    return true;
  // The process number, a dot and an attempt number, as earlier versions
  // named them: a run killed before an upgrade may have left one.
  if (!SkipDigits(entry, &at) || at == entry.size() || entry[at] != '.')
    return false;
  ++at;
  return SkipDigits(entry, &at) && at == entry.size();
}

std::string LockNameFor(const std::string &name) {
  return "." + name + ".lck";
}

} // namespace posix
