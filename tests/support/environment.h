// Setting the tests' own environment, and which backend they run against.
#ifndef INSTREG_TESTS_ENVIRONMENT_H
#define INSTREG_TESTS_ENVIRONMENT_H

#include <string>

namespace testing_support {

// True in the build against the Windows API. Rows where the two backends
// differ on purpose give both answers and pick by this.
#if defined(_WIN32)
inline constexpr bool kWindowsBackend = true;
#else
inline constexpr bool kWindowsBackend = false;
#endif

template <typename T> T ByBackend(T posix, T windows) {
  return kWindowsBackend ? windows : posix;
}

void SetVariable(const std::string &name, const std::string &value);
void UnsetVariable(const std::string &name);

// Bytes shown with escapes, for failure messages.
std::string Escaped(const std::string &bytes);

} // namespace testing_support

#endif
