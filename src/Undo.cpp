#include "Undo.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "Configuration.h"

namespace {

// A section's block holds at most this many bytes in a record: a slot of
// 500 keys of the longest values takes about half of it.
constexpr DWORD kBlockBytes = DWORD(1) << 18;
// Two sections, each with the bytes before and after, and their lines.
constexpr DWORD kRecordBytes = 4 * kBlockBytes + 1024;

const char kFirstLine[] = "instreg undo 1\n";
const char kLastLine[] = "end\n";

char record[kRecordBytes];
char block[kBlockBytes];

// What the configuration holds of a section of the record now.
enum class State { kWritten, kAsBefore, kChanged };

// One section of a record: the bytes its block holds after the
// registration, and before it (or that it was not there).
struct Item {
  char section[kSectionNameBytes];
  bool absentBefore;
  const char *before;
  DWORD beforeSize;
  const char *after;
  DWORD afterSize;
  State state;
};

// The record as it is made, in the area.
struct Writer {
  DWORD used = 0;
  bool full = false;

  void Append(const char *bytes, DWORD size) {
    if (full || size > kRecordBytes - used) {
      full = true;
      return;
    }
    std::memcpy(record + used, bytes, size);
    used += size;
  }
  void Line(const char *word, const char *absent, DWORD size) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %s%lu\n", word, absent,
                               static_cast<unsigned long>(size));
    Append(line, DWORD(length));
  }
  // A block's bytes as the layer gives them, with their line before.
  bool Block(const char *word, const char *section, BOOL asRead) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetProfileSectionBytes(section, asRead, block, sizeof block,
                                        targetPath);
    DWORD error = GetLastError();
    bool absent = asRead && error == ERROR_FILE_NOT_FOUND;
    if (error != ERROR_SUCCESS && !absent)
      return false;
    Line(word, absent ? "absent " : "", size);
    Append(block, size);
    Append("\n", 1);
    return !full;
  }
};

// Reads a line "word [absent ]N\n" at *at, and the N bytes and line feed
// after it.
bool ReadBlock(const char *word, bool mayBeAbsent, DWORD length, DWORD *at,
               bool *absent, const char **bytes, DWORD *size) {
  std::size_t wordLength = std::strlen(word);
  const char *p = record + *at;
  const char *end = record + length;
  if (std::size_t(end - p) < wordLength + 1 ||
      std::memcmp(p, word, wordLength) != 0 || p[wordLength] != ' ')
    return false;
  p += wordLength + 1;
  *absent = mayBeAbsent && std::size_t(end - p) >= 7 &&
            std::memcmp(p, "absent ", 7) == 0;
  if (*absent)
    p += 7;
  if (p == end || *p < '0' || *p > '9' ||
      (*p == '0' && p + 1 < end && p[1] != '\n'))
    return false;
  unsigned long number = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + unsigned(*p - '0');
    if (number > kBlockBytes)
      return false;
  }
  if (p == end || *p != '\n' || std::size_t(end - p - 1) < number + 1 ||
      p[1 + number] != '\n')
    return false;
  *bytes = p + 1;
  *size = DWORD(number);
  *at = DWORD(p + 2 + number - record);
  return true;
}

bool ReadSection(DWORD length, DWORD *at, Item *item) {
  const char *p = record + *at;
  const char *end = record + length;
  if (std::size_t(end - p) < 8 || std::memcmp(p, "section ", 8) != 0)
    return false;
  p += 8;
  const char *lineEnd =
      static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
  if (lineEnd == nullptr || lineEnd == p ||
      std::size_t(lineEnd - p) >= sizeof item->section)
    return false;
  std::memcpy(item->section, p, std::size_t(lineEnd - p));
  item->section[lineEnd - p] = '\0';
  *at = DWORD(lineEnd + 1 - record);
  bool afterAbsent = false;
  return ReadBlock("before", true, length, at, &item->absentBefore,
                   &item->before, &item->beforeSize) &&
         ReadBlock("after", false, length, at, &afterAbsent, &item->after,
                   &item->afterSize);
}

// The record's two items: the slot's section, then DEFINES.
bool ReadRecord(DWORD length, Item (&items)[2]) {
  DWORD at = sizeof kFirstLine - 1;
  if (length < at || std::memcmp(record, kFirstLine, at) != 0)
    return false;
  for (Item &item : items)
    if (!ReadSection(length, &at, &item))
      return false;
  if (SlotNumberOf(items[0].section) == 0 ||
      std::strcmp(items[1].section, "DEFINES") != 0)
    return false;
  return length - at == sizeof kLastLine - 1 &&
         std::memcmp(record + at, kLastLine, sizeof kLastLine - 1) == 0;
}

// Where each item stands among the configuration's sections, by its first
// occurrence: the later one is put back first, so that the blank lines it
// may leave at the end of the file only follow the earlier one's block.
bool LaterFirst(Item (&items)[2]) {
  const char *names = ListSections();
  if (names == nullptr)
    return false;
  int position[2] = {-1, -1};
  int i = 0;
  for (const char *name = names; *name != '\0';
       name += std::strlen(name) + 1, ++i)
    for (int k = 0; k < 2; ++k)
      if (position[k] < 0 && SameSection(name, items[k].section))
        position[k] = i;
  if (position[1] > position[0]) {
    Item first = items[0];
    items[0] = items[1];
    items[1] = first;
  }
  return true;
}

// What the configuration holds of an item now; false, the failure line
// printed, when it cannot be read.
bool StateOf(const Item &item, State *state) {
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetProfileSectionBytes(item.section, FALSE, block, sizeof block,
                                      targetPath);
  DWORD error = GetLastError();
  *state = State::kChanged;
  if (error == ERROR_FILE_NOT_FOUND) {
    if (item.absentBefore)
      *state = State::kAsBefore;
    return true;
  }
  if (error == ERROR_MORE_DATA) // larger than any block a record holds
    return true;
  if (error != ERROR_SUCCESS) {
    CannotAccess(targetPath);
    return false;
  }
  std::string_view now(block, size);
  if (now == std::string_view(item.after, item.afterSize))
    *state = State::kWritten;
  else if (!item.absentBefore &&
           now == std::string_view(item.before, item.beforeSize))
    *state = State::kAsBefore;
  return true;
}

} // namespace

int RecordUndo(const char *slotSection) {
  Writer writer;
  writer.Append(kFirstLine, sizeof kFirstLine - 1);
  for (const char *section : {slotSection, "DEFINES"}) {
    writer.Append("section ", 8);
    writer.Append(section, DWORD(std::strlen(section)));
    writer.Append("\n", 1);
    if (!writer.Block("before", section, TRUE) ||
        !writer.Block("after", section, FALSE))
      return CannotWrite(runOptions.undoFile);
  }
  writer.Append(kLastLine, sizeof kLastLine - 1);
  if (writer.full || !WriteNewFile(runOptions.undoFile, record, writer.used))
    return CannotWrite(runOptions.undoFile);
  return kDone;
}

int UndoRegistration(const char *undoPath) {
  SetLastError(ERROR_SUCCESS);
  DWORD length = ReadWholeFile(undoPath, record, sizeof record);
  DWORD error = GetLastError();
  // No record: the registration never got as far as making one.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return kDone;
  if (error != ERROR_SUCCESS)
    return CannotReadSource(undoPath, error);
  Item items[2];
  if (!ReadRecord(length, items))
    return CannotReadSource(undoPath, ERROR_INVALID_DATA);

  if (int status = FindConfiguration())
    return status;
  BeginProfileTransaction();
  if (int status = CheckFirstSlot())
    return status;
  {
    ConfigurationLock lock;
    if (!lock.held())
      return kTargetFailed;
    if (int status = CheckFirstSlot())
      return status;
    for (Item &item : items) {
      if (!StateOf(item, &item.state))
        return kTargetFailed;
      if (item.state == State::kChanged)
        return ChangedSince(item.section, targetPath);
    }
    if (items[0].state == State::kWritten &&
        items[1].state == State::kWritten && !LaterFirst(items))
      return kTargetFailed;
    for (const Item &item : items)
      if (item.state == State::kWritten &&
          !ReplaceProfileSectionBytes(item.section, item.after, item.afterSize,
                                      item.before, item.beforeSize, targetPath))
        return CannotWrite(targetPath);
    if (!CommitProfileTransaction())
      return CannotWrite(targetPath);
  }
  // The record is done with: a later undo finds nothing to do.
  SetLastError(ERROR_SUCCESS);
  if (!DeleteFileA(undoPath) && GetLastError() != ERROR_FILE_NOT_FOUND &&
      GetLastError() != ERROR_PATH_NOT_FOUND)
    return CannotRemove(undoPath);
  return kDone;
}
