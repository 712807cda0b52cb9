// The tool built on the system's own profile API, for the benchmark: this
// header stands in for platform/platform.h (its directory is searched
// first), so src/ calls kernel32's GetPrivateProfileStringA and
// WritePrivateProfileStringA, which rewrite the file in place, instead of
// the project's layer. It gives src/ what it needs beyond <windows.h>.
#ifndef INSTREG_BENCH_SYSTEM_API_PLATFORM_H
#define INSTREG_BENCH_SYSTEM_API_PLATFORM_H

#include <windows.h>

inline constexpr char kDirSeparator = '\\';
inline constexpr char kDirSeparatorText[] = "\\";
inline constexpr bool kSlashQuestionAsksForHelp = true;

// The system's API has no transactions: each write replaces the file at
// once, and these always succeed. A benchmark runs one registration at a
// time, so nothing needs serialising either: the lock holds nothing.
void BeginProfileTransaction();
BOOL CommitProfileTransaction();
void EndProfileTransaction();
BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds);
void ReleaseRegistrationLock();

// A write to a closed pipe just fails on Windows: nothing to do.
void KeepRunningOnBrokenPipe();

#endif
