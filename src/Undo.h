// The undo of a registration: what it changed, recorded in a file of its
// own before its commit, and put back from that record.
//
// The record holds, for the slot's section and for DEFINES, the bytes of
// the section's block (its header, its lines, and the blank lines right
// before its header) as the registration wrote them, and the bytes that
// stood in their place before, or that the section was not there; and
// where a section was added after a last line without a line break, the
// block of the section that line ends, before and after the break. Then
// each slot above the one taken that held a model code before, with that
// code: an undo that frees the slot may leave those above it.
//
//   instreg undo 2
//   section INSTR3
//   before absent 0
//   <the 0 bytes before, then a line feed>
//   after 63
//   <the 63 bytes written, then a line feed>
//   section DEFINES
//   before 26
//   ...
//   filled 4
//   code 6
//   KV2200
//   end
//
// A record of the first version, "instreg undo 1", lists no slot filled
// above: its undo never leaves the slot free below one that holds a model.
#ifndef INSTREG_UNDO_H
#define INSTREG_UNDO_H

// Inside the registration's transaction, after its writes and before its
// commit: makes the undo file runOptions.undoFile anew with what the
// transaction changed in slotSection and DEFINES. Returns 0, or 2 with the
// failure line printed (nothing is written then).
int RecordUndo(const char *slotSection);

// Puts back what the registration recorded in undoPath did, in one
// transaction over the configuration, under the lock: each section that
// still holds what it wrote gets back what it held before; one that holds
// what it held before (the registration never committed) stays. Then the
// undo file, done with, is removed. Only a record of this user's own that
// a registration can have made is used. Returns 0 (also when undoPath does
// not exist), 1 for an undo file that cannot be read or is no such record,
// 2 for the configuration's failures (or the undo file's removal), 3 when a
// section holds neither, or the slot would be left free below one that
// holds a model it did not hold before the registration, with nothing
// written; each failure with its line.
int UndoRegistration(const char *undoPath);

#endif
