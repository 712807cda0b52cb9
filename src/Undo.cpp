#include "Undo.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Configuration.h"

namespace {

// A section's name in a record holds fewer bytes than this: the section
// before the first one added may be named as anything the file holds, and
// one named longer cannot be recorded.
constexpr std::size_t kRecordedNameBytes = 256;

// A section's block holds at most this many bytes in a record: a slot of
// 500 keys of the longest values takes about half of it.
constexpr DWORD kBlockBytes = DWORD(1) << 18;
// The slot's section, DEFINES and the section before the first one added,
// each with the bytes before and after, and their lines.
constexpr int kMostItems = 3;
// The slots above the one taken that held a model code before, each with
// its code, take at most this many bytes of a record: a registration below
// more of them writes a record of the first version, which lists none.
constexpr DWORD kFilledBytes = DWORD(1) << 18;
constexpr DWORD kRecordBytes =
    2 * kMostItems * kBlockBytes + kFilledBytes + 1024;

// The first line of a record; its version at kVersionAt.
const char kFirstLine[] = "instreg undo 2\n";
constexpr std::size_t kVersionAt = sizeof kFirstLine - 3;
const char kLastLine[] = "end\n";
const char kFilledWord[] = "filled ";

char record[kRecordBytes];
char block[kBlockBytes];
char other[kBlockBytes];
char value[kValueBytes];
char written[kValueBytes];
char slotNumber[16];

// A slot above the one taken that held a model code before the
// registration, as the record lists it.
struct Filled {
  int slot;
  const char *code;
  DWORD size;
};
constexpr DWORD kLeastFilledBytes = sizeof "filled 2\ncode 1\nM\n" - 1;
Filled filled[kFilledBytes / kLeastFilledBytes];
int filledCount = 0;

// Calls each(slot, section) for every slot above taken whose model code
// reads non-empty, lowest first, the code in value: kDone, the first
// status each returns that is not, or the status of the failure line
// printed.
template <typename Each> int EachFilledAbove(int taken, const Each &each) {
  std::size_t count = 0;
  const int *slots = ListSlots(&count);
  if (slots == nullptr)
    return kTargetFailed;
  char section[kSectionNameBytes];
  for (std::size_t i = count; i-- > 0;) {
    if (slots[i] <= taken)
      continue;
    NameSlotSection(slots[i], section);
    if (ReadFailed(
            ReadValue(section, "ModelCode", targetPath, value, sizeof value)))
      return CannotAccess(targetPath);
    if (value[0] == '\0')
      continue;
    if (int status = each(slots[i], section))
      return status;
  }
  return kDone;
}

// What the configuration holds of a section of the record now.
enum class State { kWritten, kAsBefore, kChanged };

// One section of a record: the bytes its block holds after the
// registration, and before it (or that it was not there).
struct Item {
  char section[kRecordedNameBytes];
  bool absentBefore;
  const char *before;
  DWORD beforeSize;
  const char *after;
  DWORD afterSize;
  State state;
  // The section before the first one added, its last line given a line
  // break: put back only where it ends the file.
  bool lineBreakOnly;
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
  // A block's bytes as the layer gives them, into area: *absent where,
  // asRead, its header was not there.
  static bool Read(const char *section, BOOL asRead, char *area, DWORD *size,
                   bool *absent) {
    SetLastError(ERROR_SUCCESS);
    *size =
        GetProfileSectionBytes(section, asRead, area, kBlockBytes, targetPath);
    DWORD error = GetLastError();
    *absent = asRead && error == ERROR_FILE_NOT_FOUND;
    return error == ERROR_SUCCESS || *absent;
  }
  void Block(const char *word, bool absent, const char *bytes, DWORD size) {
    Line(word, absent ? "absent " : "", size);
    Append(bytes, size);
    Append("\n", 1);
  }
  // The section with its blocks before and after; *absent where it was
  // not there before. Only where they differ, with onlyChanged.
  bool Section(const char *section, bool onlyChanged, bool *absent) {
    DWORD beforeSize = 0, afterSize = 0;
    bool afterAbsent = false;
    if (!Read(section, TRUE, other, &beforeSize, absent) ||
        !Read(section, FALSE, block, &afterSize, &afterAbsent))
      return false;
    if (onlyChanged && !*absent &&
        std::string_view(other, beforeSize) ==
            std::string_view(block, afterSize))
      return true;
    Append("section ", 8);
    Append(section, DWORD(std::strlen(section)));
    Append("\n", 1);
    Block("before", *absent, other, beforeSize);
    Block("after", false, block, afterSize);
    return !full;
  }
  // The slots above taken that hold a model code, lowest first, each with
  // its code: the registration wrote none of them, so they read as before
  // it. Where they take more than their share, none, in a record of the
  // first version. 0, or the status of the failure line printed.
  int FilledAbove(int taken) {
    DWORD start = used;
    bool listed = true;
    int status = EachFilledAbove(taken, [&](int slot, const char *) {
      DWORD size = DWORD(std::strlen(value));
      listed = listed && used - start + size + 64 <= kFilledBytes;
      if (listed) {
        Line("filled", "", DWORD(slot));
        Block("code", false, value, size);
      }
      return kDone;
    });
    if (!listed) {
      used = start;
      record[kVersionAt] = '1';
    }
    return status;
  }
};

// The section whose block ended the file before the registration added the
// first of the record's sections that were not there, named as its first
// occurrence (nullptr for none, for one named like an earlier section,
// which no name finds, or for one named too long to record): the
// registration gave its last line a line break where the file ended
// without one. Into *name; false, the failure line printed, when the
// sections cannot be listed.
bool SectionBeforeAdded(const char *slotSection, bool slotAdded,
                        bool definesAdded, const char **name) {
  *name = nullptr;
  const char *names = ListSections();
  if (names == nullptr)
    return false;
  const char *previous = nullptr;
  for (const char *at = names; *at != '\0'; at += std::strlen(at) + 1) {
    bool added = (slotAdded && SameSection(at, slotSection)) ||
                 (definesAdded && SameSection(at, "DEFINES"));
    if (!added) {
      previous = at;
      continue;
    }
    if (previous == nullptr || SameSection(previous, slotSection) ||
        SameSection(previous, "DEFINES"))
      return true; // its block is in the record already
    if (std::strlen(previous) >= kRecordedNameBytes)
      return true;
    for (const char *earlier = names; earlier != previous;
         earlier += std::strlen(earlier) + 1)
      if (SameSection(earlier, previous))
        return true;
    *name = previous;
    return true;
  }
  return true;
}

// Whether the record at *at goes on with text.
bool Next(const char *text, DWORD length, DWORD at) {
  std::size_t size = std::strlen(text);
  return length - at >= size && std::memcmp(record + at, text, size) == 0;
}

// Reads a decimal number at *p, below end, without leading zeros and at
// most most, up to the line feed that ends it, which *p is left at.
bool ReadNumber(const char **p, const char *end, unsigned long most,
                unsigned long *number) {
  const char *q = *p;
  if (q == end || *q < '0' || *q > '9' ||
      (*q == '0' && q + 1 < end && q[1] != '\n'))
    return false;
  *number = 0;
  for (; q < end && *q >= '0' && *q <= '9'; ++q) {
    *number = *number * 10 + unsigned(*q - '0');
    if (*number > most)
      return false;
  }
  *p = q;
  return q != end && *q == '\n';
}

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
  unsigned long number = 0;
  if (!ReadNumber(&p, end, kBlockBytes, &number) ||
      std::size_t(end - p - 1) < number + 1 || p[1 + number] != '\n')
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
      std::size_t(lineEnd - p) >= sizeof item->section ||
      std::memchr(p, '\0', std::size_t(lineEnd - p)) != nullptr)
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

// Reads a slot that held a model code before, "filled N\n" and its code,
// at *at: above taken and every slot before it in the record.
bool ReadFilled(DWORD length, DWORD *at, int taken) {
  const char *p = record + *at + sizeof kFilledWord - 1;
  unsigned long number = 0;
  int previous = filledCount > 0 ? filled[filledCount - 1].slot : taken;
  if (filledCount == int(sizeof filled / sizeof *filled) ||
      !ReadNumber(&p, record + length, INT_MAX - 1, &number) ||
      number <= unsigned(previous))
    return false;
  Filled &slot = filled[filledCount++];
  slot.slot = int(number);
  *at = DWORD(p + 1 - record);
  bool absent = false;
  return ReadBlock("code", false, length, at, &absent, &slot.code,
                   &slot.size) &&
         slot.size > 0 && slot.size < kValueBytes &&
         std::memchr(slot.code, '\0', slot.size) == nullptr;
}

// Whether after is before with one line break added: what a registration
// does to the last line of the section it adds a section after.
bool OnlyLineBreakAdded(const Item &item) {
  std::string_view before(item.before, item.beforeSize);
  std::string_view after(item.after, item.afterSize);
  if (item.absentBefore || before.empty() || before.back() == '\n' ||
      before.back() == '\r' || after.substr(0, before.size()) != before)
    return false;
  std::string_view added = after.substr(before.size());
  return added == "\r\n" || added == "\n" || added == "\r";
}

// The record's items: the slot's section, then DEFINES, then perhaps the
// section before the first one added. *count is how many. Only what a
// registration can have recorded is a record: the slot named as a
// registration names it, never slot 1 added (the first slot must hold a
// model before any registration), both written, and the third changed by
// a line break alone, beside a section that was added; in the second
// version, the slots filled above the slot, each once, lowest first.
bool ReadRecord(DWORD length, Item (&items)[kMostItems], int *count) {
  DWORD at = sizeof kFirstLine - 1;
  if (length < at || std::memcmp(record, kFirstLine, kVersionAt) != 0 ||
      (record[kVersionAt] != '1' && record[kVersionAt] != '2') ||
      record[kVersionAt + 1] != '\n')
    return false;
  *count = 0;
  while (*count < kMostItems && Next("section ", length, at))
    if (!ReadSection(length, &at, &items[(*count)++]))
      return false;
  if (*count < 2)
    return false;
  int slot = SlotNumberOf(items[0].section);
  if (slot == 0)
    return false;
  filledCount = 0;
  while (record[kVersionAt] == '2' && Next(kFilledWord, length, at))
    if (!ReadFilled(length, &at, slot))
      return false;
  if (length - at != sizeof kLastLine - 1 || !Next(kLastLine, length, at))
    return false;
  char named[kSectionNameBytes];
  NameSlotSection(slot, named);
  if (std::strcmp(items[0].section, named) != 0 ||
      (slot == 1 && items[0].absentBefore) ||
      std::strcmp(items[1].section, "DEFINES") != 0 ||
      items[0].afterSize == 0 || items[1].afterSize == 0)
    return false;
  for (Item &item : items)
    item.lineBreakOnly = false;
  if (*count < 3)
    return true;
  items[2].lineBreakOnly = true;
  return (items[0].absentBefore || items[1].absentBefore) &&
         !SameSection(items[2].section, items[0].section) &&
         !SameSection(items[2].section, "DEFINES") &&
         OnlyLineBreakAdded(items[2]);
}

// Where each item stands among the configuration's sections now, by its
// first occurrence (-1 for none): into position. false, the failure line
// printed, when they cannot be listed.
bool Positions(const Item *items, int count, int (&position)[kMostItems],
               int *last) {
  const char *names = ListSections();
  if (names == nullptr)
    return false;
  for (int k = 0; k < count; ++k)
    position[k] = -1;
  int i = 0;
  for (const char *name = names; *name != '\0';
       name += std::strlen(name) + 1, ++i)
    for (int k = 0; k < count; ++k)
      if (position[k] < 0 && SameSection(name, items[k].section))
        position[k] = i;
  *last = i - 1;
  return true;
}

// The items in the order they are put back: the later one first, so that
// the blank lines it may leave at the end of the file only follow the
// earlier one's block.
bool LaterFirst(Item *items, int count) {
  int position[kMostItems], last = 0;
  if (!Positions(items, count, position, &last))
    return false;
  for (int i = 1; i < count; ++i)
    for (int k = i; k > 0 && position[k] > position[k - 1]; --k) {
      Item item = items[k];
      items[k] = items[k - 1];
      items[k - 1] = item;
      int p = position[k];
      position[k] = position[k - 1];
      position[k - 1] = p;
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

// Reads key of section from the configuration into value: 0, or the status
// of the failure line printed.
int Read(const char *section, const char *key) {
  if (ReadFailed(ReadValue(section, key, targetPath, value, sizeof value)))
    return CannotAccess(targetPath);
  return kDone;
}

// Whether the written slot and count read as a registration writes them:
// the slot a model code, the count the slot's number. Into written, the
// model code. 0, or the status of the failure line printed.
int CheckWritten(const Item (&items)[kMostItems], const char *undoPath) {
  written[0] = '\0';
  if (items[0].state == State::kWritten) {
    if (int status = Read(items[0].section, "ModelCode"))
      return status;
    if (value[0] == '\0')
      return CannotReadSource(undoPath, ERROR_INVALID_DATA);
    std::memcpy(written, value, sizeof written);
  }
  if (items[1].state == State::kWritten) {
    if (int status = Read("DEFINES", "NumOfInstr"))
      return status;
    std::snprintf(slotNumber, sizeof slotNumber, "%d",
                  SlotNumberOf(items[0].section));
    if (std::strcmp(value, slotNumber) != 0)
      return CannotReadSource(undoPath, ERROR_INVALID_DATA);
  }
  return kDone;
}

// Once the slot is put back: it holds the model code written or none (a
// registration takes a free slot or its model's own), and, free, every slot
// above it that holds a model code held that one before the registration,
// as the record lists them. A slot filled since was chosen by a later run
// that saw this one taken; a reader that stops at the first free slot
// would miss it. 0, or the status of the failure line printed.
int CheckPutBack(const Item &slot, const char *undoPath) {
  if (int status = Read(slot.section, "ModelCode"))
    return status;
  if (value[0] != '\0')
    return std::strcmp(value, written) == 0
               ? kDone
               : CannotReadSource(undoPath, ERROR_INVALID_DATA);
  int k = 0;
  return EachFilledAbove(
      SlotNumberOf(slot.section), [&](int above, const char *section) {
        while (k < filledCount && filled[k].slot < above)
          ++k;
        if (k == filledCount || filled[k].slot != above ||
            std::string_view(filled[k].code, filled[k].size) != value)
          return WouldBeFreeBelow(slot.section, section, targetPath);
        return kDone;
      });
}

} // namespace

int RecordUndo(const char *slotSection) {
  Writer writer;
  writer.Append(kFirstLine, sizeof kFirstLine - 1);
  bool slotAdded = false, definesAdded = false;
  if (!writer.Section(slotSection, false, &slotAdded) ||
      !writer.Section("DEFINES", false, &definesAdded))
    return CannotWrite(runOptions.undoFile);
  if (slotAdded || definesAdded) {
    const char *previous = nullptr;
    if (!SectionBeforeAdded(slotSection, slotAdded, definesAdded, &previous))
      return kTargetFailed;
    bool absent = false;
    if (previous != nullptr && !writer.Section(previous, true, &absent))
      return CannotWrite(runOptions.undoFile);
  }
  if (int status = writer.FilledAbove(SlotNumberOf(slotSection)))
    return status;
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
  Item items[kMostItems];
  int count = 0;
  if (!ReadRecord(length, items, &count))
    return CannotReadSource(undoPath, ERROR_INVALID_DATA);

  BeginProfileTransaction();
  {
    ConfigurationLock lock;
    if (int status = lock.Take())
      return status;
    for (int k = 0; k < count; ++k) {
      Item &item = items[k];
      if (!StateOf(item, &item.state))
        return kTargetFailed;
      // The line break is the added section's, and goes with it; where
      // the section was changed since, it is no longer the registration's.
      if (k == 2 &&
          (item.state != State::kWritten ||
           (items[0].absentBefore ? items[0].state != State::kWritten
                                  : items[1].state != State::kWritten)))
        item.state = State::kAsBefore;
      if (item.state == State::kChanged)
        return ChangedSince(item.section, targetPath);
    }
    if (int status = CheckWritten(items, undoPath))
      return status;
    Item slot = items[0];
    if (!LaterFirst(items, count))
      return kTargetFailed;
    for (int k = 0; k < count; ++k) {
      const Item &item = items[k];
      if (item.state != State::kWritten)
        continue;
      // The section whose line break goes must end the file by then: a
      // line without one ends nothing else.
      if (item.lineBreakOnly) {
        int position[kMostItems], last = 0;
        if (!Positions(&item, 1, position, &last))
          return kTargetFailed;
        if (position[0] != last)
          continue;
      }
      if (!ReplaceProfileSectionBytes(item.section, item.after, item.afterSize,
                                      item.before, item.beforeSize, targetPath))
        return CannotWrite(targetPath);
    }
    if (slot.state == State::kWritten)
      if (int status = CheckPutBack(slot, undoPath))
        return status;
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
