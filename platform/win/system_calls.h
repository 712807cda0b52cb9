// The Windows calls the backend makes, through a table that tests may
// change to make any one of them fail. Every call of the Windows backend
// goes through it (only GetLastError and SetLastError, which carry a
// call's result, are called directly), so that no failure of the system
// can escape the tests. Included only by platform/win/ and its tests.
#ifndef INSTREG_WIN_SYSTEM_CALLS_H
#define INSTREG_WIN_SYSTEM_CALLS_H

#include <windows.h>

#include <aclapi.h>

namespace win {

struct SystemCalls {
  // Files, by name: the wide functions, which take paths longer than 260
  // characters in the \\?\ form (see WideName).
  HANDLE(WINAPI *CreateFileW)
  (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
   DWORD disposition, DWORD flags, HANDLE templateFile);
  DWORD(WINAPI *GetFullPathNameW)
  (LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *filePart);
  DWORD(WINAPI *GetFileAttributesW)(LPCWSTR name);
  BOOL(WINAPI *GetFileAttributesExA)
  (LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information);
  // Access control of open files.
  DWORD(WINAPI *GetSecurityInfo)
  (HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which, PSID *owner,
   PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *descriptor);
  DWORD(WINAPI *SetSecurityInfo)
  (HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which, PSID owner,
   PSID group, PACL dacl, PACL sacl);
  BOOL(WINAPI *MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
  BOOL(WINAPI *DeleteFileW)(LPCWSTR name);

  // Open files.
  BOOL(WINAPI *ReadFile)
  (HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI *WriteFile)
  (HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI *FlushFileBuffers)(HANDLE file);
  BOOL(WINAPI *CloseHandle)(HANDLE handle);
  DWORD(WINAPI *GetFileType)(HANDLE file);
  BOOL(WINAPI *GetFileInformationByHandle)
  (HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
  BOOL(WINAPI *GetFileInformationByHandleEx)
  (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information, DWORD size);
  BOOL(WINAPI *SetFileInformationByHandle)
  (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information, DWORD size);
  DWORD(WINAPI *GetFinalPathNameByHandleW)
  (HANDLE file, LPWSTR buffer, DWORD size, DWORD flags);
  BOOL(WINAPI *LockFileEx)
  (HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI *UnlockFileEx)
  (HANDLE file, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped);

  // Directory listing.
  HANDLE(WINAPI *FindFirstFileW)(LPCWSTR pattern, LPWIN32_FIND_DATAW found);
  BOOL(WINAPI *FindNextFileW)(HANDLE search, LPWIN32_FIND_DATAW found);
  BOOL(WINAPI *FindClose)(HANDLE search);

  // Text in the ANSI code page to and from UTF-16.
  int(WINAPI *MultiByteToWideChar)(UINT codePage, DWORD flags, LPCCH text,
                                   int size, LPWSTR wide, int wideSize);
  int(WINAPI *WideCharToMultiByte)(UINT codePage, DWORD flags, LPCWCH wide,
                                   int wideSize, LPSTR text, int size,
                                   LPCCH defaultChar, LPBOOL usedDefaultChar);

  // The process, time and randomness.
  DWORD(WINAPI *GetModuleFileNameA)(HMODULE module, LPSTR buffer, DWORD size);
  DWORD(WINAPI *GetEnvironmentVariableA)
  (LPCSTR name, LPSTR buffer, DWORD size);
  void(WINAPI *Sleep)(DWORD milliseconds);
  ULONGLONG(WINAPI *GetTickCount64)();
  DWORD(WINAPI *GetCurrentProcessId)();
  // The C runtime's cryptographic random numbers (RtlGenRandom); 0 on
  // success.
  int (*rand_s)(unsigned int *value);
};

// The system's own calls.
SystemCalls RealSystemCalls();

// The table in use; the real calls unless a test has changed it.
extern SystemCalls sys;

} // namespace win

#endif
