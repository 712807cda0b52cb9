#include "RegisterInstrument.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "Configuration.h"
#include "Undo.h"

namespace {

char value[kValueBytes];
char keyNames[kKeyNameListBytes];
char slotSection[kSectionNameBytes];
char slotNumber[16];

// The first slot that is free or holds modelCode already, its section name
// in slotSection; 0, the failure line printed, when there is none to take.
// A slot that cannot be read is not free.
int FindSlot(const char *modelCode) {
  for (int slot = 1;; ++slot) {
    if (slot == INT_MAX) {
      CannotWrite(targetPath); // no slot number left to take
      return 0;
    }
    NameSlotSection(slot, slotSection);
    if (ReadFailed(ReadValue(slotSection, "ModelCode", targetPath, value,
                             sizeof value))) {
      CannotAccess(targetPath);
      return 0;
    }
    if (value[0] == '\0' || std::strcmp(value, modelCode) == 0)
      return slot;
  }
}

} // namespace

int RegisterInstrument(const char *sourcePath, const char *modelCode) {
  // Two runs at once would choose the same free slot; the second waits
  // until the first has committed.
  ConfigurationLock lock;
  if (int status = lock.Take())
    return status;

  int slot = FindSlot(modelCode);
  if (slot == 0)
    return kTargetFailed;

  // The description was read whole before the lock: these reads come from
  // the run's copy of it. Names cut off at the end of the list must not
  // become keys of the slot.
  std::memset(keyNames, 0, sizeof keyNames);
  DWORD listLength = GetPrivateProfileStringA("INSTR", nullptr, "", keyNames,
                                              sizeof keyNames, sourcePath);
  if (!KeyNamesFit(listLength))
    return CannotWrite(targetPath);
  for (const char *key = keyNames; *key != '\0'; key += std::strlen(key) + 1) {
    std::memset(value, 0, sizeof value);
    GetPrivateProfileStringA("INSTR", key, "", value, sizeof value, sourcePath);
    if (!WritePrivateProfileStringA(slotSection, key, value, targetPath))
      return CannotWrite(targetPath);
  }

  std::snprintf(slotNumber, sizeof slotNumber, "%d", slot);
  if (!WritePrivateProfileStringA("DEFINES", "NumOfInstr", slotNumber,
                                  targetPath))
    return CannotWrite(targetPath);
  // What the run is about to change, kept where it was asked for before
  // anything is: a rollback can then put it back.
  if (runOptions.undoFile != nullptr)
    if (int status = RecordUndo(slotSection))
      return status;
  // The writes above changed the configuration in memory only: here it is
  // replaced, in one step, with the whole registration.
  if (!CommitProfileTransaction())
    return CannotWrite(targetPath);
  return kDone;
}
