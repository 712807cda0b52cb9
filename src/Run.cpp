/*
 * Prints the line that explains a failure and returns its exit status, which is never zero, so a
 * caller can report and stop in one return statement and the function above it can test the result
 * as a condition.
 */
#include "Run.h"

// Both pointers start null; with undoFile null, RegisterInstrument skips RecordUndo.
RunOptions runOptions;

int CannotFindSource() {
  PrintOutput("Can't find instr.ini\n");
  return kSourceFailed;
}

// An undo record that does not parse arrives as ERROR_INVALID_DATA and prints (13).
int CannotReadSource(const char *path, DWORD error) {
  PrintOutput("Error reading source file \"%s\" (%d)\n", path, int(error));
  return kSourceFailed;
}

int CannotFindTarget() {
  PrintOutput("Can't find durivor.ini\n");
  return kTargetFailed;
}

int CannotAccess(const char *path) {
  PrintOutput("Can't access file \"%s\"\n", path);
  return kTargetFailed;
}

// Serves the undo file as well as the configuration; path tells which.
int CannotWrite(const char *path) {
  PrintOutput("Can't write to file \"%s\"\n", path);
  return kTargetFailed;
}

int CannotRemove(const char *path) {
  PrintOutput("Can't remove file \"%s\"\n", path);
  return kTargetFailed;
}

int ModelLeft(int slot, const char *path) {
  PrintOutput("Model still registered in INSTR%d of file \"%s\"\n", slot, path);
  return kLeft;
}

int ChangedSince(const char *section, const char *path) {
  PrintOutput("Can't undo: [%s] of file \"%s\" changed since\n", section, path);
  return kLeft;
}

// Prints path before above: INSTR2, the file, then INSTR3 when slot 3 was filled since.
int WouldBeFreeBelow(const char *section, const char *above, const char *path) {
  PrintOutput("Can't undo: [%s] of file \"%s\" would be free below [%s]\n",
              section, path, above);
  return kLeft;
}

int OptionNeedsValue(const char *option) {
  PrintOutput("Option %s needs a value\n", option);
  return kUsageFailed;
}

int OptionGivenTwice(const char *option) {
  PrintOutput("Option %s given twice\n", option);
  return kUsageFailed;
}

int OptionsDoNotGo(const char *option, const char *other) {
  PrintOutput("Option %s cannot go with %s\n", option, other);
  return kUsageFailed;
}
