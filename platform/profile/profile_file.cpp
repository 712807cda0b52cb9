// GetPrivateProfileStringA and WritePrivateProfileStringA, and the
// transaction that groups them, on every system, above the file-system seam.
//
// Map of this file:
//   - A file as one operation, or one transaction, knows it: the version read
//     once from disk (or why it could not be read), parsed, and the edits of
//     the operation or transaction applied to it in memory.
//   - Committing: the edited bytes replace the file once, atomically, and only
//     while the file is still the version they were made from.
//   - The transaction: the files read in it, by path, and the lock that
//     starts its part on the configuration file.
//   - The API functions, which never let an exception out: running out of
//     memory is ERROR_NOT_ENOUGH_MEMORY like any other failure.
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

#include "os.h"
#include "profile_document.h"
#include "text_encoding.h"

namespace profile {
namespace {

// Files above this size are refused before they are read: a profile that
// large is not a configuration, and reading it would only exhaust memory.
// A configuration of 100,000 slots is 13 MB.
constexpr std::uint64_t kMaxProfileBytes = 256u << 20;
static_assert(kMaxProfileBytes <= ProfileDocument::kMaxBytes);

// One version of the file at a path: what stood there when it was read, and
// the edits made to it since, in memory.
struct PinnedFile {
  std::string path; // as the caller named it
  // Why it could not be read: ERROR_FILE_NOT_FOUND for no file at the name,
  // which a write may still create (but not at a dangling link), and
  // ERROR_PATH_NOT_FOUND for no directory to make it in.
  DWORD error = ERROR_SUCCESS;
  // Open while it is pinned, but never while the process waits for the
  // lock: Windows does not rename over an open file, so a run waiting to
  // register could keep the one holding the lock from committing.
  os::Opened opened;
  std::unique_ptr<ProfileDocument> document;
  // The document of a UTF-16 file holds its text as UTF-8, and names and
  // values pass the code page's conversion on their way in and out.
  Encoding encoding = Encoding::kCodePage;
  std::optional<char> oddByte;
  // The bytes of a UTF-16 file as read. Where the file's times cannot tell
  // this version from one written in place later, the commit compares the
  // file with them, as a read under the lock does. (The document of a file
  // in the code page is made from its bytes alone, and can tell them.)
  std::optional<std::string> asRead;
  // Whether this process may replace it, asked at the first write.
  std::optional<DWORD> replaceable;
  bool edited = false;

  bool exists() const { return document && opened.exists(); }
  const os::Version &version() const { return opened.version(); }
};

// The bytes the file of a version read had, as far as they are kept.
const std::string *BytesOnDisk(const PinnedFile &pinned) {
  if (pinned.encoding == Encoding::kCodePage)
    return &pinned.document->bytes();
  return pinned.asRead ? &*pinned.asRead : nullptr;
}

// Reads the file at path; a failure is kept in the result, not returned, so
// that every later operation on it reports the same. A version already read
// (previous, unedited) is taken over, unparsed again, when the file is
// provably still that version, by its times or else by holding the same
// bytes: the document is made from nothing else.
std::unique_ptr<PinnedFile> Pin(const std::string &path,
                                PinnedFile *previous = nullptr) {
  auto pinned = std::make_unique<PinnedFile>();
  pinned->path = path;
  bool known = previous && previous->exists() && !previous->edited;
  std::optional<std::string> read;
  if ((pinned->error = os::Open(
           path, kMaxProfileBytes, known ? &previous->version() : nullptr,
           known ? BytesOnDisk(*previous) : nullptr, &pinned->opened, &read)))
    return pinned;
  if (!read) { // provably still the version before
    pinned->document = std::move(previous->document);
    pinned->encoding = previous->encoding;
    pinned->oddByte = previous->oddByte;
    pinned->asRead = std::move(previous->asRead);
    return pinned;
  }
  std::string &bytes = *read;
  pinned->encoding = EncodingOf(bytes);
  if (pinned->encoding != Encoding::kCodePage) {
    // The document holds the text decoded: the commit, and a read under
    // the lock, compare with the bytes as they were on disk.
    pinned->asRead = bytes;
    DecodedText decoded = DecodeUtf16(bytes);
    bytes = std::move(decoded.text);
    pinned->oddByte = decoded.oddByte;
  }
  pinned->document = std::make_unique<ProfileDocument>(std::move(bytes));
  return pinned;
}

// A name or value given in the code page as the document holds it.
DWORD InDocument(const PinnedFile &pinned, std::string_view text,
                 std::string *held) {
  if (pinned.encoding == Encoding::kCodePage) {
    held->assign(text);
    return ERROR_SUCCESS;
  }
  return CodePageToUtf8(text, held);
}

// exactly: a character the code page lacks fails the conversion with
// ERROR_NO_UNICODE_TRANSLATION instead of becoming a best fit or '?'.
DWORD FromDocument(const PinnedFile &pinned, std::string *text,
                   bool exactly = false) {
  if (pinned.encoding == Encoding::kCodePage)
    return ERROR_SUCCESS;
  std::string converted;
  if (DWORD error = Utf8ToCodePage(*text, &converted, exactly))
    return error;
  *text = std::move(converted);
  return ERROR_SUCCESS;
}

bool HasLineBreak(const char *text) {
  return std::strpbrk(text, "\r\n");
}

// Applies the write to the pinned file in memory; nothing changes on disk.
DWORD Edit(PinnedFile &pinned, LPCSTR sectionName, LPCSTR keyName,
           LPCSTR value) {
  if (pinned.error == ERROR_FILE_NOT_FOUND && !pinned.opened.throughLink() &&
      !pinned.document) {
    // A new file, provided the name still stands for nothing when the
    // commit makes it.
    pinned.document = std::make_unique<ProfileDocument>(std::string());
    pinned.error = ERROR_SUCCESS;
  }
  if (pinned.error != ERROR_SUCCESS)
    return pinned.error; // a dangling link makes no new file either
  if (pinned.opened.exists()) {
    if (!pinned.replaceable)
      pinned.replaceable = os::CheckReplaceable(pinned.opened);
    if (*pinned.replaceable != ERROR_SUCCESS)
      return *pinned.replaceable;
  }
  std::string section, key, text;
  if (DWORD error = InDocument(pinned, TrimSpaces(sectionName), &section))
    return error;
  if (DWORD error = InDocument(pinned, TrimSpaces(keyName), &key))
    return error;
  if (DWORD error = InDocument(pinned, value, &text))
    return error;
  ProfileDocument &document = *pinned.document;
  std::optional<ProfileDocument::Change> change =
      document.WithValue(section, key, text);
  if (!change)
    return ERROR_SUCCESS; // it holds that value already
  // Windows writes a UTF-16 file of just its mark as if the mark were a
  // line of its own.
  if (pinned.encoding == Encoding::kUtf16 && document.bytes().empty())
    change->text.insert(0, "\r\n");
  if (document.bytes().size() - change->removed + change->text.size() >
      ProfileDocument::kMaxBytes)
    return ERROR_FILE_TOO_LARGE;
  document.Adopt(*change);
  pinned.edited = true;
  return ERROR_SUCCESS;
}

// Puts the edited file in the place of the version it was read as, in one
// step; nothing at all when it was not edited. Where the file's times
// cannot tell that version from one written in place since, the bytes now
// there must still be the bytes read.
DWORD Commit(PinnedFile &pinned) {
  if (!pinned.edited)
    return ERROR_SUCCESS;
  // A pinned file is never used again after its commit, nor after a failed
  // one.
  std::string encoded;
  if (pinned.encoding != Encoding::kCodePage)
    encoded = EncodeUtf16(pinned.document->bytes(), pinned.oddByte);
  const std::string &bytes = pinned.encoding == Encoding::kCodePage
                                 ? pinned.document->bytes()
                                 : encoded;
  // Nor is a file made larger than one that is read: it could not be read
  // back. (A UTF-16 file holds about twice the bytes of its document.)
  if (bytes.size() > kMaxProfileBytes)
    return ERROR_FILE_TOO_LARGE;
  std::optional<os::Pieces> asRead;
  if (pinned.version().racy && pinned.opened.exists()) {
    if (pinned.encoding == Encoding::kCodePage)
      asRead = pinned.document->AsMade();
    else
      asRead = os::Pieces{*pinned.asRead};
  }
  if (DWORD error =
          os::Replace(pinned.opened, bytes, asRead ? &*asRead : nullptr))
    return error;
  pinned.document.reset();
  pinned.edited = false;
  return ERROR_SUCCESS;
}

// The process's transaction: the files read in it, by the path they were
// named by.
struct Transaction {
  bool open = false;
  std::vector<std::unique_ptr<PinnedFile>> files;
};
Transaction transaction;

// Paths are looked up as the caller's text: a slot search asks a million
// times, and a string made for each would cost as much as the answer.
PinnedFile *FindPinned(std::string_view path) {
  for (auto &pinned : transaction.files)
    if (pinned->path == path)
      return pinned.get();
  return nullptr;
}

// The file at path as this operation sees it: inside a transaction the
// version the transaction pinned (read now, if this is its first operation
// on the path); outside one the file as it is now, held in *own.
PinnedFile &PinnedAt(std::string_view path, std::unique_ptr<PinnedFile> *own) {
  if (!transaction.open) {
    *own = Pin(std::string(path));
    return **own;
  }
  if (PinnedFile *pinned = FindPinned(path))
    return *pinned;
  transaction.files.push_back(Pin(std::string(path)));
  return *transaction.files.back();
}

// Around the wait for the lock of the file at path: before it, the file is
// closed; after it, read again as the version the transaction works on.
// One already written to in the transaction stays as it is: its edits are
// not dropped, and its commit still holds it to the version they were made
// on.
void CloseForTheWait(const std::string &path) {
  for (auto &pinned : transaction.files)
    if (pinned->path == path && !pinned->edited)
      pinned->opened.Close();
}

void Repin(const std::string &path) {
  for (auto &pinned : transaction.files)
    if (pinned->path == path && !pinned->edited)
      pinned = Pin(path, pinned.get());
}

// The value of key in section, or the error why there is none. It stands in
// the document, or, converted from a UTF-16 file's text, in *held.
DWORD FindValue(const PinnedFile &pinned, LPCSTR sectionName, LPCSTR keyName,
                std::string *held, std::string_view *value) {
  if (!pinned.document || pinned.error != ERROR_SUCCESS)
    return pinned.error;
  std::optional<std::string_view> found;
  if (pinned.encoding == Encoding::kCodePage) {
    // The slot search's path: one call for each slot, so nothing is copied.
    found = pinned.document->Value(sectionName, keyName);
  } else {
    std::string section, key;
    if (DWORD error = InDocument(pinned, sectionName, &section))
      return error;
    if (DWORD error = InDocument(pinned, keyName, &key))
      return error;
    found = pinned.document->Value(section, key);
  }
  if (!found)
    return ERROR_FILE_NOT_FOUND;
  if (pinned.encoding == Encoding::kCodePage) {
    *value = *found;
    return ERROR_SUCCESS;
  }
  held->assign(*found);
  if (DWORD error = FromDocument(pinned, held))
    return error;
  *value = *held;
  return ERROR_SUCCESS;
}

DWORD ReadValue(const PinnedFile &pinned, LPCSTR sectionName, LPCSTR keyName,
                LPCSTR defaultValue, LPSTR buffer, DWORD size) {
  std::string held;
  std::string_view value;
  DWORD error = FindValue(pinned, sectionName, keyName, &held, &value);
  if (error != ERROR_SUCCESS) {
    value = defaultValue ? defaultValue : "";
    while (!value.empty() && value.back() == ' ')
      value.remove_suffix(1);
  } else if (value.size() >= size) {
    error = ERROR_MORE_DATA; // a value cut to the buffer, as Windows says
  }
  SetLastError(error);
  if (size == 0) // nothing fits, not even the zero
    return 0;
  // The default may be the caller's buffer itself.
  std::size_t copied = std::min<std::size_t>(value.size(), size - 1);
  std::memmove(buffer, value.data(), copied);
  buffer[copied] = '\0';
  return DWORD(copied);
}

DWORD ReadKeyNames(const PinnedFile &pinned, LPCSTR sectionName, LPSTR buffer,
                   DWORD size) {
  std::string names, section;
  DWORD error = pinned.error;
  if (pinned.document && error == ERROR_SUCCESS &&
      !(error = InDocument(pinned, sectionName, &section))) {
    names = pinned.document->KeyNames(section);
    if (pinned.encoding != Encoding::kCodePage) {
      // Each name on its own: a name's conversion may change its length. A
      // name the code page cannot spell fails the list: spelt otherwise, it
      // would read no value back (the system's API then writes the name it
      // made of it with an empty value).
      std::string converted;
      for (std::size_t at = 0; at < names.size() && !error;) {
        std::size_t end = names.find('\0', at);
        std::string name = names.substr(at, end - at);
        if (!(error = FromDocument(pinned, &name, true)))
          converted.append(name).push_back('\0');
        at = end + 1;
      }
      names = error ? std::string() : std::move(converted);
    }
  }
  // The list and its closing NUL must fit with a byte to spare.
  DWORD result;
  if (names.size() + 1 >= size) {
    std::memcpy(buffer, names.data(), size - 2);
    buffer[size - 2] = '\0';
    result = size - 2;
  } else {
    std::memcpy(buffer, names.data(), names.size());
    buffer[names.size()] = '\0';
    result = DWORD(names.size());
  }
  SetLastError(error);
  return result;
}

DWORD Read(LPCSTR sectionName, LPCSTR keyName, LPCSTR defaultValue,
           LPSTR buffer, DWORD size, LPCSTR fileName) {
  if (keyName == nullptr && size < 2) {
    buffer[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::unique_ptr<PinnedFile> own;
  const PinnedFile &pinned = PinnedAt(fileName, &own);
  if (keyName == nullptr)
    return ReadKeyNames(pinned, sectionName, buffer, size);
  return ReadValue(pinned, sectionName, keyName, defaultValue, buffer, size);
}

// *made: the file was not there, and the write makes it (Windows' last
// error for such a write, which succeeds, is 2).
DWORD Write(LPCSTR sectionName, LPCSTR keyName, LPCSTR value, LPCSTR fileName,
            bool *made) {
  std::unique_ptr<PinnedFile> own;
  PinnedFile &pinned = PinnedAt(fileName, &own);
  if (DWORD error = Edit(pinned, sectionName, keyName, value))
    return error;
  *made = !pinned.opened.exists();
  return transaction.open ? ERROR_SUCCESS : Commit(pinned);
}

DWORD CommitTransaction() {
  DWORD error = ERROR_SUCCESS;
  for (auto &pinned : transaction.files)
    if ((error = Commit(*pinned)))
      break;
  return error;
}

} // namespace
} // namespace profile

DWORD instreg::GetPrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                        LPCSTR defaultValue, LPSTR buffer,
                                        DWORD size, LPCSTR fileName) {
  if (sectionName == nullptr || buffer == nullptr || fileName == nullptr ||
      (size == 0 && keyName == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    return profile::Read(sectionName, keyName, defaultValue, buffer, size,
                         fileName);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  // Nothing was read: an empty result, never a default that would look
  // like a value.
  if (size > 0)
    buffer[0] = '\0';
  if (keyName == nullptr && size > 1)
    buffer[1] = '\0';
  return 0;
}

BOOL instreg::WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                         LPCSTR value, LPCSTR fileName) {
  DWORD error;
  bool made = false;
  try {
    if (sectionName == nullptr || keyName == nullptr || value == nullptr ||
        fileName == nullptr || profile::HasLineBreak(sectionName) ||
        profile::HasLineBreak(keyName) || profile::HasLineBreak(value) ||
        !profile::IsKeyName(keyName))
      error = ERROR_INVALID_PARAMETER;
    else
      error = profile::Write(sectionName, keyName, value, fileName, &made);
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  SetLastError(error == ERROR_SUCCESS && made ? ERROR_FILE_NOT_FOUND : error);
  return error == ERROR_SUCCESS;
}

void instreg::BeginProfileTransaction() {
  profile::transaction = profile::Transaction();
  profile::transaction.open = true;
}

BOOL instreg::CommitProfileTransaction() {
  DWORD error;
  try {
    error = profile::CommitTransaction();
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  profile::transaction = profile::Transaction();
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

void instreg::EndProfileTransaction() {
  profile::transaction = profile::Transaction();
}

BOOL instreg::AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds) {
  DWORD error;
  try {
    // What the transaction read of the file before the lock may be older
    // than what the last holder of the lock wrote: it is read again, unless
    // it is provably the same version.
    if (profile::transaction.open)
      profile::CloseForTheWait(path);
    error = os::AcquireLock(path, timeoutMilliseconds);
    if (profile::transaction.open)
      profile::Repin(path);
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

void instreg::ReleaseRegistrationLock() {
  os::ReleaseLock();
}
