/*
 * Fetches a failed call's error code for callers that read zero as success.
 */
#include "errors.h"

#include <windows.h>

namespace win {

os::Error LastError() {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

} // namespace win
