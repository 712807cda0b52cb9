// The operating-system services instreg uses, under their Windows names
// and with the Windows argument and result conventions, on every system:
// the project's own operations (operations.h), by their bare names, and
// the one vocabulary of failures.
//
// Built with INSTREG_SYSTEM_PROFILE_API (Windows only), the same names are
// the system's own profile API instead, the oracle the project's layer is
// held against: the conformance suite, the file dump of the end-to-end
// table and the benchmark's baseline build on it. The system has no
// transactions and no registration lock: that build's program supplies
// them (the benchmark's bench/system_api/extras.cpp).
//
// Besides the operations, the tool sees two platform facts: the directory
// separator, as a character and as a one-character text (and with the
// other one Windows takes, '/'), and whether "/?" asks for help, as it
// does of every Windows command (elsewhere it is a path).
#ifndef INSTREG_PLATFORM_H
#define INSTREG_PLATFORM_H

#if defined(_WIN32)
inline constexpr char kDirSeparator = '\\';
inline constexpr char kDirSeparatorText[] = "\\";
inline constexpr char kDirSeparators[] = "\\/"; // what may end a directory
inline constexpr bool kSlashQuestionAsksForHelp = true;
#else
inline constexpr char kDirSeparator = '/';
inline constexpr char kDirSeparatorText[] = "/";
inline constexpr char kDirSeparators[] = "/";
inline constexpr bool kSlashQuestionAsksForHelp = false;
#endif

#if defined(INSTREG_SYSTEM_PROFILE_API)
#include <windows.h>

void BeginProfileTransaction();
BOOL CommitProfileTransaction();
void EndProfileTransaction();
BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds);
void ReleaseRegistrationLock();
DWORD GetProfileSectionBytes(LPCSTR sectionName, BOOL asRead, LPSTR buffer,
                             DWORD size, LPCSTR fileName);
BOOL ReplaceProfileSectionBytes(LPCSTR sectionName, LPCSTR expected,
                                DWORD expectedSize, LPCSTR bytes, DWORD size,
                                LPCSTR fileName);
BOOL WriteNewFile(LPCSTR fileName, LPCSTR bytes, DWORD size);
DWORD ReadWholeFile(LPCSTR fileName, LPSTR buffer, DWORD size);
void KeepRunningOnBrokenPipe();
void PrintOutput(LPCSTR format, ...);
#else
#include "operations.h"

using instreg::BOOL;
using instreg::DWORD;
using instreg::HMODULE;
using instreg::LPCSTR;
using instreg::LPSTR;

using instreg::AcquireRegistrationLock;
using instreg::BeginProfileTransaction;
using instreg::CommitProfileTransaction;
using instreg::DeleteFileA;
using instreg::EndProfileTransaction;
using instreg::GetEnvironmentVariableA;
using instreg::GetLastError;
using instreg::GetModuleFileNameA;
using instreg::GetPrivateProfileSectionNamesA;
using instreg::GetPrivateProfileStringA;
using instreg::GetProfileSectionBytes;
using instreg::KeepRunningOnBrokenPipe;
using instreg::PrintOutput;
using instreg::ReadWholeFile;
using instreg::ReleaseRegistrationLock;
using instreg::ReplaceProfileSectionBytes;
using instreg::SetLastError;
using instreg::WriteNewFile;
using instreg::WritePrivateProfileStringA;

// The values of a BOOL the operations take (the Windows headers make them
// macros).
#if !defined(TRUE)
inline constexpr BOOL TRUE = 1;
#endif
#if !defined(FALSE)
inline constexpr BOOL FALSE = 0;
#endif

// Last-error values, with their Windows numbers: the one vocabulary of
// failures in every part of the project, the seam and the POSIX backend
// included (the Windows backend has the same names from the system).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
#endif

#endif
