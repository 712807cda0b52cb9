#include "UnregisterInstrument.h"

#include <cstdio>
#include <cstring>

#include "Configuration.h"

namespace {

char keyNames[kKeyNameListBytes];
char value[kValueBytes];
char slotValue[kValueBytes];
char slotSection[kSectionNameBytes];
char slotNumber[16];

// The slot numbers of the configuration's sections, highest first.
const int *slots = nullptr;
std::size_t slotCount = 0;

// The highest slot whose model code reads non-empty, its code in value; 0
// when there is none, -1 with the failure line printed when a read fails.
// The search starts at slots[*from], and leaves *from at the slot found:
// the slots above it read empty, and a removal changes what the removed
// slot's name reads alone (another section of that name may come up), so
// that a run of removals reads each slot above its last once, not once a
// removal.
int HighestFilled(std::size_t *from) {
  for (std::size_t &i = *from; i < slotCount; ++i) {
    NameSlotSection(slots[i], slotSection);
    DWORD error =
        ReadValue(slotSection, "ModelCode", targetPath, value, sizeof value);
    if (ReadFailed(error)) {
      CannotAccess(targetPath);
      return -1;
    }
    if (value[0] != '\0')
      return slots[i];
  }
  return 0;
}

// Whether every key of the description reads in slotSection as it reads in
// the description: what a registration of it wrote there.
bool HoldsTheDescription(const char *sourcePath) {
  for (const char *key = keyNames; *key != '\0'; key += std::strlen(key) + 1) {
    ReadValue("INSTR", key, sourcePath, value, sizeof value);
    ReadValue(slotSection, key, targetPath, slotValue, sizeof slotValue);
    if (std::strcmp(value, slotValue) != 0)
      return false;
  }
  return true;
}

} // namespace

int UnregisterInstrument(const char *sourcePath, const char *modelCode) {
  ConfigurationLock lock;
  if (int status = lock.Take())
    return status;
  slots = ListSlots(&slotCount);
  if (slots == nullptr)
    return kTargetFailed;

  // The description was read whole before the lock: these reads come from
  // the run's copy of it.
  std::memset(keyNames, 0, sizeof keyNames);
  DWORD listLength = GetPrivateProfileStringA("INSTR", nullptr, "", keyNames,
                                              sizeof keyNames, sourcePath);
  if (!KeyNamesFit(listLength))
    return CannotWrite(targetPath);

  // NumOfInstr as it stands, to tell whether it names a slot removed.
  char numOfInstr[kValueBytes];
  ReadValue("DEFINES", "NumOfInstr", targetPath, numOfInstr, sizeof numOfInstr);
  bool countRemoved = false;
  std::size_t from = 0;
  for (;;) {
    int top = HighestFilled(&from);
    if (top < 0)
      return kTargetFailed;
    if (top <= 1 || std::strcmp(value, modelCode) != 0)
      break;
    NameSlotSection(top, slotSection);
    if (!HoldsTheDescription(sourcePath))
      break;
    if (!WritePrivateProfileStringA(slotSection, nullptr, nullptr, targetPath))
      return CannotWrite(targetPath);
    std::snprintf(slotNumber, sizeof slotNumber, "%d", top);
    countRemoved = countRemoved || std::strcmp(numOfInstr, slotNumber) == 0;
  }
  if (countRemoved) {
    int top = HighestFilled(&from);
    if (top < 0)
      return kTargetFailed;
    std::snprintf(slotNumber, sizeof slotNumber, "%d", top);
    if (!WritePrivateProfileStringA("DEFINES", "NumOfInstr", slotNumber,
                                    targetPath))
      return CannotWrite(targetPath);
  }

  // What is left of the model, if anything: the highest slot that holds it.
  int left = 0;
  for (std::size_t i = 0; i < slotCount && left == 0; ++i) {
    NameSlotSection(slots[i], slotSection);
    ReadValue(slotSection, "ModelCode", targetPath, value, sizeof value);
    if (std::strcmp(value, modelCode) == 0)
      left = slots[i];
  }
  if (!CommitProfileTransaction())
    return CannotWrite(targetPath);
  return left != 0 ? ModelLeft(left, targetPath) : kDone;
}
