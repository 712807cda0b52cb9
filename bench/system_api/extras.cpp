// The services of platform.h that the system does not have, as the
// benchmark needs them: see platform.h there.
#include "platform.h"

BOOL AcquireRegistrationLock(LPCSTR, DWORD) {
  return TRUE;
}

void ReleaseRegistrationLock() {}

void KeepRunningOnBrokenPipe() {}
