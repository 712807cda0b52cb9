// Entry of one instrument model into the instrument configuration file.
#ifndef INSTREG_REGISTER_INSTRUMENT_H
#define INSTREG_REGISTER_INSTRUMENT_H

// Registers the model described by section INSTR of the description file at
// sourcePath, whose ModelCode is modelCode, in the configuration file
// VXIPNPPATH + "WINNT/KORVELD/durivor.ini" (with the platform's directory
// separator).
//
// The model goes into the first slot INSTR1, INSTR2, ... that is free or
// already holds modelCode (compared byte for byte); every key of the
// description's INSTR section is copied into it, and DEFINES/NumOfInstr is
// set to its number.
//
// Returns 0 when registered. Otherwise prints one line on standard output
// and returns 2 for a configuration file that is missing, unusable or not
// writable, or 1 when the description's key names do not fit the key-name
// list (nothing is written then). A failure after the first write leaves
// what was written in place.
int RegisterInstrument(const char *sourcePath, const char *modelCode);

#endif
