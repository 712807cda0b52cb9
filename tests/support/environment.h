// Setting the tests' own environment, and which backend they run against.
#ifndef INSTREG_TESTS_ENVIRONMENT_H
#define INSTREG_TESTS_ENVIRONMENT_H

#include <string>

namespace testing_support {

// True in the build against the system's own profile API (the oracle, on
// Windows), false against the project's layer on every system. Rows where
// the project's layer does better than the system's on purpose give both
// answers and pick by this.
#if defined(INSTREG_SYSTEM_PROFILE_API)
inline constexpr bool kSystemApi = true;
#else
inline constexpr bool kSystemApi = false;
#endif

// True on Windows, where paths and some answers of the system differ.
#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

template <typename T> T ByBackend(T ours, T system) {
  return kSystemApi ? system : ours;
}

// Holds the file at path open without sharing it (Windows), as another
// program may, until the object goes; elsewhere nothing.
class HeldWithoutSharing {
public:
  explicit HeldWithoutSharing(const std::string &path);
  // Closes the handle on Windows; nothing to do elsewhere.
  ~HeldWithoutSharing(); // NOLINT(performance-trivially-destructible)
  HeldWithoutSharing(const HeldWithoutSharing &) = delete;
  HeldWithoutSharing &operator=(const HeldWithoutSharing &) = delete;
  bool held() const { return handle_ != nullptr; }

private:
  void *handle_ = nullptr;
};

// A value read through the system's own profile API (Windows only): what
// the framework's other programs will read from a file the project's layer
// wrote. The default "<none>" when missing.
std::string SystemValue(const std::string &file, const std::string &section,
                        const std::string &key);

void SetVariable(const std::string &name, const std::string &value);
void UnsetVariable(const std::string &name);

// Bytes shown with escapes, for failure messages.
std::string Escaped(const std::string &bytes);

} // namespace testing_support

#endif
