// GetPrivateProfileStringA and WritePrivateProfileStringA on POSIX.
//
// Map of this file:
//   - FileStamp and the cache: each file read stays parsed in memory; every
//     operation stats the path and reuses the parsed file when its identity,
//     size and times are unchanged, so a change by another program is seen
//     while a run of many reads parses the file once.
//   - Load: open and read a regular file, never blocking on anything else.
//   - TempFile: the atomic replacement of a file.
//   - The two API functions.
#include "platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "last_error.h"
#include "paths.h"
#include "profile_document.h"
#include "system_calls.h"

namespace posix {
namespace {

// What tells one version of a file on disk from another.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  explicit FileStamp(const struct stat &st)
      : device(st.st_dev), inode(st.st_ino), size(st.st_size),
        modified(st.st_mtim), changed(st.st_ctim) {}

  bool SameFile(const FileStamp &other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileStamp &other) const {
    return SameFile(other) && size == other.size &&
           modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

struct CachedFile {
  FileStamp stamp;
  std::shared_ptr<ProfileDocument> document;
};

// A run reads two files; a few entries are plenty.
constexpr std::size_t kCacheEntries = 4;
std::vector<CachedFile> cache;

// Keeps document as the content of the file with that stamp. A document
// belongs to one file: a write edits it in place and files it again under
// the stamp of the file renamed into place.
void Remember(const FileStamp &stamp,
              const std::shared_ptr<ProfileDocument> &document) {
  cache.erase(std::remove_if(cache.begin(), cache.end(),
                             [&](const CachedFile &entry) {
                               return entry.stamp.SameFile(stamp) ||
                                      entry.document == document;
                             }),
              cache.end());
  if (cache.size() == kCacheEntries)
    cache.erase(cache.begin());
  cache.push_back({stamp, document});
}

void Forget(const std::shared_ptr<ProfileDocument> &document) {
  cache.erase(std::remove_if(cache.begin(), cache.end(),
                             [&](const CachedFile &entry) {
                               return entry.document == document;
                             }),
              cache.end());
}

std::shared_ptr<ProfileDocument> Recall(const FileStamp &stamp) {
  for (const CachedFile &entry : cache)
    if (entry.stamp == stamp)
      return entry.document;
  return nullptr;
}

// The code for a path that could not be had: a missing file and a missing
// directory on the way to it are told apart as on Windows.
DWORD PathError(const std::string &path, int error) {
  if (error == ENOENT) {
    struct stat st;
    if (stat(DirectoryOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return ERROR_PATH_NOT_FOUND;
  }
  return ErrorFromErrno(error);
}

struct Loaded {
  std::shared_ptr<ProfileDocument> document;
  DWORD error = ERROR_SUCCESS;
};

// The parsed file at path. Anything but a regular file is refused before it
// is opened, and opened without blocking in case it was swapped for a FIFO
// in between.
Loaded Load(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return {nullptr, PathError(path, errno)};
  if (!S_ISREG(st.st_mode))
    return {nullptr, ERROR_ACCESS_DENIED};
  if (auto document = Recall(FileStamp(st)))
    return {document, ERROR_SUCCESS};

  int fd =
      sys.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0)
    return {nullptr, PathError(path, errno)};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys.close(fd);
    return {nullptr, ERROR_ACCESS_DENIED};
  }
  // Room for a few edits, so that they need not move the whole file.
  std::string bytes;
  bytes.reserve(std::size_t(st.st_size) + 4096);
  char chunk[65536];
  for (;;) {
    ssize_t count = sys.read(fd, chunk, sizeof chunk);
    if (count == 0)
      break;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      DWORD error = ErrorFromErrno(errno);
      sys.close(fd);
      return {nullptr, error};
    }
    bytes.append(chunk, std::size_t(count));
  }
  // Closing a descriptor that was only read from cannot lose data.
  sys.close(fd);

  auto document = std::make_shared<ProfileDocument>(std::move(bytes));
  // Stamp it as it was when opened: if it changed while being read, the
  // next call sees another stamp and reads it again.
  Remember(FileStamp(st), document);
  return {document, ERROR_SUCCESS};
}

// A file beside the target that is removed again unless Commit() renamed
// it over the target.
class TempFile {
public:
  explicit TempFile(const std::string &target) : target_(target) {
    std::string prefix =
        DirectoryOf(target) + "/" + TempPrefixFor(NameOf(target));
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      path_ = prefix + std::to_string(getpid()) + "." + std::to_string(attempt);
      fd_ =
          sys.open(path_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0 || errno != EEXIST)
        break;
    }
    if (fd_ < 0)
      error_ = ErrorFromErrno(errno);
    created_ = fd_ >= 0;
  }

  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  ~TempFile() {
    if (fd_ >= 0)
      sys.close(fd_);
    if (created_ && !committed_)
      sys.unlink(path_.c_str());
  }

  bool created() const { return created_; }
  DWORD error() const { return error_; }

  // Writes everything, hands it to the disk and closes the file; false with
  // error() set when any step fails.
  template <std::size_t N>
  bool WriteAll(const std::array<std::string_view, N> &pieces,
                const struct stat *like) {
    for (std::string_view bytes : pieces)
      while (!bytes.empty()) {
        ssize_t count = sys.write(fd_, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
          continue;
        if (count <= 0)
          return Fail(count < 0 ? errno : ENOSPC);
        bytes.remove_prefix(std::size_t(count));
      }
    if (like) {
      // Owner first: changing it may clear the set-id bits that fchmod
      // then puts back. Only the superuser may give a file away, and a user
      // may set only a group of their own, so refusal is expected and
      // leaves the file with the user's own ownership.
      if (like->st_uid != geteuid() || like->st_gid != getegid())
        if (sys.fchown(fd_, like->st_uid, like->st_gid) != 0)
          sys.fchown(fd_, uid_t(-1), like->st_gid);
      if (sys.fchmod(fd_, like->st_mode & 07777) != 0)
        return Fail(errno);
    } else {
      mode_t mask = umask(0);
      umask(mask);
      if (sys.fchmod(fd_, 0666 & ~mask) != 0)
        return Fail(errno);
    }
    if (sys.fsync(fd_) != 0)
      return Fail(errno);
    if (fstat(fd_, &written_) != 0)
      return Fail(errno);
    // A failed close may mean lost data (NFS reports write errors there);
    // the descriptor is gone either way, so it is never closed twice.
    int fd = std::exchange(fd_, -1);
    if (sys.close(fd) != 0)
      return Fail(errno);
    return true;
  }

  bool Commit() {
    if (sys.rename(path_.c_str(), target_.c_str()) != 0)
      return Fail(errno);
    committed_ = true;
    // Make the rename itself durable. The new file is already in place, so
    // a failure here is no reason to report the write as failed.
    int directory = ::open(DirectoryOf(target_).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      (void)::fsync(directory);
      ::close(directory);
    }
    return true;
  }

  const struct stat &written() const { return written_; }

private:
  bool Fail(int error) {
    error_ = ErrorFromErrno(error);
    return false;
  }

  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
  DWORD error_ = ERROR_SUCCESS;
  struct stat written_ {};
};

bool HasLineBreak(const char *text) {
  return std::strpbrk(text, "\r\n");
}

// Where a write must go: the file a symbolic link names, so that the link
// stays a link.
bool ResolveTarget(const std::string &path, std::string *target, DWORD *error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int failure = errno;
    *error = PathError(path, failure);
    if (failure != ENOENT || *error != ERROR_FILE_NOT_FOUND)
      return false;
    *target = path; // a new file in an existing directory
    return true;
  }
  if (!S_ISLNK(st.st_mode)) {
    *target = path;
    return true;
  }
  char *resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    *error = ErrorFromErrno(errno);
    return false;
  }
  *target = resolved;
  std::free(resolved);
  return true;
}

} // namespace
} // namespace posix

DWORD GetPrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                               LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
  if (sectionName == nullptr || buffer == nullptr || fileName == nullptr ||
      size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  posix::Loaded loaded = posix::Load(fileName);
  DWORD error = loaded.error;
  if (loaded.document && loaded.document->IsUtf16()) {
    loaded.document.reset();
    error = ERROR_NOT_SUPPORTED;
  }

  if (keyName == nullptr) {
    if (size < 2) {
      buffer[0] = '\0';
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::string names;
    if (loaded.document)
      names = loaded.document->KeyNames(sectionName);
    SetLastError(error);
    // The list and its closing NUL must fit with a byte to spare.
    if (names.size() + 1 >= size) {
      std::memcpy(buffer, names.data(), size - 2);
      buffer[size - 2] = '\0';
      return size - 2;
    }
    std::memcpy(buffer, names.data(), names.size());
    buffer[names.size()] = '\0';
    return DWORD(names.size());
  }

  std::string value;
  if (loaded.document) {
    if (auto found = loaded.document->Value(sectionName, keyName)) {
      value = std::move(*found);
    } else {
      error = ERROR_FILE_NOT_FOUND;
    }
  }
  if (error != ERROR_SUCCESS) {
    std::string_view fallback = defaultValue ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ')
      fallback.remove_suffix(1);
    value = fallback;
  }
  SetLastError(error);
  std::size_t copied = std::min<std::size_t>(value.size(), size - 1);
  std::memcpy(buffer, value.data(), copied);
  buffer[copied] = '\0';
  return DWORD(copied);
}

BOOL WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                LPCSTR value, LPCSTR fileName) {
  if (sectionName == nullptr || keyName == nullptr || value == nullptr ||
      fileName == nullptr || posix::HasLineBreak(sectionName) ||
      posix::HasLineBreak(keyName) || posix::HasLineBreak(value) ||
      !posix::IsKeyLine(keyName, value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  std::string target;
  DWORD error = ERROR_SUCCESS;
  if (!posix::ResolveTarget(fileName, &target, &error)) {
    SetLastError(error);
    return 0;
  }

  struct stat existing;
  bool exists = stat(target.c_str(), &existing) == 0;
  std::shared_ptr<posix::ProfileDocument> document;
  if (exists) {
    // Read-only means read-only, also for the superuser, whom the kernel
    // would let write a file without any write permission bit.
    if (!S_ISREG(existing.st_mode) || (existing.st_mode & 0222) == 0 ||
        faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    posix::Loaded loaded = posix::Load(target);
    if (!loaded.document) {
      SetLastError(loaded.error);
      return 0;
    }
    if (loaded.document->IsUtf16()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return 0;
    }
    document = loaded.document;
  } else {
    document = std::make_shared<posix::ProfileDocument>(std::string());
  }

  std::optional<posix::ProfileDocument::Change> change =
      document->WithValue(posix::TrimBlanks(sectionName),
                          posix::TrimBlanks(keyName), posix::TrimBlanks(value));
  if (!change) {
    SetLastError(ERROR_SUCCESS);
    return 1; // it holds that value already
  }

  if (document->AddsByteOrderMark(*change)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  posix::TempFile temp(target);
  if (!temp.created() ||
      !temp.WriteAll(document->Edited(*change), exists ? &existing : nullptr) ||
      !temp.Commit()) {
    SetLastError(temp.error());
    return 0;
  }

  // Keep the new content parsed for the next call, provided the file now at
  // the path is still the one just renamed there.
  struct stat now;
  if (stat(target.c_str(), &now) == 0 &&
      posix::FileStamp(now).SameFile(posix::FileStamp(temp.written()))) {
    document->Adopt(*change);
    posix::Remember(posix::FileStamp(now), document);
  } else {
    posix::Forget(document);
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}
