// The Windows calls the backend makes, through a table that tests may
// change to make any one of them fail, so that no failure of the system
// can escape the tests. Every call of the Windows backend goes through it
// but four: GetLastError and SetLastError, which carry a call's result,
// RtlNtStatusToDosError, which translates one, and LocalFree, which gives
// back memory the system handed out and whose failure changes nothing.
// Included only by platform/win/ and its tests.
#ifndef INSTREG_WIN_SYSTEM_CALLS_H
#define INSTREG_WIN_SYSTEM_CALLS_H

#include <windows.h>

#include <aclapi.h>
#include <winternl.h>

#include "call_table.h"

// Each call by its name and type, in the table's order: files by name (the
// wide functions, which take paths longer than 260 characters in their long
// form, see WideName) and their access control; open files (ntdll's
// NtCreateFile, the one call that opens a name relative to a directory
// already open, and NtQueryInformationFile, for the index alone, which no
// cheap call of kernel32 gives: both answer with a status, not the last
// error; ReOpenFile, a handle's file opened again with other access, and
// DeviceIoControl, for a link's reparse data); reads waited for with a
// deadline; the directory listing; text in the ANSI code page to and from
// UTF-16, and names compared as the file system compares them; standard output,
// and the console it may be; the process (its user, asked through its token,
// a privilege's number, looked up by its name, and whether a
// group is enabled in its token),
// time and randomness (rand_s: the C runtime's cryptographic random numbers,
// from RtlGenRandom; 0 on success).
#define INSTREG_WIN_SYSTEM_CALLS(CALL)                                         \
  CALL(CreateFileW,                                                            \
       HANDLE(WINAPI *)(LPCWSTR name, DWORD access, DWORD share,               \
                        LPSECURITY_ATTRIBUTES security, DWORD disposition,     \
                        DWORD flags, HANDLE templateFile))                     \
  CALL(GetFullPathNameW, DWORD(WINAPI *)(LPCWSTR name, DWORD size,             \
                                         LPWSTR buffer, LPWSTR * filePart))    \
  CALL(GetFileAttributesW, DWORD(WINAPI *)(LPCWSTR name))                      \
  CALL(GetSecurityInfo,                                                        \
       DWORD(WINAPI *)(HANDLE handle, SE_OBJECT_TYPE type,                     \
                       SECURITY_INFORMATION which, PSID * owner, PSID * group, \
                       PACL * dacl, PACL * sacl,                               \
                       PSECURITY_DESCRIPTOR * descriptor))                     \
  CALL(GetSecurityDescriptorControl,                                           \
       BOOL(WINAPI *)(PSECURITY_DESCRIPTOR descriptor,                         \
                      PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision)) \
  CALL(DeleteFileW, BOOL(WINAPI *)(LPCWSTR name))                              \
  CALL(ReadFile, BOOL(WINAPI *)(HANDLE file, LPVOID buffer, DWORD size,        \
                                LPDWORD read, LPOVERLAPPED overlapped))        \
  CALL(WriteFile, BOOL(WINAPI *)(HANDLE file, LPCVOID buffer, DWORD size,      \
                                 LPDWORD written, LPOVERLAPPED overlapped))    \
  CALL(FlushFileBuffers, BOOL(WINAPI *)(HANDLE file))                          \
  CALL(SetFilePointerEx,                                                       \
       BOOL(WINAPI *)(HANDLE file, LARGE_INTEGER distance,                     \
                      PLARGE_INTEGER position, DWORD method))                  \
  CALL(SetEndOfFile, BOOL(WINAPI *)(HANDLE file))                              \
  CALL(CloseHandle, BOOL(WINAPI *)(HANDLE handle))                             \
  CALL(GetFileType, DWORD(WINAPI *)(HANDLE file))                              \
  CALL(ReOpenFile,                                                             \
       HANDLE(WINAPI *)(HANDLE file, DWORD access, DWORD share, DWORD flags))  \
  CALL(DeviceIoControl,                                                        \
       BOOL(WINAPI *)(HANDLE file, DWORD code, LPVOID in, DWORD inSize,        \
                      LPVOID out, DWORD outSize, LPDWORD returned,             \
                      LPOVERLAPPED overlapped))                                \
  CALL(NtCreateFile,                                                           \
       NTSTATUS(NTAPI *)(PHANDLE file, ACCESS_MASK access,                     \
                         POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,   \
                         PLARGE_INTEGER size, ULONG attributes, ULONG share,   \
                         ULONG disposition, ULONG options, PVOID extended,     \
                         ULONG extendedSize))                                  \
  CALL(NtQueryInformationFile,                                                 \
       NTSTATUS(NTAPI *)(HANDLE file, PIO_STATUS_BLOCK status,                 \
                         PVOID information, ULONG size,                        \
                         FILE_INFORMATION_CLASS kind))                         \
  CALL(GetFileInformationByHandle,                                             \
       BOOL(WINAPI *)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information))  \
  CALL(GetVolumeInformationByHandleW,                                          \
       BOOL(WINAPI *)(HANDLE file, LPWSTR name, DWORD nameSize,                \
                      LPDWORD serialNumber, LPDWORD longestName,               \
                      LPDWORD flags, LPWSTR system, DWORD systemSize))         \
  CALL(GetFileInformationByHandleEx,                                           \
       BOOL(WINAPI *)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,             \
                      LPVOID information, DWORD size))                         \
  CALL(SetFileInformationByHandle,                                             \
       BOOL(WINAPI *)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,             \
                      LPVOID information, DWORD size))                         \
  CALL(GetFinalPathNameByHandleW,                                              \
       DWORD(WINAPI *)(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags))   \
  CALL(CancelIoEx, BOOL(WINAPI *)(HANDLE file, LPOVERLAPPED overlapped))       \
  CALL(GetOverlappedResult,                                                    \
       BOOL(WINAPI *)(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done,      \
                      BOOL wait))                                              \
  CALL(CreateEventW,                                                           \
       HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES security, BOOL manual,           \
                        BOOL signalled, LPCWSTR name))                         \
  CALL(WaitForSingleObject,                                                    \
       DWORD(WINAPI *)(HANDLE object, DWORD milliseconds))                     \
  CALL(LockFileEx,                                                             \
       BOOL(WINAPI *)(HANDLE file, DWORD flags, DWORD reserved, DWORD low,     \
                      DWORD high, LPOVERLAPPED overlapped))                    \
  CALL(UnlockFileEx, BOOL(WINAPI *)(HANDLE file, DWORD reserved, DWORD low,    \
                                    DWORD high, LPOVERLAPPED overlapped))      \
  CALL(FindFirstFileW,                                                         \
       HANDLE(WINAPI *)(LPCWSTR pattern, LPWIN32_FIND_DATAW found))            \
  CALL(FindNextFileW, BOOL(WINAPI *)(HANDLE search, LPWIN32_FIND_DATAW found)) \
  CALL(FindClose, BOOL(WINAPI *)(HANDLE search))                               \
  CALL(MultiByteToWideChar,                                                    \
       int(WINAPI *)(UINT codePage, DWORD flags, LPCCH text, int size,         \
                     LPWSTR wide, int wideSize))                               \
  CALL(CompareStringOrdinal,                                                   \
       int(WINAPI *)(LPCWCH one, int oneSize, LPCWCH other, int otherSize,     \
                     BOOL ignoreCase))                                         \
  CALL(WideCharToMultiByte,                                                    \
       int(WINAPI *)(UINT codePage, DWORD flags, LPCWCH wide, int wideSize,    \
                     LPSTR text, int size, LPCCH defaultChar,                  \
                     LPBOOL usedDefaultChar))                                  \
  CALL(GetStdHandle, HANDLE(WINAPI *)(DWORD which))                            \
  CALL(GetConsoleMode, BOOL(WINAPI *)(HANDLE console, LPDWORD mode))           \
  CALL(WriteConsoleW,                                                          \
       BOOL(WINAPI *)(HANDLE console, const VOID *text, DWORD size,            \
                      LPDWORD written, LPVOID reserved))                       \
  CALL(GetModuleFileNameA,                                                     \
       DWORD(WINAPI *)(HMODULE module, LPSTR buffer, DWORD size))              \
  CALL(GetEnvironmentVariableA,                                                \
       DWORD(WINAPI *)(LPCSTR name, LPSTR buffer, DWORD size))                 \
  CALL(Sleep, void(WINAPI *)(DWORD milliseconds))                              \
  CALL(GetTickCount64, ULONGLONG(WINAPI *)())                                  \
  CALL(GetCurrentProcessId, DWORD(WINAPI *)())                                 \
  CALL(GetCurrentProcess, HANDLE(WINAPI *)())                                  \
  CALL(OpenProcessToken,                                                       \
       BOOL(WINAPI *)(HANDLE process, DWORD access, PHANDLE token))            \
  CALL(GetTokenInformation,                                                    \
       BOOL(WINAPI *)(HANDLE token, TOKEN_INFORMATION_CLASS kind,              \
                      LPVOID information, DWORD size, PDWORD needed))          \
  CALL(AdjustTokenPrivileges,                                                  \
       BOOL(WINAPI *)(HANDLE token, BOOL disableAll,                           \
                      PTOKEN_PRIVILEGES privileges, DWORD size,                \
                      PTOKEN_PRIVILEGES previous, PDWORD needed))              \
  CALL(LookupPrivilegeValueW,                                                  \
       BOOL(WINAPI *)(LPCWSTR system, LPCWSTR name, PLUID luid))               \
  CALL(CheckTokenMembership,                                                   \
       BOOL(WINAPI *)(HANDLE token, PSID sid, PBOOL member))                   \
  CALL(rand_s, int (*)(unsigned int *value))

namespace win {

struct SystemCalls {
#define INSTREG_MEMBER(name, type) os::SystemCall<type> name;
  INSTREG_WIN_SYSTEM_CALLS(INSTREG_MEMBER)
#undef INSTREG_MEMBER

  // Calls visit(os::CallOf<&SystemCalls::name>{"name"}) for every call.
  template <typename Visit> static void ForEach(Visit &&visit) {
#define INSTREG_VISIT(name, type) visit(os::CallOf<&SystemCalls::name>{#name});
    INSTREG_WIN_SYSTEM_CALLS(INSTREG_VISIT)
#undef INSTREG_VISIT
  }
};

// The system's own calls.
SystemCalls RealSystemCalls();

// The table in use; the real calls unless a test has changed it.
extern SystemCalls sys;

} // namespace win

#endif
