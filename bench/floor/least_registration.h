// The least a registration can cost, for the floor program and for the
// benchmark's floor in its own process: the file read once into a buffer
// of its size and the slot's, which nothing fills first, the slot put after
// it, and the buffer written once to a temporary file beside it that is
// flushed to disk before it is renamed over the original (on Linux the
// directory flushed after). Fresh memory costs its first touch: the read
// is the only pass over the file's bytes in memory, the write the only
// other.
#ifndef INSTREG_BENCH_LEAST_REGISTRATION_H
#define INSTREG_BENCH_LEAST_REGISTRATION_H

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace bench {

// Returns nullptr, or the call that failed (with errno or the last error
// set by it).
#ifdef _WIN32
inline const char *LeastRegistration(const std::string &file,
                                     const std::string &slot) {
  HANDLE in = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    return "CreateFileA";
  LARGE_INTEGER size;
  if (!GetFileSizeEx(in, &size))
    return "GetFileSizeEx";
  std::size_t length = std::size_t(size.QuadPart);
  std::unique_ptr<char[]> buffer(new char[length + slot.size()]);
  DWORD done = 0;
  if (!ReadFile(in, buffer.get(), DWORD(length), &done, nullptr) ||
      done != length)
    return "ReadFile";
  CloseHandle(in);
  std::memcpy(buffer.get() + length, slot.data(), slot.size());
  length += slot.size();

  const std::string temp = file + ".floor";
  HANDLE out = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE)
    return "CreateFileA";
  if (!WriteFile(out, buffer.get(), DWORD(length), &done, nullptr) ||
      done != length)
    return "WriteFile";
  if (!FlushFileBuffers(out))
    return "FlushFileBuffers";
  CloseHandle(out);
  if (!MoveFileExA(temp.c_str(), file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return "MoveFileExA";
  return nullptr;
}
#else
inline const char *LeastRegistration(const std::string &file,
                                     const std::string &slot) {
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0)
    return "open";
  std::size_t length = std::size_t(st.st_size);
  std::unique_ptr<char[]> buffer(new char[length + slot.size()]);
  // One read gives a regular file whole, up to 2 GiB.
  if (read(in, buffer.get(), length) != ssize_t(length) || close(in) != 0)
    return "read";
  std::memcpy(buffer.get() + length, slot.data(), slot.size());
  length += slot.size();
  const std::string temp = file + ".floor";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0 || write(out, buffer.get(), length) != ssize_t(length) ||
      fsync(out) != 0 || close(out) != 0)
    return "write";
  if (rename(temp.c_str(), file.c_str()) != 0)
    return "rename";
  std::string directory = file.substr(0, file.rfind('/') + 1) + ".";
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0)
    return "fsync of the directory";
  return nullptr;
}
#endif

} // namespace bench

#endif
