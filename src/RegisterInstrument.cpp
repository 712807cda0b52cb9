#include "RegisterInstrument.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

constexpr int kRegistered = 0;
constexpr int kSourceFailed = 1;
constexpr int kTargetFailed = 2;
constexpr DWORD kLockTimeoutMilliseconds = 10000;

// The run's text areas. The description is read whole before the first
// write; its key-name list holds at most 512 names.
char frameworkRoot[1024];
char targetPath[1024];
char value[256];
char keyNames[1024];
char keyValues[512][256];
char slotSection[32];
char slotNumber[16];

int CannotWrite() {
  PrintOutput("Can't write to file \"%s\"\n", targetPath);
  return kTargetFailed;
}

int CannotAccess() {
  PrintOutput("Can't access file \"%s\"\n", targetPath);
  return kTargetFailed;
}

bool CannotReadSource(const char *sourcePath, DWORD error) {
  PrintOutput("Error reading source file \"%s\" (%d)\n", sourcePath,
              int(error));
  return false;
}

// Reads key of section from path into area. Returns 0 when a value came
// back, or else the last error: 2 for a missing file, section or key (0
// under Wine for a missing key, and for a value that is empty), any other
// code for a file that could not be read.
template <std::size_t N>
DWORD ReadValue(const char *section, const char *key, const char *path,
                char (&area)[N]) {
  std::memset(area, 0, N);
  SetLastError(ERROR_SUCCESS);
  GetPrivateProfileStringA(section, key, "", area, N, path);
  return area[0] != '\0' ? ERROR_SUCCESS : GetLastError();
}

// Whether an empty read failed, rather than found nothing: only a missing
// file, section or key reads as missing.
bool ReadFailed(DWORD error) {
  return error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND;
}

// Reads the names and values of the description's INSTR section into
// keyNames and keyValues. Returns false, the failure line printed, when it
// cannot be read whole.
bool ReadDescription(const char *sourcePath) {
  // Names cut off at the end of the list must not become keys of the slot.
  std::memset(keyNames, 0, sizeof keyNames);
  SetLastError(ERROR_SUCCESS);
  DWORD listLength = GetPrivateProfileStringA("INSTR", nullptr, "", keyNames,
                                              sizeof keyNames, sourcePath);
  if (listLength == sizeof keyNames - 2)
    return CannotReadSource(sourcePath, ERROR_MORE_DATA);
  // The model code was read from this section a moment ago, so an empty
  // list, or a listed key that is missing now, means the file changed in
  // between: registering that would write the count without the slot.
  if (keyNames[0] == '\0') {
    DWORD error = GetLastError();
    return CannotReadSource(
        sourcePath, error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error);
  }

  std::size_t n = 0;
  for (const char *key = keyNames; *key != '\0'; key += std::strlen(key) + 1)
    if (DWORD error = ReadValue("INSTR", key, sourcePath, keyValues[n++]))
      return CannotReadSource(sourcePath, error);
  return true;
}

// Puts the section name of slot n, "INSTR%d", in slotSection: by hand, since
// a search of a million slots spent a quarter of its time in snprintf.
void NameSlotSection(int n) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  std::memcpy(slotSection, "INSTR", 5);
  for (int i = 0; i < count; ++i)
    slotSection[5 + i] = digits[count - 1 - i];
  slotSection[5 + count] = '\0';
}

// The first slot that is free or holds modelCode already, its section name
// in slotSection; 0, the failure line printed, when there is none to take.
// A slot that cannot be read is not free, and the first slot must still
// hold a model in the version read under the lock.
int FindSlot(const char *modelCode) {
  for (int slot = 1;; ++slot) {
    if (slot == INT_MAX) {
      CannotWrite(); // no slot number left to take
      return 0;
    }
    NameSlotSection(slot);
    if (ReadFailed(ReadValue(slotSection, "ModelCode", targetPath, value)) ||
        (value[0] == '\0' && slot == 1)) {
      CannotAccess();
      return 0;
    }
    if (value[0] == '\0' || std::strcmp(value, modelCode) == 0)
      return slot;
  }
}

} // namespace

int RegisterInstrument(const char *sourcePath, const char *modelCode) {
  DWORD rootLength = GetEnvironmentVariableA("VXIPNPPATH", frameworkRoot,
                                             sizeof frameworkRoot);
  int targetLength = -1;
  if (rootLength != 0 && rootLength < sizeof frameworkRoot)
    targetLength = std::snprintf(targetPath, sizeof targetPath,
                                 "%sWINNT%sKORVELD%sdurivor.ini", frameworkRoot,
                                 kDirSeparatorText, kDirSeparatorText);
  if (targetLength < 0 || std::size_t(targetLength) >= sizeof targetPath) {
    PrintOutput("Can't find durivor.ini\n");
    return kTargetFailed;
  }

  // The configuration file must exist and hold a first slot: the tool never
  // starts a list of its own. Only a read, so it needs no lock, and a file
  // this user may only read is reported as what it is.
  if (ReadFailed(ReadValue("INSTR1", "ModelCode", targetPath, value)) ||
      value[0] == '\0')
    return CannotAccess();

  // Two runs at once would choose the same free slot; the second waits
  // until the first has committed. Under the lock the configuration is read
  // again: the slot search and the writes work on that version, which the
  // commit replaces only if no other program has changed it meanwhile.
  if (!AcquireRegistrationLock(targetPath, kLockTimeoutMilliseconds))
    return CannotWrite();
  struct Held {
    ~Held() { ReleaseRegistrationLock(); }
  } held;

  int slot = FindSlot(modelCode);
  if (slot == 0)
    return kTargetFailed;
  if (!ReadDescription(sourcePath))
    return kSourceFailed;

  std::size_t n = 0;
  for (const char *key = keyNames; *key != '\0'; key += std::strlen(key) + 1)
    if (!WritePrivateProfileStringA(slotSection, key, keyValues[n++],
                                    targetPath))
      return CannotWrite();

  std::snprintf(slotNumber, sizeof slotNumber, "%d", slot);
  if (!WritePrivateProfileStringA("DEFINES", "NumOfInstr", slotNumber,
                                  targetPath))
    return CannotWrite();
  // The writes above changed the configuration in memory only: here it is
  // replaced, in one step, with the whole registration.
  if (!CommitProfileTransaction())
    return CannotWrite();
  return kRegistered;
}
