/*
 * Checks command-line arguments in turn against the caller's options and stores through the
 * pointer of the matching entry. The first argument that fits none ends the parse, with earlier
 * ones already stored.
 */
#include "arguments.h"

#include <cstdio>

namespace testing_support {

namespace {

bool Apply(const std::string &argument, const std::vector<Option> &options) {
  if (argument.rfind("--", 0) != 0)
    return false;
  std::string::size_type equals = argument.find('=');
  // In "--root=/tmp" equals is 6, so the name is the 4 characters from index 2, "root".
  std::string name = argument.substr(
      2, equals == std::string::npos ? std::string::npos : equals - 2);
  for (const Option &option : options) {
    if (option.name != name)
      continue;
    if (option.value && equals != std::string::npos) {
      *option.value = argument.substr(equals + 1);
      return true;
    }
    if (option.flag && equals == std::string::npos) {
      *option.flag = true;
      return true;
    }
    // The first entry of that name decides; a bare value option is refused.
    return false;
  }
  return false;
}

} // namespace

bool ParseOptions(int argc, char **argv, const std::vector<Option> &options,
                  const char *usage) {
  for (int i = 1; i < argc; ++i) {
    if (!Apply(argv[i], options)) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      PrintUsage(argv[0], usage);
      return false;
    }
  }
  return true;
}

void PrintUsage(const char *program, const char *usage) {
  std::fprintf(stderr, "usage: %s %s\n", program, usage);
}

} // namespace testing_support
