// The least a registration costs on Windows: the program starts, reads the
// file once, and replaces it once with the file and a new slot, through a
// temporary file beside it that is flushed to disk before it is moved over
// the original.
//
//   registration_floor FILE SLOT
//
// Exit status 0, or 1 with the failing call and its error on stderr.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/large_configuration.h"

namespace {

int Failed(const char *call) {
  std::fprintf(stderr, "%s failed: %lu\n", call, GetLastError());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registration_floor FILE SLOT\n");
    return 2;
  }
  const std::string file = argv[1];
  HANDLE in = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    return Failed("CreateFileA");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(in, &size))
    return Failed("GetFileSizeEx");
  std::string content(std::size_t(size.QuadPart), '\0');
  DWORD done = 0;
  if (!ReadFile(in, content.data(), DWORD(content.size()), &done, nullptr) ||
      done != content.size())
    return Failed("ReadFile");
  CloseHandle(in);
  content += testing_support::RegisteredSlotLines(std::atol(argv[2]));

  const std::string temp = file + ".floor";
  HANDLE out = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE)
    return Failed("CreateFileA");
  if (!WriteFile(out, content.data(), DWORD(content.size()), &done, nullptr) ||
      done != content.size())
    return Failed("WriteFile");
  if (!FlushFileBuffers(out))
    return Failed("FlushFileBuffers");
  CloseHandle(out);
  if (!MoveFileExA(temp.c_str(), file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Failed("MoveFileExA");
  return 0;
}
