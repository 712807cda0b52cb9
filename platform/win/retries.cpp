#include "retries.h"

#include <algorithm>

#include "errors.h"
#include "wide_paths.h"

namespace win {
namespace {

using os::Error;

// About 2 s of pauses in all, starting short: a scanner's hold on a fresh
// file is usually over within a few tens of milliseconds.
constexpr DWORD kRetryBudget = 2000;
constexpr DWORD kFirstPause = 10;
constexpr DWORD kLongestPause = 250;

} // namespace

bool RetryPause(Error error, bool deniedForSure, DWORD *waited, DWORD *pause) {
  bool passing = error == ERROR_SHARING_VIOLATION ||
                 error == ERROR_LOCK_VIOLATION ||
                 (error == ERROR_ACCESS_DENIED && !deniedForSure);
  if (!passing || *waited >= kRetryBudget)
    return false;
  *pause = *pause == 0 ? kFirstPause : std::min(*pause * 2, kLongestPause);
  sys.Sleep(*pause);
  *waited += *pause;
  return true;
}

Error OpenRetrying(const std::string &name, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags, bool deniedForSure,
                   Handle *handle) {
  return Retrying(deniedForSure, [&] {
    *handle = Handle(CreateFileNamed(name, access, share, disposition, flags));
    return *handle ? ERROR_SUCCESS : LastError();
  });
}

} // namespace win
