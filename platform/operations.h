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
// (only its owner may move it). Once the path has passed anything of a user
// other than root, every later link and directory, the one that holds the
// file and the file must be that user's (root's directories may stand
// between); on a FUSE mount of a user's, every file counts as theirs.
//
// With keyName and value both nullptr: removes the section (the first of
// that name, as reads see it) as a whole: its block, from the blank lines
// right before its header to the blank lines right before the next header
// (those stay, keeping the sections around it apart), or to the end of the
// file. A section or file that is not there is no failure, and no file is
// made. Removing keys is not supported.
//
// Returns non-zero on success (last error 0, or 2 when the file was not
// there and the write makes it), 0 on failure with the last error set: 87
// for a null argument (but for the removal above), a CR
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
// or the lock file found is refused or cannot be narrowed (below); or
// another code when the lock cannot be had. A failure writes nothing.
//
// The lock is on ".NAME.lck" beside the file (after its links), made once,
// where nothing stands, by the file's owner or the superuser, and never
// renamed, removed or replaced: every holder holds the same file. One found
// is used only when it is a regular file with no other hard link (POSIX:
// of root, this user or the file's owner); its bytes are never written.
// Holding it, leftovers of killed writes are removed: regular files with
// one name, named as the layer names them (POSIX: of this user); one that
// cannot be removed is left. POSIX: flock and a whole-file fcntl lock; it
// grants open only to those who may write the file, and one found granting
// more is narrowed once held, by its owner or the superuser (else 5).
// Windows: LockFileEx; the lock file has the permissions the directory
// gives new files.
BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds);
void ReleaseRegistrationLock();

// Beyond the Windows API too, for undoing a registration: a section's
// block (see the removal under WritePrivateProfileStringA) as bytes, and
// files written and read whole.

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

// Removes the regular file at fileName, resolved and trusted as a read, and
// no longer there when the call returns. Returns non-zero on success; 0
// with last error 2 or 3 when it is missing, 5 for anything but a regular
// file, or the system's error.
BOOL DeleteFileA(LPCSTR fileName);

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
