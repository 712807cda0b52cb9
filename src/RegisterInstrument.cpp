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

// The run's text areas.
char frameworkRoot[1024];
char targetPath[1024];
char value[256];
char keyNames[1024];
char slotSection[32];
char slotNumber[16];

int CannotWrite() {
  std::printf("Can't write to file \"%s\"\n", targetPath);
  return kTargetFailed;
}

// Reads key of section from path into the value area; empty text when it
// is missing or cannot be read.
void ReadValue(const char *section, const char *key, const char *path) {
  std::memset(value, 0, sizeof value);
  GetPrivateProfileStringA(section, key, "", value, sizeof value, path);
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
    std::printf("Can't find durivor.ini\n");
    return kTargetFailed;
  }

  // Two runs at once would choose the same free slot; the second waits
  // until the first has written its count.
  if (!AcquireRegistrationLock(targetPath, kLockTimeoutMilliseconds))
    return CannotWrite();
  struct Held {
    ~Held() { ReleaseRegistrationLock(); }
  } held;

  // The configuration file must exist and hold a first slot: the tool never
  // starts a list of its own.
  ReadValue("INSTR1", "ModelCode", targetPath);
  if (value[0] == '\0') {
    std::printf("Can't access file \"%s\"\n", targetPath);
    return kTargetFailed;
  }

  // The first slot that is free or holds this model already.
  int slot = 1;
  for (;; ++slot) {
    if (slot == INT_MAX)
      return CannotWrite(); // no slot number left to take
    std::snprintf(slotSection, sizeof slotSection, "INSTR%d", slot);
    ReadValue(slotSection, "ModelCode", targetPath);
    if (value[0] == '\0' || std::strcmp(value, modelCode) == 0)
      break;
  }

  // Names cut off at the end of the list must not become keys of the slot.
  std::memset(keyNames, 0, sizeof keyNames);
  DWORD listLength = GetPrivateProfileStringA("INSTR", nullptr, "", keyNames,
                                              sizeof keyNames, sourcePath);
  if (listLength == sizeof keyNames - 2) {
    std::printf("Error reading source file \"%s\" (%d)\n", sourcePath,
                int(ERROR_MORE_DATA));
    return kSourceFailed;
  }

  for (const char *key = keyNames; *key != '\0'; key += std::strlen(key) + 1) {
    ReadValue("INSTR", key, sourcePath);
    if (!WritePrivateProfileStringA(slotSection, key, value, targetPath))
      return CannotWrite();
  }

  std::snprintf(slotNumber, sizeof slotNumber, "%d", slot);
  if (!WritePrivateProfileStringA("DEFINES", "NumOfInstr", slotNumber,
                                  targetPath))
    return CannotWrite();
  return kRegistered;
}
