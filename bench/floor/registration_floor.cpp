// The least a registration can cost, as a program that starts as the tool
// does (see least_registration.h): it reads the file once and replaces it
// once with the file and a new slot.
//
//   registration_floor FILE SLOT
//
// Exit status 0, or 1 with the failing call and its error on stderr.
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "least_registration.h"
#include "support/large_configuration.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registration_floor FILE SLOT\n");
    return 2;
  }
  const char *failed = bench::LeastRegistration(
      argv[1], testing_support::RegisteredSlotLines(std::atol(argv[2])));
  if (failed == nullptr)
    return 0;
#ifdef _WIN32
  std::fprintf(stderr, "%s failed: %lu\n", failed, GetLastError());
#else
  std::fprintf(stderr, "%s failed: %s\n", failed, std::strerror(errno));
#endif
  return 1;
}
