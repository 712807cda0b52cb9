#include "retries.h"

#include <algorithm>

#include "errors.h"
#include "wide_paths.h"

namespace win {
namespace {

using os::Error;

constexpr DWORD kFirstPause = 10;
constexpr DWORD kLongestPause = 250;

} // namespace

bool RetryPause(Error error, bool deniedForSure, DWORD budget, DWORD *waited,
                DWORD *pause) {
  bool passing = error == ERROR_SHARING_VIOLATION ||
                 error == ERROR_LOCK_VIOLATION ||
                 (error == ERROR_ACCESS_DENIED && !deniedForSure);
  // The budget counts time slept, not time spent in the attempts. With 2000, the pauses are 10,
  // 20, 40, 80, 160, six of 250 and a last one cut to 190.
  if (!passing || *waited >= budget)
    return false;
  *pause = *pause == 0 ? kFirstPause : std::min(*pause * 2, kLongestPause);
  // Never past the end of the budget: a wait's deadline is kept to.
  *pause = std::min(*pause, budget - *waited);
  sys.Sleep(*pause);
  *waited += *pause;
  return true;
}

Error WaitForRangeLock(HANDLE file, ULONGLONG start,
                       DWORD timeoutMilliseconds) {
  for (;;) {
    // From offset 0, which is all an OVERLAPPED says for a handle opened
    // without FILE_FLAG_OVERLAPPED; MAXDWORD twice takes the range beyond
    // the end of the file.
    OVERLAPPED range{};
    if (sys.LockFileEx(file,
                       LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       MAXDWORD, MAXDWORD, &range))
      return ERROR_SUCCESS;
    Error error = LastError();
    if (error != ERROR_LOCK_VIOLATION) // another holds it
      return error;
    if (sys.GetTickCount64() - start >= timeoutMilliseconds)
      return ERROR_TIMEOUT;
    sys.Sleep(10);
  }
}

Error OpenRetrying(const std::string &name, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags, bool deniedForSure,
                   Handle *handle, DWORD budget, Patience *patience) {
  Patience own;
  return Retrying(
      deniedForSure, patience ? patience : &own,
      [&] {
        *handle =
            Handle(CreateFileNamed(name, access, share, disposition, flags));
        return *handle ? ERROR_SUCCESS : LastError();
      },
      budget);
}

} // namespace win
