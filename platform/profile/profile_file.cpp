// GetPrivateProfileStringA and WritePrivateProfileStringA, on every system,
// above the file-system seam.
//
// Map of this file:
//   - The cache: each file read stays parsed in memory; every operation
//     looks at the file again and reuses the parsed copy when its version
//     (identity, size, times) is unchanged, so a change by another program
//     is seen while a run of many reads parses the file once.
//   - Loading: a file for reading, and a file to be edited, with its checks;
//     both through one open file, from the path resolved once.
//   - The two API functions, which never let an exception out: running out
//     of memory is ERROR_NOT_ENOUGH_MEMORY like any other failure.
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_system.h"
#include "profile_document.h"

namespace profile {
namespace {

// Files above this size are refused before they are read: a profile that
// large is not a configuration, and reading it would only exhaust memory.
// A configuration of 100,000 slots is 13 MB.
constexpr std::uint64_t kMaxProfileBytes = 256u << 20;

struct CachedFile {
  os::Version version;
  std::string path; // as the caller named it when it was last loaded
  std::shared_ptr<ProfileDocument> document;
};

// A run reads two files; a few entries are plenty.
constexpr std::size_t kCacheEntries = 4;
std::vector<CachedFile> cache;

// Keeps document as the content of the file of that version. A document
// belongs to one file: a write edits it in place and files it again under
// the version of the file put in place.
void Remember(const os::Version &version, const std::string &path,
              const std::shared_ptr<ProfileDocument> &document) {
  cache.erase(std::remove_if(cache.begin(), cache.end(),
                             [&](const CachedFile &entry) {
                               return entry.version.SameFile(version) ||
                                      entry.document == document;
                             }),
              cache.end());
  if (cache.size() == kCacheEntries)
    cache.erase(cache.begin());
  cache.push_back({version, path, document});
}

void Forget(const std::shared_ptr<ProfileDocument> &document) {
  cache.erase(std::remove_if(cache.begin(), cache.end(),
                             [&](const CachedFile &entry) {
                               return entry.document == document;
                             }),
              cache.end());
}

// The parsed copy of the file that the look at path saw. A look that could
// not tell the file's identity is held only against the copy loaded from
// the same path, so that two files of the same size and times never meet.
std::shared_ptr<ProfileDocument> Recall(const os::Version &look,
                                        const std::string &path) {
  for (const CachedFile &entry : cache)
    if (entry.version.SeenIn(look) &&
        (look.identityKnown || entry.path == path))
      return entry.document;
  return nullptr;
}

struct Loaded {
  std::shared_ptr<ProfileDocument> document;
  DWORD error = ERROR_SUCCESS;
};

// The parsed content of the open file of that version.
Loaded Parse(os::File &file, const os::Version &version,
             const std::string &path) {
  if (auto document = Recall(version, path))
    return {document, ERROR_SUCCESS};
  std::string bytes;
  if (DWORD error = os::ReadAll(file, kMaxProfileBytes, &bytes))
    return {nullptr, error};
  auto document = std::make_shared<ProfileDocument>(std::move(bytes));
  if (document->IsUtf16())
    return {nullptr, ERROR_NOT_SUPPORTED};
  // Filed under the version it had when opened: if it changed while being
  // read, the next call sees another version and reads it again.
  Remember(version, path, document);
  return {document, ERROR_SUCCESS};
}

// The parsed file at path, for reading.
Loaded LoadForReading(const std::string &path) {
  // A slot search reads one unchanged file many times: one look at it
  // tells whether the parsed copy still holds. Anything else takes the
  // long way, which follows links and reports.
  os::Version version;
  if (os::Peek(path, &version) == ERROR_SUCCESS)
    if (auto document = Recall(version, path))
      return {document, ERROR_SUCCESS};

  os::Target target;
  if (DWORD error = os::Resolve(path, &target))
    return {nullptr, error};
  os::File file;
  if (DWORD error = os::Open(target, &file, &version))
    return {nullptr, error};
  return Parse(file, version, path);
}

// The file a write is going to replace, open, with its checks done.
struct Editing {
  os::File file;
  std::shared_ptr<ProfileDocument> document;
};

DWORD OpenForEditing(const os::Target &target, const std::string &path,
                     Editing *editing) {
  os::Version version;
  if (DWORD error = os::Open(target, &editing->file, &version))
    return error;
  if (DWORD error = os::CheckReplaceable(target, editing->file))
    return error;
  Loaded loaded = Parse(editing->file, version, path);
  editing->document = loaded.document;
  return loaded.error;
}

bool HasLineBreak(const char *text) {
  return std::strpbrk(text, "\r\n");
}

// Puts the new content in the file's place; keeps it parsed for the next
// call, provided the file now at the name is the one just put there.
DWORD Replace(const os::Target &target, const std::string &path,
              os::File *original,
              const std::shared_ptr<ProfileDocument> &document,
              const ProfileDocument::Change &change) {
  os::Replacement replacement(target);
  if (DWORD error = replacement.Create())
    return error;
  for (std::string_view piece : document->Edited(change))
    if (DWORD error = replacement.Write(piece))
      return error;
  if (DWORD error = replacement.TakeAccessOf(original))
    return error;
  if (DWORD error = replacement.Finish())
    return error;
  if (DWORD error = replacement.Commit(original))
    return error;
  os::Version installed;
  if (replacement.Installed(&installed) == ERROR_SUCCESS) {
    document->Adopt(change);
    Remember(installed, path, document);
  } else {
    Forget(document);
  }
  return ERROR_SUCCESS;
}

DWORD WriteValue(LPCSTR sectionName, LPCSTR keyName, LPCSTR value,
                 LPCSTR fileName) {
  os::Target target;
  if (DWORD error = os::Resolve(fileName, &target))
    return error;
  Editing editing;
  if (target.exists()) {
    if (DWORD error = OpenForEditing(target, fileName, &editing))
      return error;
  } else if (target.throughLink()) {
    return ERROR_FILE_NOT_FOUND; // a dangling link makes no new file
  } else {
    editing.document = std::make_shared<ProfileDocument>(std::string());
  }
  ProfileDocument &document = *editing.document;

  std::optional<ProfileDocument::Change> change = document.WithValue(
      TrimBlanks(sectionName), TrimBlanks(keyName), TrimBlanks(value));
  if (!change)
    return ERROR_SUCCESS; // it holds that value already
  if (document.AddsByteOrderMark(*change))
    return ERROR_INVALID_PARAMETER;
  return Replace(target, fileName, target.exists() ? &editing.file : nullptr,
                 editing.document, *change);
}

DWORD ReadValue(LPCSTR sectionName, LPCSTR keyName, LPCSTR defaultValue,
                LPSTR buffer, DWORD size, LPCSTR fileName) {
  Loaded loaded = LoadForReading(fileName);
  DWORD error = loaded.error;
  std::string value;
  if (loaded.document) {
    if (auto found = loaded.document->Value(sectionName, keyName))
      value = std::move(*found);
    else
      error = ERROR_FILE_NOT_FOUND;
  }
  if (error != ERROR_SUCCESS) {
    std::string_view fallback = defaultValue ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ')
      fallback.remove_suffix(1);
    value = fallback;
  }
  SetLastError(error);
  std::size_t copied = std::min<std::size_t>(value.size(), size - 1);
  std::memcpy(buffer, value.data(), copied);
  buffer[copied] = '\0';
  return DWORD(copied);
}

DWORD ReadKeyNames(LPCSTR sectionName, LPSTR buffer, DWORD size,
                   LPCSTR fileName) {
  if (size < 2) {
    buffer[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Loaded loaded = LoadForReading(fileName);
  std::string names;
  if (loaded.document)
    names = loaded.document->KeyNames(sectionName);
  SetLastError(loaded.error);
  // The list and its closing NUL must fit with a byte to spare.
  if (names.size() + 1 >= size) {
    std::memcpy(buffer, names.data(), size - 2);
    buffer[size - 2] = '\0';
    return size - 2;
  }
  std::memcpy(buffer, names.data(), names.size());
  buffer[names.size()] = '\0';
  return DWORD(names.size());
}

} // namespace
} // namespace profile

DWORD GetPrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                               LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
  if (sectionName == nullptr || buffer == nullptr || fileName == nullptr ||
      size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    if (keyName == nullptr)
      return profile::ReadKeyNames(sectionName, buffer, size, fileName);
    return profile::ReadValue(sectionName, keyName, defaultValue, buffer, size,
                              fileName);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  // Nothing was read: an empty result, never a default that would look
  // like a value.
  buffer[0] = '\0';
  if (keyName == nullptr && size > 1)
    buffer[1] = '\0';
  return 0;
}

BOOL WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                LPCSTR value, LPCSTR fileName) {
  DWORD error;
  try {
    if (sectionName == nullptr || keyName == nullptr || value == nullptr ||
        fileName == nullptr || profile::HasLineBreak(sectionName) ||
        profile::HasLineBreak(keyName) || profile::HasLineBreak(value) ||
        !profile::IsKeyLine(keyName, value))
      error = ERROR_INVALID_PARAMETER;
    else
      error = profile::WriteValue(sectionName, keyName, value, fileName);
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}
