#include "Configuration.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char targetPath[kPathBytes];

namespace {

constexpr DWORD kLockTimeoutMilliseconds = 10000;

char frameworkRoot[kPathBytes];
char value[kValueBytes];

// The root --root names, a separator after it where it has none.
bool RootFromOption(const char *root) {
  std::size_t length = std::strlen(root);
  if (length == 0 || length >= sizeof frameworkRoot - 1)
    return false;
  std::memcpy(frameworkRoot, root, length + 1);
  if (std::strchr(kDirSeparators, root[length - 1]) == nullptr)
    std::memcpy(frameworkRoot + length, kDirSeparatorText, 2);
  return true;
}

} // namespace

int FindConfiguration() {
  bool found;
  if (runOptions.root != nullptr) {
    found = RootFromOption(runOptions.root);
  } else {
    DWORD length = GetEnvironmentVariableA("VXIPNPPATH", frameworkRoot,
                                           sizeof frameworkRoot);
    found = length != 0 && length < sizeof frameworkRoot;
  }
  int targetLength = -1;
  if (found)
    targetLength = std::snprintf(targetPath, sizeof targetPath,
                                 "%sWINNT%sKORVELD%sdurivor.ini", frameworkRoot,
                                 kDirSeparatorText, kDirSeparatorText);
  if (targetLength < 0 || std::size_t(targetLength) >= sizeof targetPath)
    return CannotFindTarget();
  return kDone;
}

int CheckFirstSlot() {
  if (ReadFailed(
          ReadValue("INSTR1", "ModelCode", targetPath, value, sizeof value)) ||
      value[0] == '\0')
    return CannotAccess(targetPath);
  return kDone;
}

int ConfigurationLock::Take() {
  if (int status = FindConfiguration())
    return status;
  if (int status = CheckFirstSlot())
    return status;
  held_ = AcquireRegistrationLock(targetPath, kLockTimeoutMilliseconds);
  if (!held_)
    return CannotWrite(targetPath);
  return CheckFirstSlot();
}

ConfigurationLock::~ConfigurationLock() {
  if (held_)
    ReleaseRegistrationLock();
}

const char *ListSections() {
  // A file of 256 MiB lists fewer names than this.
  constexpr DWORD kMostBytes = DWORD(1) << 29;
  static char *names = nullptr;
  for (DWORD size = DWORD(1) << 16; size <= kMostBytes; size *= 2) {
    char *grown = static_cast<char *>(std::realloc(names, size));
    if (grown == nullptr)
      break;
    names = grown;
    std::memset(names, 0, size);
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetPrivateProfileSectionNamesA(names, size, targetPath);
    if (GetLastError() != ERROR_SUCCESS)
      break;
    if (length < size - 2)
      return names;
  }
  CannotAccess(targetPath);
  return nullptr;
}

const int *ListSlots(std::size_t *count) {
  static int *slots = nullptr;
  const char *names = ListSections();
  if (names == nullptr)
    return nullptr;
  std::size_t sections = 0;
  for (const char *name = names; *name != '\0'; name += std::strlen(name) + 1)
    ++sections;
  int *grown =
      static_cast<int *>(std::realloc(slots, (sections + 1) * sizeof *slots));
  if (grown == nullptr) {
    CannotAccess(targetPath);
    return nullptr;
  }
  slots = grown;
  std::size_t n = 0;
  for (const char *name = names; *name != '\0'; name += std::strlen(name) + 1)
    if (int slot = SlotNumberOf(name))
      slots[n++] = slot;
  std::sort(slots, slots + n, [](int a, int b) { return a > b; });
  *count = std::size_t(std::unique(slots, slots + n) - slots);
  return slots;
}

bool SameSection(const char *one, const char *other) {
  auto folded = [](char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  };
  for (; *one != '\0' && folded(*one) == folded(*other); ++one, ++other) {
  }
  return *one == '\0' && *other == '\0';
}

DWORD ReadValue(const char *section, const char *key, const char *path,
                char *area, DWORD size) {
  std::memset(area, 0, size);
  SetLastError(ERROR_SUCCESS);
  GetPrivateProfileStringA(section, key, "", area, size, path);
  return area[0] != '\0' ? ERROR_SUCCESS : GetLastError();
}

bool ReadFailed(DWORD error) {
  return error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND;
}

void NameSlotSection(int n, char (&area)[kSectionNameBytes]) {
  std::memcpy(area, "INSTR", 5);
  // Digits two at a time: an int has at most ten, and they fit.
  *std::to_chars(area + 5, area + kSectionNameBytes - 1, n).ptr = '\0';
}

int SlotNumberOf(const char *sectionName) {
  static const char kPrefix[] = "instr";
  for (int i = 0; i < 5; ++i) {
    char c = sectionName[i];
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
    if (c != kPrefix[i])
      return 0;
  }
  const char *digits = sectionName + 5;
  if (*digits < '1' || *digits > '9')
    return 0;
  long long number = 0;
  for (const char *d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9')
      return 0;
    number = number * 10 + (*d - '0');
    // A registration takes slots below INT_MAX.
    if (number >= INT_MAX)
      return 0;
  }
  return int(number);
}
