// The program's path, its environment and its standard output on Windows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "system_calls.h"

namespace os {

Error ModulePath(std::string *path) {
  // GetModuleFileNameA cuts the path to the buffer without saying how long
  // it is: grow until it comes back shorter than the buffer.
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    DWORD length = win::sys.GetModuleFileNameA(nullptr, buffer.data(),
                                               DWORD(buffer.size()));
    if (length == 0)
      return win::LastError();
    if (length < buffer.size()) {
      buffer.resize(length);
      *path = std::move(buffer);
      return ERROR_SUCCESS;
    }
    if (buffer.size() >= 32768)
      return ERROR_FILENAME_EXCED_RANGE;
    buffer.assign(buffer.size() * 2, '\0');
  }
}

bool Environment(const char *name, std::string *value) {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A variable set to empty text also gives 0, without an error.
    SetLastError(ERROR_SUCCESS);
    DWORD length = win::sys.GetEnvironmentVariableA(name, buffer.data(),
                                                    DWORD(buffer.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS)
        return false; // ERROR_ENVVAR_NOT_FOUND: unset
      value->clear();
      return true;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      *value = std::move(buffer);
      return true;
    }
    buffer.assign(length, '\0'); // the size it needs, its NUL included
  }
  return false;
}

bool RandomBits(std::uint64_t *value) {
  unsigned int high = 0, low = 0;
  if (win::sys.rand_s(&high) != 0 || win::sys.rand_s(&low) != 0)
    return false;
  *value = std::uint64_t(high) << 32 | low;
  return true;
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; no
// signal ends the process.
void KeepRunningOnBrokenPipe() {}

// Large pages need a privilege few accounts hold, and memory of their
// own: the heap's small pages it is.
void PreferLargePages(void *, std::size_t) {}

void *AllocateTable(std::size_t size) {
  return std::malloc(size);
}

void FreeTable(void *memory) {
  std::free(memory);
}

// A console shows the bytes it is given in its own code page, the OEM one
// (437 or 850), where the text is in the ANSI one (1252): "Gerät" would
// show as "GerΣt". It is given the characters instead. A pipe or a file
// gets the bytes, as the C runtime's text mode writes them (and as the
// system's own profile API leaves them), for a program that reads them.
void WriteOutput(std::string_view text) {
  std::string lines;
  lines.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n')
      lines += '\r';
    lines += c;
  }
  HANDLE output = win::sys.GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE || output == nullptr)
    return;
  DWORD mode = 0;
  std::u16string wide;
  if (win::sys.GetConsoleMode(output, &mode) &&
      CodePageToUtf16(lines, &wide) == ERROR_SUCCESS) {
    for (std::size_t at = 0; at < wide.size();) {
      DWORD size = DWORD(std::min<std::size_t>(wide.size() - at, 8192));
      DWORD written = 0;
      if (!win::sys.WriteConsoleW(output, wide.data() + at, size, &written,
                                  nullptr) ||
          written == 0)
        return;
      at += written;
    }
    return;
  }
  for (std::size_t at = 0; at < lines.size();) {
    DWORD size = DWORD(std::min<std::size_t>(lines.size() - at, 1u << 20));
    DWORD written = 0;
    if (!win::sys.WriteFile(output, lines.data() + at, size, &written,
                            nullptr) ||
        written == 0)
      return;
    at += written;
  }
}

} // namespace os
