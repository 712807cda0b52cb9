// Paths in the ANSI code page, as the backend is given them, and the wide
// calls that take them: the one place where a path becomes what the
// system's wide functions take, and a name the system gives back a path
// again.
#ifndef INSTREG_WIN_WIDE_PATHS_H
#define INSTREG_WIN_WIDE_PATHS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "os.h"
#include "system_calls.h"

namespace win {

// A path as the wide functions take it: from the ANSI code page to UTF-16,
// and a full path that the system's limit of 260 characters (248 for a
// directory) would refuse in the \\?\ form, which takes up to 32,767. A
// shorter one stays as it is, so that the system's own rules for names
// hold for it as they always did. A directory that a name of `more`
// characters is to follow takes the form the whole path needs.
os::Error WideName(const std::string &path, std::wstring *wide,
                   std::size_t more = 0);
// Whether WideName gives path (with `more` characters after it) that form.
bool NeedsLongForm(const std::string &path, std::size_t more = 0);
// A path the system gave back, in the ANSI code page;
// ERROR_NO_UNICODE_TRANSLATION when the code page cannot spell it (a best
// fit would name another file).
os::Error NarrowName(std::wstring_view wide, std::string *path);

// The wide calls by a path in the ANSI code page; a path that cannot be
// converted fails them with the conversion's error.
HANDLE CreateFileNamed(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags);
DWORD FileAttributesNamed(const std::string &name);
BOOL DeleteFileNamed(const std::string &name);

// Whether two names, or paths, are the same to the file system: compared in
// UTF-16, ordinal, without letter case, as NTFS compares them
// (CompareStringOrdinal). A name the code page cannot convert matches nothing.
bool SameName(std::string_view one, std::string_view other);

// A full path with "." and ".." taken out, "/" and runs of separators made
// one backslash, and trailing periods and blanks trimmed, as the system
// normalises a path given without the \\?\ form ("File path formats on
// Windows systems"); a path that is not full is taken from the current
// directory, or drive, first. For a path that the \\?\ form is to go
// before: the system normalises nothing in that form.
os::Error Normalised(const std::string &path, std::string *full);

// The directory part of a full path (without the separator) and the name.
std::string DirectoryOf(const std::string &path);
std::string NameOf(const std::string &path);

// Whether the name in full path form is in the device namespace (\\.\ or
// \\?\ followed by anything but a drive or UNC path): a pipe, a volume, a
// disk, a console. Those are never opened at all. A file on a drive or a
// share is a file by either prefix ("File path formats" lists
// \\.\C:\dir\file as one).
bool IsDevicePath(const std::string &full);

inline bool StartsWith(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Whether path starts with \\?\UNC\, the share's \\?\ form, whose
// letters the system takes in any case, as it takes every name's.
inline bool StartsWithLongUnc(const std::string &path) {
  auto is = [&path](std::size_t at, char upper) {
    return path[at] == upper || path[at] == char(upper - 'A' + 'a');
  };
  return StartsWith(path, "\\\\?\\") && path.size() >= 8 && is(4, 'U') &&
         is(5, 'N') && is(6, 'C') && path[7] == '\\';
}

} // namespace win

#endif
