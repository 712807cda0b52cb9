// Removal of the last registrations of one instrument model from the
// instrument configuration file.
#ifndef INSTREG_UNREGISTER_INSTRUMENT_H
#define INSTREG_UNREGISTER_INSTRUMENT_H

// Takes back the registration of the model described by section INSTR of
// the description file at sourcePath, whose ModelCode is modelCode, from
// the configuration file a registration would write (the description read
// whole in the process's transaction before the call).
//
// The slots are the sections named INSTR and a number (no leading zeros,
// letter case aside), found in one pass. While the highest-numbered slot
// that holds a model code is not slot 1, holds modelCode byte for byte,
// and reads every key of the description with the description's value (as
// both are read), its section is removed whole; then the next is looked
// at. NumOfInstr, where it named a removed slot, becomes the highest slot
// left that holds a model code. Nothing else changes, so that no slot
// below a filled one is emptied.
//
// Returns 0 when no slot holds modelCode afterwards; 3, the line naming
// the highest that does, when one is left (below another model's slot,
// with other values, or in slot 1); or 2 with its line for the
// configuration's failures, as a registration reports them, with nothing
// written.
int UnregisterInstrument(const char *sourcePath, const char *modelCode);

#endif
