/*
 * Forwards to platform.h's profile, lock and transaction functions, pairing each result with the
 * last error left behind. The last error is set to 0xdeadbeef first, so that value coming back
 * means the call set none.
 */
#include "win_profile_operations.h"

#include "platform.h"

namespace project {

bool Write(const char *section, const char *key, const char *value,
           const std::string &file, std::uint32_t *error) {
  SetLastError(0xdeadbeef);
  // The error is fetched right after the call, before another call can replace it.
  BOOL written = WritePrivateProfileStringA(section, key, value, file.c_str());
  *error = GetLastError();
  return written != 0;
}

std::string Read(const char *section, const char *key, const std::string &file,
                 std::uint32_t *error) {
  char buffer[256];
  SetLastError(0xdeadbeef);
  GetPrivateProfileStringA(section, key, "DEF", buffer, sizeof buffer,
                           file.c_str());
  *error = GetLastError();
  // Copies up to the first null into a string, so the caller holds nothing of this stack buffer.
  return buffer;
}

bool Lock(const std::string &file, std::uint32_t timeoutMilliseconds,
          std::uint32_t *error) {
  SetLastError(0xdeadbeef);
  BOOL held = AcquireRegistrationLock(file.c_str(), timeoutMilliseconds);
  *error = GetLastError();
  return held != 0;
}

void Unlock() {
  ReleaseRegistrationLock();
}

void Begin() {
  BeginProfileTransaction();
}

bool Commit(std::uint32_t *error) {
  SetLastError(0xdeadbeef);
  BOOL committed = CommitProfileTransaction();
  *error = GetLastError();
  return committed != 0;
}

void End() {
  EndProfileTransaction();
}

} // namespace project
