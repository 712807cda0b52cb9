// The services of platform.h that the system does not have, as the
// benchmark needs them: see platform.h there.
#include "platform.h"

void BeginProfileTransaction() {}

BOOL CommitProfileTransaction() {
  return TRUE;
}

void EndProfileTransaction() {}

BOOL AcquireRegistrationLock(LPCSTR, DWORD) {
  return TRUE;
}

void ReleaseRegistrationLock() {}

void KeepRunningOnBrokenPipe() {}
