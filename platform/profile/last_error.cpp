// GetLastError and SetLastError: the code the last operation left.
#include "platform.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

DWORD instreg::GetLastError() {
  return lastError;
}

void instreg::SetLastError(DWORD code) {
  lastError = code;
}
