// What every part of a run shares: its exit statuses, its failure lines
// (each printed by one function, which returns its status), the limits of
// its text areas, and the choices its command line made.
#ifndef INSTREG_RUN_H
#define INSTREG_RUN_H

#include <cstddef>

#include "platform.h"

// Exit statuses.
constexpr int kDone = 0;         // registered, unregistered, undone
constexpr int kSourceFailed = 1; // the description, or the undo file, unusable
constexpr int kTargetFailed = 2; // the configuration missing, unusable or
                                 // not writable, or the undo file
constexpr int kLeft = 3;         // a registration left, or changed since
constexpr int kUsageFailed = 4;  // options that cannot be used

// The run's text areas: a path, a value, a key-name list and a slot
// section's name, each with its zero byte.
constexpr DWORD kPathBytes = 1024;
constexpr DWORD kValueBytes = 256;
constexpr DWORD kKeyNameListBytes = 1024;
constexpr DWORD kSectionNameBytes = 32;
// A key-name list that came back within two bytes of filling its area did
// not fit: the profile API cuts it so, an exact fit included.
inline bool KeyNamesFit(DWORD listLength) {
  return listLength < kKeyNameListBytes - 2;
}

// What the command line chose beside the description: the framework root
// in place of VXIPNPPATH, and the file a registration records its undo in.
struct RunOptions {
  const char *root = nullptr;
  const char *undoFile = nullptr;
};
extern RunOptions runOptions;

// The failure lines, each with its status.
int CannotFindSource();                                  // 1
int CannotReadSource(const char *path, DWORD error);     // 1
int CannotFindTarget();                                  // 2
int CannotAccess(const char *path);                      // 2
int CannotWrite(const char *path);                       // 2
int CannotRemove(const char *path);                      // 2
int ModelLeft(int slot, const char *path);               // 3
int ChangedSince(const char *section, const char *path); // 3
int WouldBeFreeBelow(const char *section, const char *above,
                     const char *path);                    // 3
int OptionNeedsValue(const char *option);                  // 4
int OptionGivenTwice(const char *option);                  // 4
int OptionsDoNotGo(const char *option, const char *other); // 4

#endif
