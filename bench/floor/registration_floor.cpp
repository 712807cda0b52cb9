// The least a registration can cost: the program starts, reads the file
// once, and replaces it once with the file and a new slot, through a
// temporary file beside it that is flushed to disk before it is renamed
// over the original (and, on Linux, the directory flushed after).
//
//   registration_floor FILE SLOT
//
// Exit status 0, or 1 with the failing call and its error on stderr.
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/large_configuration.h"

namespace {

#ifdef _WIN32
int Failed(const char *call) {
  std::fprintf(stderr, "%s failed: %lu\n", call, GetLastError());
  return 1;
}

int Floor(const std::string &file, long slot) {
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
  content += testing_support::RegisteredSlotLines(slot);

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
#else
int Failed(const char *call) {
  std::fprintf(stderr, "%s failed: %s\n", call, std::strerror(errno));
  return 1;
}

int Floor(const std::string &file, long slot) {
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0)
    return Failed("open");
  std::string content(std::size_t(st.st_size), '\0');
  if (read(in, content.data(), content.size()) != ssize_t(content.size()) ||
      close(in) != 0)
    return Failed("read");
  content += testing_support::RegisteredSlotLines(slot);
  const std::string temp = file + ".floor";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0 ||
      write(out, content.data(), content.size()) != ssize_t(content.size()) ||
      fsync(out) != 0 || close(out) != 0)
    return Failed("write");
  if (rename(temp.c_str(), file.c_str()) != 0)
    return Failed("rename");
  std::string directory = file.substr(0, file.rfind('/') + 1) + ".";
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0)
    return Failed("fsync of the directory");
  return 0;
}
#endif

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registration_floor FILE SLOT\n");
    return 2;
  }
  return Floor(argv[1], std::atol(argv[2]));
}
