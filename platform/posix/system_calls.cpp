/*
 * Builds the table of C library functions that the POSIX backend calls through, with
 * fixed-signature wrappers where the library's own function is variadic.
 */
#include "system_calls.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace posix {
namespace {

// The C library's openat takes its mode as a variadic argument.
int OpenAt(int directory, const char *path, int flags, mode_t mode) {
  // The mode is passed on every time; openat reads it only when flags can create a file.
  return ::openat(directory, path, flags, mode);
}

// fcntl too; the table takes it for record locks only.
int Fcntl(int fd, int command, struct flock *lock) {
  return ::fcntl(fd, command, lock);
}

} // namespace

SystemCalls RealSystemCalls() {
  // Entries are matched to members by position, so they keep the header list's order: fsync and
  // close share a type, and swapping them would still compile.
  return {
      {"openat", OpenAt},
      {"fstatat", ::fstatat},
      {"fstat", ::fstat},
      {"fstatfs", ::fstatfs},
      {"readlinkat", ::readlinkat},
      {"faccessat", ::faccessat},
      {"read", ::read},
      {"write", ::write},
      {"fchmod", ::fchmod},
      {"fchown", ::fchown},
      {"fsync", ::fsync},
      {"close", ::close},
      {"renameat", ::renameat},
      {"renameat2", ::renameat2},
      {"linkat", ::linkat},
      {"unlinkat", ::unlinkat},
      {"flock", ::flock},
      {"fcntl", Fcntl},
      {"clock_gettime", ::clock_gettime},
      {"getrandom", ::getrandom},
      {"madvise", ::madvise},
      {"fdopendir", ::fdopendir},
      {"readdir", ::readdir},
      {"closedir", ::closedir},
      {"flistxattr", ::flistxattr},
      {"fgetxattr", ::fgetxattr},
      {"fsetxattr", ::fsetxattr},
      {"fremovexattr", ::fremovexattr},
  };
}

// Filled during static initialization, whose order across source files is unspecified, so another
// file's static initializer cannot rely on it.
SystemCalls sys = RealSystemCalls();

} // namespace posix
