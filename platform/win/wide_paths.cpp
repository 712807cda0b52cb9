#include "wide_paths.h"

#include <vector>

#include "errors.h"

namespace win {
namespace {

using os::Error;

// The longest full path the system takes without the \\?\ form: a
// directory's, which must leave room for a file name of 8.3 characters.
constexpr std::size_t kShortestLongPath = MAX_PATH - 12;

} // namespace

bool NeedsLongForm(const std::string &path, std::size_t more) {
  return path.size() + more >= kShortestLongPath;
}

Error WideName(const std::string &path, std::wstring *wide, std::size_t more) {
  std::string named = path;
  if (NeedsLongForm(named, more)) {
    bool drive = named.size() >= 3 && named[1] == ':' && named[2] == '\\';
    bool unc = StartsWith(named, "\\\\") && !StartsWith(named, "\\\\?\\") &&
               !StartsWith(named, "\\\\.\\");
    if (drive)
      named = "\\\\?\\" + named;
    else if (unc)
      named = "\\\\?\\UNC\\" + named.substr(2);
  }
  std::u16string converted;
  if (Error error = os::CodePageToUtf16(named, &converted))
    return error;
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

BOOL DeleteFileNamed(const std::string &name) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return FALSE;
  }
  return sys.DeleteFileW(wide.c_str());
}

bool SameName(std::string_view one, std::string_view other) {
  std::u16string a, b;
  if (os::CodePageToUtf16(one, &a) || os::CodePageToUtf16(other, &b))
    return false;
  if (a.size() > 0x7fffffff || b.size() > 0x7fffffff)
    return false;
  return sys.CompareStringOrdinal(reinterpret_cast<LPCWCH>(a.data()),
                                  int(a.size()),
                                  reinterpret_cast<LPCWCH>(b.data()),
                                  int(b.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// The length of a full path's root (C:\ or \\server\share\), separators
// already backslashes; 0 for any other path.
std::size_t RootLength(const std::string &path) {
  if (path.size() >= 3 && path[1] == ':' && path[2] == '\\')
    return 3;
  if (!StartsWith(path, "\\\\") || StartsWith(path, "\\\\?\\") ||
      StartsWith(path, "\\\\.\\"))
    return 0;
  std::size_t server = path.find('\\', 2);
  if (server == std::string::npos || server == 2)
    return 0;
  std::size_t share = path.find('\\', server + 1);
  if (share == server + 1)
    return 0;
  return share == std::string::npos ? path.size() : share + 1;
}

// What the system makes the start of a path that is not full stand for:
// the current directory, the current directory of a drive ("D:"), or the
// root of the current drive ("\"); asked of the system, whose answer for so
// short a name needs no \\?\ form.
Error BaseOf(const std::string &start, std::string *base) {
  std::wstring wide(start.begin(), start.end());
  std::wstring named(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD length = sys.GetFullPathNameW(wide.c_str(), DWORD(named.size()),
                                        named.data(), nullptr);
    if (length == 0)
      return LastError();
    if (length < named.size()) {
      named.resize(length);
      return NarrowName(named, base);
    }
    named.assign(length + 1, L'\0');
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

} // namespace

Error Normalised(const std::string &path, std::string *full) {
  std::string text = path;
  for (char &c : text)
    if (c == '/')
      c = '\\';
  if (StartsWith(text, "\\\\?\\") || StartsWith(text, "\\\\.\\")) {
    *full = text; // as the caller spelt it: no system normalises it
    return ERROR_SUCCESS;
  }
  std::size_t root = RootLength(text);
  if (root == 0) {
    std::string base, rest;
    if (text.size() >= 2 && text[1] == ':') {
      base = text.substr(0, 2); // that drive's current directory
      rest = text.substr(2);
    } else if (!text.empty() && text[0] == '\\') {
      base = "\\"; // the current drive's root
      rest = text.substr(1);
    } else {
      base = ".";
      rest = text;
    }
    if (Error error = BaseOf(base, &base))
      return error;
    text = base + "\\" + rest;
    root = RootLength(text);
    if (root == 0)
      return ERROR_BAD_PATHNAME;
  }
  bool endsInSeparator = text.back() == '\\';
  std::vector<std::string> names;
  for (std::size_t at = root; at < text.size();) {
    std::size_t end = std::min(text.find('\\', at), text.size());
    std::string name = text.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".")
      continue;
    if (name == "..") {
      if (!names.empty())
        names.pop_back();
      continue;
    }
    // One period at the end goes; two or more are a name's own.
    if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '.')
      name.pop_back();
    names.push_back(name);
  }
  if (!endsInSeparator && !names.empty()) {
    std::string &last = names.back();
    std::size_t kept = last.find_last_not_of(". ");
    if (kept != std::string::npos)
      last.resize(kept + 1);
  }
  *full = text.substr(0, root);
  if (full->back() != '\\')
    *full += '\\';
  for (std::size_t i = 0; i < names.size(); ++i)
    *full += (i ? "\\" : "") + names[i];
  if (endsInSeparator && !names.empty())
    *full += '\\';
  return ERROR_SUCCESS;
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
