// The project's profile operations for the Windows backend's test, which
// sees <windows.h> and so cannot see platform.h's operations of the same
// names: a translation unit of their own calls them.
#ifndef INSTREG_TESTS_WIN_PROFILE_OPERATIONS_H
#define INSTREG_TESTS_WIN_PROFILE_OPERATIONS_H

#include <cstdint>
#include <string>

namespace project {

// WritePrivateProfileStringA: whether it wrote, and its last error.
bool Write(const char *section, const char *key, const char *value,
           const std::string &file, std::uint32_t *error);

// GetPrivateProfileStringA with the default "DEF", and its last error.
std::string Read(const char *section, const char *key, const std::string &file,
                 std::uint32_t *error);

// AcquireRegistrationLock: whether held (or nothing to protect).
bool Lock(const std::string &file, std::uint32_t timeoutMilliseconds,
          std::uint32_t *error);
void Unlock();

// BeginProfileTransaction, CommitProfileTransaction (whether committed, and
// its last error) and EndProfileTransaction.
void Begin();
bool Commit(std::uint32_t *error);
void End();

} // namespace project

#endif
