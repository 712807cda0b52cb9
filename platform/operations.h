// The project's own profile and process services, under their Windows names
// and with the Windows argument and result conventions, in a namespace of
// their own: a program that also sees the system's declarations of the same
// names (the Windows backend's tests) names these instreg::, and every
// Windows binary holds one GetLastError, the system's. src/ sees them by
// their bare names through platform.h. What each operation returns is
// documented here, once, for both systems: the profile semantics exist once
// (platform/profile/), above a file-system seam (os.h) with one
// backend per system (platform/posix/, platform/win/).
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

// Profile files.
//
// Reading: section and key names match without regard to ASCII letter case;
// in the file, blanks around names, '=' and values are ignored; a name given
// to a call loses the spaces around it and nothing else (a tab stays); one
// pair of matching outer quotes (" or ') is dropped from a value; a line
// whose first non-blank character is ';' is a comment, '[' a header, whose
// name runs to the first ']' or the line's end; the keys before the first
// header are in no section ("[]" names the section ""); CRLF, LF and a lone
// CR each end a line; the first occurrence of a section or key wins. A file
// that is not a regular file is never opened. A file that starts with FF FE,
// the UTF-16 little endian byte order mark, is UTF-16, any other is in the code
// page (a UTF-8 mark, or FE FF, is text of the first line, as Windows reads
// it); names and values are in the code page (Windows: the ANSI code page,
// converted by the system; Linux: Windows-1252, '?' for what it lacks), and a
// write keeps a UTF-16 file UTF-16. Outside a transaction (below) every call
// reads the file as it is at that moment, and a write replaces it at once.

// With keyName set: copies the value of that key into buffer, cut to size-1
// characters and zero-terminated, and returns the number of characters
// copied (size-1 when cut; 0, nothing copied, for a size of 0). When the
// file, the section or the key is missing, defaultValue (nullptr meaning "",
// trailing spaces removed) is copied the same way. A key present with an
// empty value reads as "".
//
// With keyName nullptr: copies the names of every key of the section, in
// file order (duplicates included, empty names never), each followed by a
// zero byte, with one more zero byte after the last, and returns the length
// without that last zero. When the list does not fit - including when it
// would fill the buffer exactly - names are copied up to byte size-3, a zero
// byte is put at size-2, and the result is size-2. Zero the buffer first and
// treat a result of size-2 as "did not fit".
//
// Last error: 0 when the key was found (even if empty) or the list was read;
// 234 when the value found was cut to the buffer; 2 when the file, section
// or key is missing; 3 when a directory of the path
// is missing; 1921 for a loop of links; 5 when access is denied, the path
// is empty or not a regular file, or a
// link to it is not trusted (see WritePrivateProfileStringA); 223 for a
// file larger than 256 MiB; 8 when memory runs out; 1113 when a key name
// listed from a UTF-16 file has a character the code page lacks (spelt
// otherwise it would name no key);
// 87 for a null section or buffer, or a list's size of 0; any other failure of
// the system with its own code (31 for an I/O error). Only 2 and 3 mean that
// something is missing: a read that fails otherwise gives the default too,
// so callers must look at the last error to tell the two apart.
DWORD GetPrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                               LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);

// Sets keyName of sectionName to value, written as given (the spaces around
// the names are dropped, and nothing else), creating the key after the
// section's last key line, or the section at the end of the file, where
// missing; creates the file if its directory exists. Only the line written
// changes: every other byte of the file stays as it was, and a new line is
// a line of its own that takes the line ending of the line before it (the
// file's own for a new file: CRLF; CRLF in a file that starts FE FF; a
// blank line goes before a new section where sections are kept apart by
// blank lines; a UTF-16 file of just its mark gets a line break first). A
// last line rewritten gets the file's line ending. Writing the value the
// key already reads as changes nothing on disk.
//
// The path is resolved once: the file the write reads is the file it
// replaces. The file is replaced atomically: the new content goes to a
// temporary file beside it, is flushed to disk and renamed over the file,
// so that a crash leaves either the old file or the new one. (Windows:
// where another program holds the file open so that the system renames
// nothing over it - without sharing it for deletion, or, on systems and
// file systems without POSIX renames, and under Wine, at all - and the hold
// outlasts a wait of about 2 s, the new bytes are written into the file in
// place, as the system's own profile API writes, still only over the
// version read; a crash during that write can leave the file torn. A
// sharing violation or another program's byte-range lock is waited for
// within the same wait.) It is
// replaced only while it is still the version that was read: the same
// file with the same size and times, and, where its times cannot tell a
// change made in place since (a file written within the last seconds, and
// every file on Windows, whose write times may lag), the same bytes;
// otherwise nothing is replaced and the write fails with 32. Who may read
// and write the file does not change: permission bits, extended attributes
// and the access control list are kept, and on POSIX the owner and group
// too (a write that cannot keep them, by a user other than the owner, fails
// with 5); a symbolic link stays a link and the file it names is replaced.
// On POSIX, in a directory that users other than its owner may write, a
// link or a directory anywhere on the path is followed or entered only when
// it belongs to root, to this process's user or to the directory's owner;
// in a sticky one, the kernel's rule: a link only when it belongs to this
// process's user or to the directory's owner, a directory whoever owns it
// (only its owner may move it).
//
// Returns non-zero on success (last error 0, or 2 when the file was not
// there and the write makes it), 0 on failure with the last error set: 87
// for a null argument (deleting keys or sections is not supported), a CR
// or LF in a name or the value, or a key name that would make no key line
// (empty but for blanks, holding '=', or starting with ';' or '[', which a
// reader takes for a comment or a header); 5 when the file is read-only (no
// write permission bit, or not writable by this user, even for the
// superuser), is not a regular file, is reached through a link or
// directory that is not trusted, or its directory cannot be written, and
// for an empty path; 2 for a dangling link; 3 when its directory is missing;
// 1921 for a loop of links; 50 for a file with more than one hard link
// (replacing it would part the names), or when its extended attributes cannot
// be given to the new file; 32 when the name was given to another file during
// the write, or (Windows) when another program holds the file without sharing
// it for writing; 33 (Windows) when another program's byte-range lock
// outlasts the wait; 223 for a file larger than 256 MiB; 8 when memory runs
// out;
// others mapped from the system.
BOOL WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                LPCSTR value, LPCSTR fileName);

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

// Starts the process's transaction, so that a run of reads and writes works
// on one version of each file and replaces a file at most once. Until the
// transaction ends, the first call that names a path reads that file from
// disk (or finds that nothing is there, or why it cannot be read: every
// later call reports the same), and every later read and write of the same
// path works on that version in memory, without a system call; writes
// change nothing on disk until CommitProfileTransaction. Paths are told
// apart as texts: name a file the same way each time. A transaction that
// is not committed writes nothing. Starting one ends any other.
void BeginProfileTransaction();

// Replaces each file written in the transaction once, as the write above
// does (atomically, and only while it is still the version the transaction
// read, else 32), and ends the transaction. A file whose writes changed
// nothing is not replaced. Returns non-zero on success, 0 on failure with
// the last error set as for WritePrivateProfileStringA; files are replaced
// in the order they were first named, and those before a failure stay
// replaced.
BOOL CommitProfileTransaction();

// Ends the transaction without writing anything.
void EndProfileTransaction();

//
// Waits up to timeoutMilliseconds for the exclusive lock of the file at
// path and holds it until ReleaseRegistrationLock or the end of the process,
// however it ends. The time limit is one deadline for the whole wait, from
// its first step (the look at the path, and the retries of a lock file
// another program holds open for a moment, included), however often the
// lock file is replaced meanwhile. Inside a
// transaction, a file at path that the transaction has read but not
// written is closed for the wait and read again once it is over, unless it
// is provably the same version (same file, size and times, and times old
// enough to tell): the version worked on is the one read under the lock.
// While it is held, every read and write of path (named by the same text)
// works in the directory the lock was taken in, without resolving path
// again: the file is looked at there, not through a link put in its place,
// and replaced there; a write or commit fails with 32 where path leads to
// another directory by the time the file is replaced.
// Returns non-zero when held; 0 with last error 1460 on timeout, 2 when
// the file is missing, 3 when a directory of the path is missing, 5 when
// the path is empty or not a regular file, is reached through
// a link or directory that is not trusted (see WritePrivateProfileStringA),
// or the lock file found is refused (below); or another code when the lock
// cannot be had. A failure changes nothing.
//
// The lock is on the lock file ".NAME.lock" beside the file (after its
// symbolic links are followed), made on first use by the file's owner or
// the superuser and kept: it outlives the file being replaced by rename.
// A lock file that is there already is never changed, and used only when
// it is a regular file with no other hard link (on POSIX also: belonging
// to root, this user or the file's owner). Holding it, stale temporary
// files of earlier writes that were killed are removed: regular files
// named as the layer names them (on POSIX, of this user); one that cannot
// be removed is left. POSIX: flock; only those who may write the file may
// open a lock file the layer made, so a mere reader cannot hold
// registrations off: its owner and group are the file's, and it grants
// read and write to the owner and to the classes (group, others) the file
// grants write to. Windows: LockFileEx; the lock file has the permissions
// the directory gives new files.
BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds);
void ReleaseRegistrationLock();

// Formats as printf does and writes the text to standard output: on a
// console (Windows) as the characters of the ANSI code page it is in,
// converted, since the console would show the bytes in its own OEM code
// page; to a pipe or a file as those bytes, each "\n" ending a line as a
// text file does on the system ("\r\n" on Windows). A failed write is not
// reported: the exit status still tells the outcome.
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
