// _CRT_RAND_S: the C runtime declares rand_s only when asked.
#define _CRT_RAND_S
#include "system_calls.h"

#include <stdlib.h>

namespace win {

SystemCalls RealSystemCalls() {
  return {
      ::CreateFileW,
      ::GetFullPathNameW,
      ::GetFileAttributesW,
      ::GetFileAttributesExA,
      ::GetSecurityInfo,
      ::SetSecurityInfo,
      ::MoveFileExW,
      ::DeleteFileW,
      ::ReadFile,
      ::WriteFile,
      ::FlushFileBuffers,
      ::CloseHandle,
      ::GetFileType,
      ::GetFileInformationByHandle,
      ::GetFileInformationByHandleEx,
      ::SetFileInformationByHandle,
      ::GetFinalPathNameByHandleW,
      ::LockFileEx,
      ::UnlockFileEx,
      ::FindFirstFileW,
      ::FindNextFileW,
      ::FindClose,
      ::MultiByteToWideChar,
      ::WideCharToMultiByte,
      ::GetModuleFileNameA,
      ::GetEnvironmentVariableA,
      ::Sleep,
      ::GetTickCount64,
      ::GetCurrentProcessId,
      [](unsigned int *value) { return int(::rand_s(value)); },
  };
}

SystemCalls sys = RealSystemCalls();

} // namespace win
