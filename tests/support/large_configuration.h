// A configuration as a real host has it, for the benchmark and the kill
// test: slots of ModelCode and four attributes each, CRLF, about 130 bytes
// a slot; and the description of a new model with five attributes.
#ifndef INSTREG_TESTS_LARGE_CONFIGURATION_H
#define INSTREG_TESTS_LARGE_CONFIGURATION_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace testing_support {

// The lines of slots INSTR1 to INSTRslots.
inline std::string SlotLines(long slots) {
  std::string text;
  text.reserve(std::size_t(slots) * 140);
  char slot[512];
  for (long n = 1; n <= slots; ++n) {
    std::snprintf(slot, sizeof slot,
                  "[INSTR%ld]\r\nModelCode=KV%06ld\r\n"
                  "Description=Korveld model %ld\r\n"
                  "Manufacturer=Korveld\r\nDriver=kv%06ld_64.dll\r\n"
                  "Interface=GPIB\r\n",
                  n, n, n, n);
    text += slot;
  }
  return text;
}

inline constexpr char kNewModelDescription[] =
    "[INSTR]\r\nModelCode=NEWMODEL\r\n"
    "Description=The new model under test\r\n"
    "Manufacturer=Korveld Instruments\r\n"
    "Driver=newmodel_64.dll\r\n"
    "Interface=GPIB,USB,LAN\r\n"
    "Firmware=1.0.0\r\n";

// The section a registration of kNewModelDescription into a configuration
// of slots - 1 slots adds: what the benchmark's floors write besides the
// file they read.
inline std::string RegisteredSlotLines(long slot) {
  return "[INSTR" + std::to_string(slot) +
         "]\r\nModelCode=NEWMODEL\r\n"
         "Description=The new model under test\r\n"
         "Manufacturer=Korveld Instruments\r\n"
         "Driver=newmodel_64.dll\r\n"
         "Interface=GPIB,USB,LAN\r\n"
         "Firmware=1.0.0\r\n";
}

} // namespace testing_support

#endif
