// The services of platform.h that the system does not have, as the
// benchmark needs them. The system's API has no transactions: each write
// replaces the file at once, and these always succeed. A benchmark runs one
// registration at a time, so nothing needs serialising either: the lock
// holds nothing. Nor has it a section's bytes, or the undo file's whole
// reads and writes: those fail, so that the undo options do too. A write
// to a closed pipe just fails on Windows. Lines go out through the C
// runtime, as the ANSI bytes they are.
#include "platform.h"

#include <cstdarg>
#include <cstdio>

void BeginProfileTransaction() {}

BOOL CommitProfileTransaction() {
  return TRUE;
}

void EndProfileTransaction() {}

BOOL AcquireRegistrationLock(LPCSTR, DWORD) {
  return TRUE;
}

void ReleaseRegistrationLock() {}

DWORD GetProfileSectionBytes(LPCSTR, BOOL, LPSTR buffer, DWORD, LPCSTR) {
  buffer[0] = '\0';
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

BOOL ReplaceProfileSectionBytes(LPCSTR, LPCSTR, DWORD, LPCSTR, DWORD, LPCSTR) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL WriteNewFile(LPCSTR, LPCSTR, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD ReadWholeFile(LPCSTR, LPSTR buffer, DWORD) {
  buffer[0] = '\0';
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

void KeepRunningOnBrokenPipe() {}

void PrintOutput(LPCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}
