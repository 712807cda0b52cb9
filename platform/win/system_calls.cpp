// _CRT_RAND_S: the C runtime declares rand_s only when asked.
#define _CRT_RAND_S
#include "system_calls.h"

#include <stdlib.h>

namespace win {
namespace {

// Has exactly the type the table lists for rand_s, whatever form the runtime's header gives its
// declaration. The result passes through unchanged, 0 for success, with the number left in value.
int RandS(unsigned int *value) {
  return int(::rand_s(value));
}

} // namespace

SystemCalls RealSystemCalls() {
  return {
      {"CreateFileW", ::CreateFileW},
      {"GetFullPathNameW", ::GetFullPathNameW},
      {"GetFileAttributesW", ::GetFileAttributesW},
      {"GetSecurityInfo", ::GetSecurityInfo},
      {"GetSecurityDescriptorControl", ::GetSecurityDescriptorControl},
      {"DeleteFileW", ::DeleteFileW},
      {"ReadFile", ::ReadFile},
      {"WriteFile", ::WriteFile},
      {"FlushFileBuffers", ::FlushFileBuffers},
      {"SetFilePointerEx", ::SetFilePointerEx},
      {"SetEndOfFile", ::SetEndOfFile},
      {"CloseHandle", ::CloseHandle},
      {"GetFileType", ::GetFileType},
      {"ReOpenFile", ::ReOpenFile},
      {"DeviceIoControl", ::DeviceIoControl},
      {"NtCreateFile", ::NtCreateFile},
      {"NtQueryInformationFile", ::NtQueryInformationFile},
      {"GetFileInformationByHandle", ::GetFileInformationByHandle},
      {"GetVolumeInformationByHandleW", ::GetVolumeInformationByHandleW},
      {"GetFileInformationByHandleEx", ::GetFileInformationByHandleEx},
      {"SetFileInformationByHandle", ::SetFileInformationByHandle},
      {"GetFinalPathNameByHandleW", ::GetFinalPathNameByHandleW},
      {"CancelIoEx", ::CancelIoEx},
      {"GetOverlappedResult", ::GetOverlappedResult},
      {"CreateEventW", ::CreateEventW},
      {"WaitForSingleObject", ::WaitForSingleObject},
      {"LockFileEx", ::LockFileEx},
      {"UnlockFileEx", ::UnlockFileEx},
      {"FindFirstFileW", ::FindFirstFileW},
      {"FindNextFileW", ::FindNextFileW},
      {"FindClose", ::FindClose},
      {"MultiByteToWideChar", ::MultiByteToWideChar},
      {"CompareStringOrdinal", ::CompareStringOrdinal},
      {"WideCharToMultiByte", ::WideCharToMultiByte},
      {"GetStdHandle", ::GetStdHandle},
      {"GetConsoleMode", ::GetConsoleMode},
      {"WriteConsoleW", ::WriteConsoleW},
      {"GetModuleFileNameA", ::GetModuleFileNameA},
      {"GetEnvironmentVariableA", ::GetEnvironmentVariableA},
      {"Sleep", ::Sleep},
      {"GetTickCount64", ::GetTickCount64},
      {"GetCurrentProcessId", ::GetCurrentProcessId},
      {"GetCurrentProcess", ::GetCurrentProcess},
      {"OpenProcessToken", ::OpenProcessToken},
      {"GetTokenInformation", ::GetTokenInformation},
      {"AdjustTokenPrivileges", ::AdjustTokenPrivileges},
      {"LookupPrivilegeValueW", ::LookupPrivilegeValueW},
      {"CheckTokenMembership", ::CheckTokenMembership},
      {"rand_s", RandS},
  };
}

// Filled by a function call at start-up, in no set order with the globals of other source files,
// so their initializers must not count on it.
SystemCalls sys = RealSystemCalls();

} // namespace win
