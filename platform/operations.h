// The project's own profile and process services, under their Windows names
// and with the Windows argument and result conventions, in a namespace of
// their own: a program that also sees the system's declarations of the same
// names (the Windows backend's tests) names these instreg::, and every
// Windows binary holds one GetLastError, the system's. src/ sees them by
// their bare names through platform.h. Each contract is stated here once,
// for both systems.
//
// This header never includes <windows.h> and uses none of the names that
// it makes macros (the error codes are in platform.h).
#ifndef INSTREG_OPERATIONS_H
#define INSTREG_OPERATIONS_H

#include <cstdint>

namespace instreg {

using DWORD = std::uint32_t;
using BOOL = int;
using LPSTR = char *;
using LPCSTR = const char *;
using HMODULE = void *;

// Profile files. The rules behind these contracts, and why, are the
// manual's (doc/instreg.1.in: HOW THE FILE IS CHANGED, CONCURRENCY, LOCK AND
// TRUST, THE WINDOWS BUILD'S RULES) and doc/DEVELOPING.md's table of the
// profile rules.
//
// Reading: section and key names match without ASCII letter case; blanks
// around names, '=' and values are ignored, and a name given to a call loses
// the spaces around it alone; one pair of matching outer quotes (" or ') is
// dropped from a value; a line whose first non-blank is ';' is a comment, '['
// a header, named to the first ']' or the line's end; the keys before the
// first header are in no section ("[]" is ""); CRLF, LF and CR end lines;
// the first section or key of a name wins. A section's block is its header,
// its lines up to the next header, and the blank lines right before its
// header. Outside a transaction (below) every call reads the file as it is,
// and a write replaces it at once.

// With keyName: copies the key's value into buffer, cut to size-1 characters
// and zero-terminated, and returns the characters copied (0 for a size of 0).
// Where the file, section or key is missing, defaultValue instead (nullptr
// is "", trailing spaces removed); an empty value reads as "".
// With keyName nullptr: the section's key names in file order (duplicates
// included, empty ones never), each followed by a zero byte, one more after
// the last, and their length without it. A list that does not fit, or fills
// the buffer exactly, is cut to size-3 bytes, zero at size-2, and returns
// size-2: zero the buffer first and take size-2 as "did not fit".
// Last error: 0 found (even empty) or listed; 234 the value cut; 2 the file,
// section or key missing; 3 a directory missing; 5 denied, an empty path,
// not a regular file or an untrusted link; 8 out of memory; 223 larger than
// 256 MiB; 1113 a UTF-16 key name the code page cannot spell; 1921 a loop of
// links; 87 a null section or buffer, or a list's size of 0; else the
// system's (31 I/O). Only 2 and 3 mean missing: every other failure gives
// the default too, so callers must look at the last error.
DWORD GetPrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                               LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);

// Sets the key to value as given (the spaces around the names dropped), the
// key added after the section's last key line, or the section at the end,
// where missing; makes the file where its directory exists (CRLF). Only the
// line written changes; the value the key already reads as changes nothing
// on disk. The path is resolved once, and the file read is replaced
// atomically, only while it is still the version read, keeping who may read
// and write it (Windows: or written in place where it must be).
// keyName and value both nullptr: removes the section's first block whole,
// its blank lines before the next header left; a missing section or file is
// no failure, and makes no file. Keys are never removed.
// Returns non-zero on success (last error 0, or 2 when it made the file); 0
// on failure with: 87 a null argument but for the removal, a CR or LF in a
// name or value, or a key name that makes no key line (empty but for blanks,
// holding '=', or starting with ';' or '['); 5 read-only (no write bit, or
// not writable by this user, also for the superuser), not a regular file, an
// untrusted link or directory, an unwritable directory, an empty path, or an
// owner the write cannot keep; 2 a dangling link; 3 a missing directory;
// 1921 a loop of links; 50 a second hard link, or extended attributes the
// new file cannot take; 32 another version by the commit, or (Windows) a
// holder not sharing writing; 33 (Windows) another program's byte-range lock
// outlasting the wait; 223 larger than 256 MiB; 8 out of memory; else the
// system's.
BOOL WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                LPCSTR value, LPCSTR fileName);

// Copies the names of every section of the file, in file order (each
// header, duplicates included, names that cannot be asked for, such as an
// empty one, never), each followed by a zero byte, with one more after the
// last, and returns the length without that last zero; cut as the key-name
// list is (a result of size-2 did not fit). A name of a UTF-16 file comes
// out in the code page as its conversion makes it. An empty list when the
// file is missing. Last error: 0, or as for GetPrivateProfileStringA; 87
// for a null buffer or path, or a size below 2.
DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName);

// Process services.

// module must be nullptr (the running program). Copies the full path of the
// program's file, zero-terminated, and returns its length. When it does not
// fit: cut to size-1 characters, result size, last error 122. Returns 0 when
// the path cannot be had.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// Copies the variable's value, zero-terminated, and returns its length.
// Returns 0 when it is unset (last error 203) or set to empty text. When the
// buffer is too small, leaves it untouched and returns the size needed
// (length + 1): callers must treat a result >= size as "does not fit".
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// The code left by the last operation above that set one.
DWORD GetLastError();
void SetLastError(DWORD code);

// Beyond the Windows API, in both backends: transactions, and the lock that
// serialises registrations into one configuration file across processes.

// Starts the process's transaction, ending any other: until it ends, the
// first call that names a path reads that file (or finds it missing, or why
// it cannot be read, which every later call then reports), and later reads
// and writes of that path work on that version in memory, without a system
// call. Paths are told apart as texts: name a file the same way each time.
// Nothing is written on disk but by CommitProfileTransaction. The lock
// (below) is held apart: a transaction's start or end never releases it,
// and its release ends no transaction.
void BeginProfileTransaction();

// Replaces each file whose writes changed it once, as a write does (else
// 32), in the order the files were first named, and ends the transaction.
// Returns non-zero on success; 0 with the last error of a write, the files
// replaced before the failure staying replaced.
BOOL CommitProfileTransaction();

// Ends the transaction without writing anything.
void EndProfileTransaction();

// Waits up to timeoutMilliseconds, one deadline from the first look at the
// path, retries included, for the exclusive lock of the file at path, on
// ".NAME.lck" beside it (after its links); holds it until
// ReleaseRegistrationLock or the end of the process, however it ends. Inside
// a transaction, a file at path read but not written is read again under the
// lock unless provably the same version (the same file, size and times, old
// enough to tell). While the lock is held, reads and writes of path (the same
// text) work in the directory it was taken in, and a write or commit fails with
// 32 where path leads elsewhere by then. Holding it, leftovers of killed writes
// are removed. The lock file's rules: the manual's CONCURRENCY, LOCK AND
// TRUST and THE WINDOWS BUILD'S RULES.
// Returns non-zero when held; 0 with last error 1460 on timeout, 2 the file
// missing, 3 a directory missing, 5 an empty path, not a regular file, an
// untrusted link or directory, or a lock file refused or not narrowed; or
// another code where the lock cannot be had. A failure writes nothing.
BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds);
void ReleaseRegistrationLock();

// Beyond the Windows API too, for undoing a registration: a section's
// block (defined above) as bytes, and files written and read whole.

// Copies the bytes of the section's block as the file holds them (for a
// UTF-16 file, in the form the layer holds its text in) into buffer, a zero
// byte after them, and returns their number. asRead: instead the bytes that
// the version the transaction read held where the block now stands (what
// its edits took out, and none of what they put in). When they do not fit
// (size or more), returns the size needed and leaves buffer alone, last
// error 234. Last error 0; 2 when the section is missing, and with asRead
// also when its header was not read but written in the transaction (the
// bytes are then what stood in its place: blank lines, or nothing); the
// errors of a read for the file; 87 for a null argument, a size of 0 or an
// empty section name. A failure leaves an empty text.
DWORD GetProfileSectionBytes(LPCSTR sectionName, BOOL asRead, LPSTR buffer,
                             DWORD size, LPCSTR fileName);

// Where the section's block starts with the expectedSize bytes of expected
// (its header line whole, and nothing but blank lines after them in the
// block), puts the size bytes of bytes in their place, as a write does
// (inside a transaction in memory). bytes must be blank lines, then nothing
// more or a header of that section and lines that are no header, ending
// with a line break unless the file ends there: else 87. Returns non-zero
// on success; 0 with last error 2 for a missing section, 32 when the block
// holds other bytes, 87, or the errors of a write.
BOOL ReplaceProfileSectionBytes(LPCSTR sectionName, LPCSTR expected,
                                DWORD expectedSize, LPCSTR bytes, DWORD size,
                                LPCSTR fileName);

// Makes the file at fileName anew with the size bytes of bytes: written to a
// temporary file beside it, flushed to disk and renamed to the name without
// replacing anything there (a crash leaves the whole file or none), for this
// user alone (POSIX: mode 0600 and no access control list; Windows: owned
// by the process's account, with a protected list that lets it, SYSTEM and
// the Administrators group use it, nobody else); the path is resolved as a
// write resolves it. Returns non-zero on success; 0 with last error 80 when
// anything stands at the name (a dangling link too) or comes to by the
// rename, 5 where ReadWholeFile would not read a file this user makes there
// (POSIX: a directory of another user's, or one the path passed another
// user's things to reach), or the errors of a write.
BOOL WriteNewFile(LPCSTR fileName, LPCSTR bytes, DWORD size);

// Reads the whole file at fileName into buffer, resolved and trusted as a
// profile read is, a zero byte after its bytes, and returns their number,
// provided it is this user's own, as WriteNewFile makes it: a regular file
// with one link, owned by the user the process runs as (POSIX: the
// effective user; Windows: the process's account). 0 with last error 5 for
// any other file, 223 when it holds size bytes or more; last error 0, or the
// errors of a read (2 and 3 for a missing file or directory).
DWORD ReadWholeFile(LPCSTR fileName, LPSTR buffer, DWORD size);

// Removes the regular file at fileName, resolved and trusted as a read, by
// its name in the directory that holds it, and no longer there when the
// call returns: a link that led there stays. Where the last ReadWholeFile
// read fileName (the same text), only the very file it read is removed.
// Returns non-zero on success; 0 with last error 2 or 3 when it is missing,
// 5 for anything but a regular file, 32 for a file other than the one
// read, or the system's error.
BOOL DeleteFileA(LPCSTR fileName);

// Formats as printf does and writes the text to standard output: to a
// console (Windows) as the characters its ANSI bytes stand for, to a pipe or
// a file as those bytes, each "\n" ending a line as the system's text files
// do ("\r\n" on Windows). A failed write is not reported: the exit status
// still tells the outcome.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void PrintOutput(LPCSTR format, ...);

// Makes a write to a standard output whose reader has gone fail like any
// other write instead of ending the process, so that the exit status still
// tells the outcome. POSIX: SIGPIPE is ignored. Windows: nothing to do, a
// write to a closed pipe just fails there.
void KeepRunningOnBrokenPipe();

} // namespace instreg

#endif
