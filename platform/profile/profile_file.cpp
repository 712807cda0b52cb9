// GetPrivateProfileStringA and WritePrivateProfileStringA, and the
// transaction that groups them, on every system, above the file-system seam.
//
// Map of this file:
//   - A file as one operation, or one transaction, knows it: the version read
//     once from disk (or why it could not be read), parsed, and the edits of
//     the operation or transaction applied to it in memory.
//   - Committing: the edited bytes replace the file once, atomically, and only
//     while the file is still the version they were made from.
//   - The run's state (run_state.h): the transaction, the files read in it,
//     by path, and the lock that starts its part on the configuration file.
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
#include "run_state.h"
#include "text_encoding.h"

namespace profile {
namespace {

// Files above this size are refused before they are read: a profile that
// large is not a configuration, and reading it would only exhaust memory.
// A configuration of 100,000 slots is 13 MB.
constexpr std::uint64_t kMaxProfileBytes = 256u << 20;
static_assert(kMaxProfileBytes <= ProfileDocument::kMaxBytes);

} // namespace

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

namespace {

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
// bytes: the document is made from nothing else. held is the lock this
// process holds.
std::unique_ptr<PinnedFile> Pin(const std::string &path, const os::Lock &held,
                                PinnedFile *previous = nullptr) {
  auto pinned = std::make_unique<PinnedFile>();
  pinned->path = path;
  bool known = previous && previous->exists() && !previous->edited;
  std::optional<std::string> read;
  if ((pinned->error = os::Open(path, kMaxProfileBytes,
                                known ? &previous->version() : nullptr,
                                known ? BytesOnDisk(*previous) : nullptr, &held,
                                &pinned->opened, &read)))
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

// Whether this process may replace the file pinned, asked at its first
// change; a file the transaction makes anew is its own.
DWORD MayChange(PinnedFile &pinned) {
  if (!pinned.opened.exists())
    return ERROR_SUCCESS;
  if (!pinned.replaceable)
    pinned.replaceable = os::CheckReplaceable(pinned.opened);
  return *pinned.replaceable;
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
  if (DWORD error = MayChange(pinned))
    return error;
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
  if (pinned.encoding == Encoding::kUtf16 && document.size() == 0)
    change->text.insert(0, "\r\n");
  if (document.size() - change->removed + change->text.size() >
      ProfileDocument::kMaxBytes)
    return ERROR_FILE_TOO_LARGE;
  document.Adopt(*change);
  pinned.edited = true;
  return ERROR_SUCCESS;
}

// Puts the edited file in the place of the version it was read as, in one
// step; nothing at all when it was not edited. Where the file's times
// cannot tell that version from one written in place since, the bytes now
// there must still be the bytes read. held is the lock this process holds.
DWORD Commit(PinnedFile &pinned, const os::Lock &held) {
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
          os::Replace(pinned.opened, bytes, asRead ? &*asRead : nullptr, &held))
    return error;
  pinned.edited = false;
  return ERROR_SUCCESS;
}

} // namespace

RunState &TheRun() {
  static RunState run;
  return run;
}

RunState::RunState() = default;
RunState::~RunState() = default;

void RunState::Begin() {
  End(false);
  open_ = true;
}

std::uint32_t RunState::End(bool commit) {
  DWORD error = ERROR_SUCCESS;
  try {
    for (auto &pinned : files_) {
      if (commit && !error)
        error = Commit(*pinned, lock_);
      Count(*pinned);
    }
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  files_.clear();
  open_ = false;
  return error;
}

// Paths are looked up as the caller's text: a slot search asks a million
// times, and a string made for each would cost as much as the answer. Which
// file a text names is not asked again: that would resolve the path anew,
// which the lock's look in its own directory exists to avoid, and every
// replacement gives the file another identity.
PinnedFile &RunState::PinnedAt(std::string_view path,
                               std::unique_ptr<PinnedFile> *own) {
  if (!open_) {
    *own = Pin(std::string(path), lock_);
    return **own;
  }
  for (auto &pinned : files_)
    if (pinned->path == path)
      return *pinned;
  files_.push_back(Pin(std::string(path), lock_));
  return *files_.back();
}

std::uint32_t RunState::AcquireLock(const std::string &path,
                                    std::uint32_t timeoutMilliseconds) {
  // What the transaction read of the file before the lock may be older
  // than what the last holder of the lock wrote: it is read again, unless
  // it is provably the same version.
  if (open_)
    CloseForTheWait(path);
  DWORD error = os::AcquireLock(path, timeoutMilliseconds, &lock_);
  if (open_)
    Repin(path);
  return error;
}

// Around the wait for the lock of the file at path: before it, the file is
// closed; after it, read again as the version the transaction works on.
// One already written to in the transaction stays as it is: its edits are
// not dropped, and its commit still holds it to the version they were made
// on.
void RunState::CloseForTheWait(const std::string &path) {
  for (auto &pinned : files_)
    if (pinned->path == path && !pinned->edited)
      pinned->opened.Close();
}

void RunState::Repin(const std::string &path) {
  for (auto &pinned : files_)
    if (pinned->path == path && !pinned->edited) {
      std::unique_ptr<PinnedFile> again = Pin(path, lock_, pinned.get());
      Count(*pinned); // unless its document went on to again
      pinned = std::move(again);
    }
}

void RunState::Count(PinnedFile &pinned) {
  if (!pinned.document)
    return;
  const ProfileDocument &document = *pinned.document;
  work_.probes += document.Probes();
  work_.linesLookedAt += document.LinesLookedAt();
  work_.bytesMoved += document.BytesMoved();
  work_.sectionsIndexed += document.SectionsIndexed();
  pinned.document.reset();
}

namespace {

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

// Copies a list of names, each followed by a NUL, into buffer and closes it
// with one more, as the Windows lists come: the list and its closing NUL
// must fit with a byte to spare, or it is cut and its length is size-2.
DWORD CopyList(const std::string &names, LPSTR buffer, DWORD size) {
  if (names.size() + 1 >= size) {
    std::memcpy(buffer, names.data(), size - 2);
    buffer[size - 2] = '\0';
    return size - 2;
  }
  std::memcpy(buffer, names.data(), names.size());
  buffer[names.size()] = '\0';
  return DWORD(names.size());
}

// A list of names, each followed by a NUL, in the caller's code page: each
// name on its own, since a name's conversion may change its length. On a
// failure *list is empty.
DWORD ListFromDocument(const PinnedFile &pinned, std::string names,
                       bool exactly, std::string *list) {
  list->clear();
  if (pinned.encoding == Encoding::kCodePage) {
    *list = std::move(names);
    return ERROR_SUCCESS;
  }
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    std::string name = names.substr(at, end - at);
    if (DWORD error = FromDocument(pinned, &name, exactly)) {
      list->clear();
      return error;
    }
    list->append(name).push_back('\0');
    at = end + 1;
  }
  return ERROR_SUCCESS;
}

DWORD ReadKeyNames(const PinnedFile &pinned, LPCSTR sectionName, LPSTR buffer,
                   DWORD size) {
  std::string names, section;
  DWORD error = pinned.error;
  if (pinned.document && error == ERROR_SUCCESS &&
      !(error = InDocument(pinned, sectionName, &section))) {
    // A key name the code page cannot spell fails the list: spelt
    // otherwise, it would read no value back (the system's API then writes
    // the name it made of it with an empty value).
    error = ListFromDocument(pinned, pinned.document->KeyNames(section), true,
                             &names);
  }
  DWORD result = CopyList(names, buffer, size);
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
  const PinnedFile &pinned = TheRun().PinnedAt(fileName, &own);
  if (keyName == nullptr)
    return ReadKeyNames(pinned, sectionName, buffer, size);
  return ReadValue(pinned, sectionName, keyName, defaultValue, buffer, size);
}

// *made: the file was not there, and the write makes it (Windows' last
// error for such a write, which succeeds, is 2).
DWORD Write(LPCSTR sectionName, LPCSTR keyName, LPCSTR value, LPCSTR fileName,
            bool *made) {
  RunState &run = TheRun();
  std::unique_ptr<PinnedFile> own;
  PinnedFile &pinned = run.PinnedAt(fileName, &own);
  if (DWORD error = Edit(pinned, sectionName, keyName, value))
    return error;
  *made = !pinned.opened.exists();
  return run.inTransaction() ? ERROR_SUCCESS : Commit(pinned, run.lock());
}

// Whole sections, for an unregistration and an undo: the names of a file's
// sections, a section taken out, and its block's bytes read and put back.

// The pinned file whose sections are asked for, or why there is none.
DWORD DocumentOf(const PinnedFile &pinned) {
  if (pinned.error != ERROR_SUCCESS)
    return pinned.error;
  return pinned.document ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

DWORD ReadSectionNames(LPSTR buffer, DWORD size, LPCSTR fileName) {
  std::unique_ptr<PinnedFile> own;
  const PinnedFile &pinned = TheRun().PinnedAt(fileName, &own);
  std::string names;
  DWORD error = DocumentOf(pinned);
  if (error == ERROR_SUCCESS) {
    // Each as the conversion makes it: a list of sections is only looked
    // through, and a name the code page lacks names none.
    error = ListFromDocument(pinned, pinned.document->SectionNames(), false,
                             &names);
  }
  DWORD result = CopyList(names, buffer, size);
  SetLastError(error);
  return result;
}

DWORD RemoveSection(LPCSTR sectionName, LPCSTR fileName) {
  RunState &run = TheRun();
  std::unique_ptr<PinnedFile> own;
  PinnedFile &pinned = run.PinnedAt(fileName, &own);
  if (DWORD error = DocumentOf(pinned))
    // No file, so no such section: nothing to take out, and nothing made.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ERROR_SUCCESS
               : error;
  std::string section;
  if (DWORD error = InDocument(pinned, TrimSpaces(sectionName), &section))
    return error;
  ProfileDocument &document = *pinned.document;
  if (!document.HasSection(section))
    return ERROR_SUCCESS;
  if (DWORD error = MayChange(pinned))
    return error;
  document.Remove(section);
  pinned.edited = true;
  return run.inTransaction() ? ERROR_SUCCESS : Commit(pinned, run.lock());
}

// The named section's block in the pinned file's document, and its name
// as the document spells names.
DWORD BlockIn(const PinnedFile &pinned, LPCSTR sectionName,
              std::string *section,
              std::optional<ProfileDocument::Block> *block) {
  if (DWORD error = DocumentOf(pinned))
    return error;
  if (DWORD error = InDocument(pinned, TrimSpaces(sectionName), section))
    return error;
  *block = pinned.document->BlockOf(*section);
  return *block ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The bytes of the section's block, now or as read, into *text, and
// whether its header was read (rather than written by the transaction).
DWORD SectionBytes(LPCSTR sectionName, bool asRead, LPCSTR fileName,
                   std::string *text, bool *headerRead) {
  std::unique_ptr<PinnedFile> own;
  const PinnedFile &pinned = TheRun().PinnedAt(fileName, &own);
  std::string section;
  std::optional<ProfileDocument::Block> block;
  if (DWORD error = BlockIn(pinned, sectionName, &section, &block))
    return error;
  ProfileDocument &document = *pinned.document;
  *headerRead = true;
  if (asRead)
    *text = document.MadeAt(*block, headerRead);
  else
    text->assign(document.bytes(), block->begin, block->end - block->begin);
  return ERROR_SUCCESS;
}

DWORD ReplaceSectionBytes(LPCSTR sectionName, std::string_view expected,
                          std::string_view text, LPCSTR fileName) {
  RunState &run = TheRun();
  std::unique_ptr<PinnedFile> own;
  PinnedFile &pinned = run.PinnedAt(fileName, &own);
  std::string section;
  std::optional<ProfileDocument::Block> block;
  if (DWORD error = BlockIn(pinned, sectionName, &section, &block))
    return error;
  ProfileDocument &document = *pinned.document;
  if (!document.BlockBeginsWith(*block, expected))
    return ERROR_SHARING_VIOLATION; // not the bytes the caller read
  const std::string &bytes = document.bytes();
  std::size_t after = block->begin + expected.size();
  std::optional<char> next;
  if (after < bytes.size())
    next = bytes[after];
  // (Its first line is blank or a header, so it never makes the file start
  // with a byte order mark.)
  if (!document.IsBlockOf(section, text, next))
    return ERROR_INVALID_PARAMETER;
  if (bytes.size() - expected.size() + text.size() > ProfileDocument::kMaxBytes)
    return ERROR_FILE_TOO_LARGE;
  if (DWORD error = MayChange(pinned))
    return error;
  document.Splice(block->begin, expected.size(), text);
  pinned.edited = true;
  return run.inTransaction() ? ERROR_SUCCESS : Commit(pinned, run.lock());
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
    if (sectionName != nullptr && keyName == nullptr && value == nullptr &&
        fileName != nullptr && !profile::HasLineBreak(sectionName) &&
        !profile::TrimSpaces(sectionName).empty())
      error = profile::RemoveSection(sectionName, fileName);
    else if (sectionName == nullptr || keyName == nullptr || value == nullptr ||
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

DWORD instreg::GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size,
                                              LPCSTR fileName) {
  if (buffer == nullptr || fileName == nullptr || size < 2) {
    if (buffer != nullptr && size > 0)
      buffer[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    return profile::ReadSectionNames(buffer, size, fileName);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  buffer[0] = '\0';
  buffer[1] = '\0';
  return 0;
}

DWORD instreg::GetProfileSectionBytes(LPCSTR sectionName, BOOL asRead,
                                      LPSTR buffer, DWORD size,
                                      LPCSTR fileName) {
  if (sectionName == nullptr || buffer == nullptr || fileName == nullptr ||
      size == 0 || profile::TrimSpaces(sectionName).empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD error, result = 0;
  try {
    std::string text;
    bool headerRead = true;
    error = profile::SectionBytes(sectionName, asRead, fileName, &text,
                                  &headerRead);
    if (error == ERROR_SUCCESS && text.size() >= size) {
      result = DWORD(text.size() + 1);
      error = ERROR_MORE_DATA;
    } else if (error == ERROR_SUCCESS) {
      std::memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = '\0';
      result = DWORD(text.size());
      if (!headerRead)
        error = ERROR_FILE_NOT_FOUND;
    }
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  // A failure leaves an empty text; a block asRead that was not read keeps
  // its bytes.
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA && result == 0)
    buffer[0] = '\0';
  SetLastError(error);
  return result;
}

BOOL instreg::ReplaceProfileSectionBytes(LPCSTR sectionName, LPCSTR expected,
                                         DWORD expectedSize, LPCSTR bytes,
                                         DWORD size, LPCSTR fileName) {
  DWORD error;
  try {
    if (sectionName == nullptr || expected == nullptr || bytes == nullptr ||
        fileName == nullptr || profile::TrimSpaces(sectionName).empty() ||
        profile::HasLineBreak(sectionName))
      error = ERROR_INVALID_PARAMETER;
    else
      error = profile::ReplaceSectionBytes(
          sectionName, std::string_view(expected, expectedSize),
          std::string_view(bytes, size), fileName);
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

void instreg::BeginProfileTransaction() {
  profile::TheRun().Begin();
}

BOOL instreg::CommitProfileTransaction() {
  DWORD error = profile::TheRun().End(true);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

void instreg::EndProfileTransaction() {
  profile::TheRun().End(false);
}

BOOL instreg::AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds) {
  DWORD error;
  try {
    error = profile::TheRun().AcquireLock(path, timeoutMilliseconds);
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

void instreg::ReleaseRegistrationLock() {
  profile::TheRun().ReleaseLock();
}
