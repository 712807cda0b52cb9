// AcquireRegistrationLock and ReleaseRegistrationLock on Windows: a named
// mutex, which the system abandons (and so releases) when its owner dies.
#include "platform.h"

#include <cstdint>
#include <cstdio>

namespace {

HANDLE mutex = nullptr;

// Mutex names are limited in length and may not hold a backslash, so the
// name carries a hash of the case-folded full path.
void MutexName(LPCSTR path, char (&name)[64]) {
  char full[1024];
  DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
  const char *text = (length > 0 && length < sizeof full) ? full : path;
  std::uint64_t hash = 14695981039346656037ull; // FNV-1a
  for (const char *c = text; *c; ++c) {
    char folded = (*c >= 'A' && *c <= 'Z') ? char(*c - 'A' + 'a') : *c;
    hash = (hash ^ std::uint8_t(folded)) * 1099511628211ull;
  }
  std::snprintf(name, sizeof name, "Global\\instreg-%016llx",
                static_cast<unsigned long long>(hash));
}

} // namespace

BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds) {
  ReleaseRegistrationLock();
  char name[64];
  MutexName(path, name);
  // Any user's run must be able to open the mutex another user's run made:
  // a null DACL lets everyone.
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE handle = CreateMutexA(&attributes, FALSE, name);
  if (handle == nullptr)
    return FALSE;
  DWORD waited = WaitForSingleObject(handle, timeoutMilliseconds);
  // An abandoned mutex is ours now: its owner died, and every write it made
  // replaced whole values.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    mutex = handle;
    return TRUE;
  }
  CloseHandle(handle);
  SetLastError(waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
  return FALSE;
}

void ReleaseRegistrationLock() {
  if (mutex != nullptr) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    mutex = nullptr;
  }
}
