/*
 * Converts paths between the ANSI code page and UTF-16, and makes the wide file calls with the
 * converted names. Each of those calls goes through WideName first and reaches the system only if
 * that succeeded. Otherwise it sets the last error and returns the wide function's own failure
 * value, so a caller checks both failures alike. Splitting a path and the device test work on the
 * text alone.
 */
#include "wide_paths.h"

#include "errors.h"

namespace win {
namespace {

using os::Error;

// The longest full path the system takes without the \\?\ form: a
// directory's, which must leave room for a file name of 8.3 characters.
constexpr std::size_t kShortestLongPath = MAX_PATH - 12;

} // namespace

Error WideName(const std::string &path, std::wstring *wide, std::size_t more) {
  std::string named = path;
  // The length counts code page bytes, before conversion: a directory of 240 with a `more` of 12
  // makes 252, past the limit of 248, and is prefixed.
  if (named.size() + more >= kShortestLongPath) {
    bool drive = named.size() >= 3 && named[1] == ':' && named[2] == '\\';
    bool unc = StartsWith(named, "\\\\") && !StartsWith(named, "\\\\?\\") &&
               !StartsWith(named, "\\\\.\\");
    // A relative path, or one already prefixed, matches neither form and stays as it is.
    if (drive)
      named = "\\\\?\\" + named;
    else if (unc)
      named = "\\\\?\\UNC\\" + named.substr(2);
  }
  std::u16string converted;
  if (Error error = os::CodePageToUtf16(named, &converted))
    return error;
  // wchar_t is 16 bits on Windows, so units copy one to one; on failure *wide is left untouched.
  wide->assign(converted.begin(), converted.end());
  return ERROR_SUCCESS;
}

Error NarrowName(std::wstring_view wide, std::string *path) {
  return os::Utf16ToCodePage(std::u16string(wide.begin(), wide.end()), path,
                             true);
}

HANDLE CreateFileNamed(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return sys.CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                         flags, nullptr);
}

DWORD FileAttributesNamed(const std::string &name) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return sys.GetFileAttributesW(wide.c_str());
}

BOOL MoveFileNamed(const std::string &from, const std::string &to,
                   DWORD flags) {
  std::wstring wideFrom, wideTo;
  Error error = WideName(from, &wideFrom);
  if (!error)
    error = WideName(to, &wideTo);
  // Both names are converted before anything moves.
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return sys.MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags);
}

BOOL DeleteFileNamed(const std::string &name) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return FALSE;
  }
  return sys.DeleteFileW(wide.c_str());
}

std::string DirectoryOf(const std::string &path) {
  std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? "." : path.substr(0, separator);
}

std::string NameOf(const std::string &path) {
  // Without a separator, npos + 1 wraps to 0 and the whole path is the name.
  return path.substr(path.find_last_of("\\/") + 1);
}

bool IsDevicePath(const std::string &full) {
  if (!StartsWith(full, "\\\\.\\") && !StartsWith(full, "\\\\?\\"))
    return false;
  // "\\.\C:\dir" leaves "C:\dir", a drive path; "\\.\C:" leaves only "C:", so it counts as a
  // device.
  std::string rest = full.substr(4);
  bool drive = rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\' &&
               ((rest[0] >= 'A' && rest[0] <= 'Z') ||
                (rest[0] >= 'a' && rest[0] <= 'z'));
  bool unc = rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
             (rest[1] == 'N' || rest[1] == 'n') &&
             (rest[2] == 'C' || rest[2] == 'c') && rest[3] == '\\';
  return !drive && !unc;
}

} // namespace win
