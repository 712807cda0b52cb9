// The bounded retries every open and rename of the Windows backend goes
// through: another program's passing hold on a file is waited out, for a
// while.
#ifndef INSTREG_WIN_RETRIES_H
#define INSTREG_WIN_RETRIES_H

#include <string>

#include "handle.h"
#include "os.h"
#include "system_calls.h"

namespace win {

// About 2 s of pauses in all, starting short: a scanner's hold on a fresh
// file is usually over within a few tens of milliseconds.
constexpr DWORD kRetryBudget = 2000;

// Whether error is worth another attempt; if so, pauses first. A sharing
// or lock violation (another program's byte-range lock on what is read),
// and an access denial, are often another program's passing hold (a virus
// scanner, an indexer or a backup opening a fresh file for a moment): they are
// tried again, with growing pauses, for budget milliseconds in all (about 2 s,
// or less where a wait's deadline leaves less). A denial that is certain
// (deniedForSure: the file is read-only or a directory) is not waited for.
// waited and pause carry the count from one call to the next, starting at 0.
bool RetryPause(os::Error error, bool deniedForSure, DWORD budget,
                DWORD *waited, DWORD *pause);

// The count of one wait that more than one step takes part in: the open of
// a file and every read of it wait within one budget.
struct Patience {
  DWORD waited = 0;
  DWORD pause = 0;
};

// Calls attempt until it succeeds or fails for good, as RetryPause decides,
// counting in patience.
template <typename Attempt>
os::Error Retrying(bool deniedForSure, Patience *patience, Attempt attempt,
                   DWORD budget = kRetryBudget) {
  for (;;) {
    os::Error error = attempt();
    if (error == ERROR_SUCCESS ||
        !RetryPause(error, deniedForSure, budget, &patience->waited,
                    &patience->pause))
      return error;
  }
}

template <typename Attempt>
os::Error Retrying(bool deniedForSure, Attempt attempt,
                   DWORD budget = kRetryBudget) {
  Patience patience;
  return Retrying(deniedForSure, &patience, attempt, budget);
}

// Takes an exclusive byte-range lock of the whole open file (synchronous),
// waiting for another holder's until timeoutMilliseconds have passed since
// start (by GetTickCount64): ERROR_TIMEOUT then.
os::Error WaitForRangeLock(HANDLE file, ULONGLONG start,
                           DWORD timeoutMilliseconds);

// Opens name with CreateFileA, with the retries (counted in patience, when
// given); the handle or the error.
os::Error OpenRetrying(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags, bool deniedForSure,
                       Handle *handle, DWORD budget = kRetryBudget,
                       Patience *patience = nullptr);

} // namespace win

#endif
