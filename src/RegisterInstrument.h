// Entry of one instrument model into the instrument configuration file.
#ifndef INSTREG_REGISTER_INSTRUMENT_H
#define INSTREG_REGISTER_INSTRUMENT_H

// Registers the model described by section INSTR of the description file at
// sourcePath, whose ModelCode is modelCode, in the configuration file
// below the framework root (--root, or VXIPNPPATH):
// root + "WINNT/KORVELD/durivor.ini", with the platform's separator.
//
// The model goes into the first slot INSTR1, INSTR2, ... that is free or
// already holds modelCode (compared byte for byte); every key of the
// description's INSTR section is copied into it, and DEFINES/NumOfInstr is
// set to its number. With an undo file asked for (runOptions), what the
// registration changes is recorded in it before the commit.
//
// Runs inside the process's profile transaction, in which the description
// was read whole before the call: the configuration is replaced once, with
// the whole registration, and only if no other program changed it
// meanwhile.
//
// Returns 0 when registered. Otherwise prints one line on standard output
// and returns 2 for a configuration file that is missing, unusable, not
// writable or changed by another program during the run, or an undo file
// that cannot be made. Nothing is written on a failure.
int RegisterInstrument(const char *sourcePath, const char *modelCode);

#endif
