// The main() of the test programs that run the tool (tool_main.cpp):
// GoogleTest's flags, --tool=PATH, which each of them needs, and the
// program's own options, which it names by defining ProgramOptions.
#ifndef INSTREG_TESTS_TOOL_MAIN_H
#define INSTREG_TESTS_TOOL_MAIN_H

#include <functional>
#include <string>
#include <vector>

#include "support/arguments.h"

namespace testing_support {

// The tool under test, from --tool, as an absolute path.
extern std::string toolPath;

// What a program takes beside --tool.
struct ProgramOptionList {
  std::vector<Option> options;
  const char *usage = ""; // of these options, for the usage line
  // Run once they are set; false where one the program needs is missing,
  // which fails the program with its usage.
  std::function<bool()> ready;
};

// Defined once by each program that links tool_main.cpp.
ProgramOptionList ProgramOptions();

} // namespace testing_support

#endif
