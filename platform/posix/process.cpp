// The POSIX backend's process services, and standard output.
#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include "errors.h"
#include "system_calls.h"

// The kernel's record of the running executable; readlink does not say how
// long the link is, so grow until the whole of it came back.
os::Error os::ModulePath(std::string *path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = posix::sys.readlinkat(AT_FDCWD, "/proc/self/exe",
                                           buffer.data(), buffer.size());
    if (length < 0)
      return posix::ErrorFromErrno(errno);
    if (std::size_t(length) < buffer.size()) {
      buffer.resize(std::size_t(length));
      *path = std::move(buffer);
      return ERROR_SUCCESS;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool os::Environment(const char *name, std::string *value) {
  const char *text = std::getenv(name);
  if (text == nullptr)
    return false;
  *value = text;
  return true;
}

// Never waits: a kernel that has not gathered enough yet says so instead.
bool os::RandomBits(std::uint64_t *value) {
  return posix::sys.getrandom(value, sizeof *value, GRND_NONBLOCK) ==
         ssize_t(sizeof *value);
}

// Linux gives transparent huge pages of 2 MiB to memory advised so, where
// they are enabled "always" or on "madvise": reading 13 MB into fresh
// memory took 4.5 ms here with 4 KiB pages and 0.7 ms with them. Only the
// stretches of 2 MiB that lie whole within the memory are advised; a
// refusal leaves small pages.
void os::PreferLargePages(void *memory, std::size_t size) {
  constexpr std::size_t kLarge = std::size_t(2) << 20;
  std::size_t misaligned = reinterpret_cast<std::uintptr_t>(memory) % kLarge;
  std::size_t skipped = misaligned == 0 ? 0 : kLarge - misaligned;
  if (size < skipped + kLarge)
    return;
  posix::sys.madvise(static_cast<char *>(memory) + skipped,
                     (size - skipped) / kLarge * kLarge, MADV_HUGEPAGE);
}

void *os::AllocateTable(std::size_t size) {
  constexpr std::size_t kLarge = std::size_t(2) << 20;
  if (size < kLarge)
    return std::malloc(size);
  if (size > SIZE_MAX - kLarge)
    return nullptr;
  // Whole large pages, so that every one of them can be advised.
  std::size_t whole = (size + kLarge - 1) / kLarge * kLarge;
  void *memory = std::aligned_alloc(kLarge, whole);
  if (memory != nullptr)
    PreferLargePages(memory, whole);
  return memory;
}

void os::FreeTable(void *memory) {
  std::free(memory);
}

void os::KeepRunningOnBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void os::WriteOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
