// The command line of a test program, after GoogleTest has taken its own
// flags.
#ifndef INSTREG_TESTS_ARGUMENTS_H
#define INSTREG_TESTS_ARGUMENTS_H

#include <string>
#include <vector>

namespace testing_support {

// One option a program knows: --name=VALUE into value, or --name alone
// into flag.
struct Option {
  std::string name; // without the leading "--"
  std::string *value = nullptr;
  bool *flag = nullptr;
};

// Sets what each argument names. An argument no option knows is an error,
// not something to pass over: a misspelt option would otherwise drop a
// part of the test without a word. On an error prints the usage on
// standard error and returns false.
bool ParseOptions(int argc, char **argv, const std::vector<Option> &options,
                  const char *usage);

// Prints "usage: PROGRAM USAGE" on standard error; for the programs'
// own checks of what they need.
void PrintUsage(const char *program, const char *usage);

} // namespace testing_support

#endif
