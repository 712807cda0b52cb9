// The instrument configuration file's side of a run, the same for a
// registration, an unregistration and an undo: where the file is, the
// check of its first slot, its lock, and its reads.
#ifndef INSTREG_CONFIGURATION_H
#define INSTREG_CONFIGURATION_H

#include "Run.h"

// The configuration file's path, once FindConfiguration has built it.
extern char targetPath[kPathBytes];

// Builds targetPath: the framework root (--root, with a separator added
// where it ends without one, or else VXIPNPPATH as it is) followed by
// WINNT/KORVELD/durivor.ini. Returns kDone, or the status of the failure
// line it printed.
int FindConfiguration();

// Whether the configuration's first slot holds a model code: the tool
// never starts a list of its own. kDone, or the status of the failure
// line printed.
int CheckFirstSlot();

// The lock of the configuration, held from Take until the object goes:
// two runs at once would each work on a version the other replaces.
class ConfigurationLock {
public:
  ConfigurationLock() = default;
  ~ConfigurationLock();
  ConfigurationLock(const ConfigurationLock &) = delete;
  ConfigurationLock &operator=(const ConfigurationLock &) = delete;

  // How every run that changes the configuration begins, in the run's
  // transaction: the path built, the first slot checked (a read alone,
  // without the lock, so that a file this user may only read is reported
  // as what it is), the lock taken, and the first slot checked again in
  // the version read under it, which the run then works on and which its
  // commit replaces only if no other program changed it meanwhile. kDone,
  // or the status of the failure line printed.
  int Take();

private:
  bool held_ = false;
};

// The names of the configuration's sections in file order, each followed
// by a zero byte, with one more after the last, as the profile API lists
// them: read into an area that grows until the list fits. nullptr, the
// failure line printed, when they cannot be read.
const char *ListSections();

// The slot numbers of the configuration's sections, highest first, each
// once, and their number in *count: in an area the next call reuses.
// nullptr, the failure line printed, when they cannot be listed.
const int *ListSlots(std::size_t *count);

// Whether two section names are one, letter case aside, as the profile API
// matches them.
bool SameSection(const char *one, const char *other);

// Reads key of section from path into area. Returns 0 when a value came
// back, or else the last error: 2 for a missing file, section or key (0
// under Wine for a missing key, and for a value that is empty), any other
// code for a file that could not be read.
DWORD ReadValue(const char *section, const char *key, const char *path,
                char *area, DWORD size);

// Whether an empty read failed, rather than found nothing: only a missing
// file, section or key reads as missing.
bool ReadFailed(DWORD error);

// The section name of slot n, "INSTR%d", into area: without snprintf, since
// a search of a million slots spent a quarter of its time there.
void NameSlotSection(int n, char (&area)[kSectionNameBytes]);

// The slot number a section name gives: "INSTR" (letter case aside) and a
// decimal number without leading zeros that a slot can have; 0 for any
// other name.
int SlotNumberOf(const char *sectionName);

#endif
