// _CRT_RAND_S: the C runtime declares rand_s only when asked.
#define _CRT_RAND_S
#include "system_calls.h"

#include <stdlib.h>

namespace win {
namespace {

int RandS(unsigned int *value) {
  return int(::rand_s(value));
}

} // namespace

SystemCalls RealSystemCalls() {
  return {
      {"CreateFileA", ::CreateFileA},
      {"GetFullPathNameA", ::GetFullPathNameA},
      {"GetFileAttributesA", ::GetFileAttributesA},
      {"GetFileAttributesExA", ::GetFileAttributesExA},
      {"GetSecurityInfo", ::GetSecurityInfo},
      {"SetSecurityInfo", ::SetSecurityInfo},
      {"GetSecurityDescriptorControl", ::GetSecurityDescriptorControl},
      {"MoveFileExA", ::MoveFileExA},
      {"DeleteFileA", ::DeleteFileA},
      {"ReadFile", ::ReadFile},
      {"WriteFile", ::WriteFile},
      {"FlushFileBuffers", ::FlushFileBuffers},
      {"CloseHandle", ::CloseHandle},
      {"GetFileType", ::GetFileType},
      {"GetFileInformationByHandle", ::GetFileInformationByHandle},
      {"GetFileInformationByHandleEx", ::GetFileInformationByHandleEx},
      {"SetFileInformationByHandle", ::SetFileInformationByHandle},
      {"GetFinalPathNameByHandleA", ::GetFinalPathNameByHandleA},
      {"LockFileEx", ::LockFileEx},
      {"UnlockFileEx", ::UnlockFileEx},
      {"FindFirstFileA", ::FindFirstFileA},
      {"FindNextFileA", ::FindNextFileA},
      {"FindClose", ::FindClose},
      {"GetModuleFileNameA", ::GetModuleFileNameA},
      {"GetEnvironmentVariableA", ::GetEnvironmentVariableA},
      {"Sleep", ::Sleep},
      {"GetTickCount64", ::GetTickCount64},
      {"GetCurrentProcessId", ::GetCurrentProcessId},
      {"rand_s", RandS},
  };
}

SystemCalls sys = RealSystemCalls();

} // namespace win
