// GetPrivateProfileStringA and WritePrivateProfileStringA on POSIX.
//
// Map of this file:
//   - FileStamp and the cache: each file read stays parsed in memory; every
//     operation looks at the file again and reuses the parsed copy when its
//     identity, size and times are unchanged, so a change by another
//     program is seen while a run of many reads parses the file once.
//   - Loading: a file for reading, and a file to be edited, with its
//     checks; both through one descriptor, opened from the directory that
//     the path was resolved to.
//   - TempFile and its access control: the atomic replacement of a file.
//   - The two API functions, which never let an exception out: running out
//     of memory is ERROR_NOT_ENOUGH_MEMORY like any other failure.
#include "platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "file_access.h"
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
  // The same file with the same content, though its change time may differ
  // (a rename sets it).
  bool SameContent(const FileStamp &other) const {
    return SameFile(other) && size == other.size &&
           modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
  bool operator==(const FileStamp &other) const {
    return SameContent(other) && changed.tv_sec == other.changed.tv_sec &&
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

struct Loaded {
  std::shared_ptr<ProfileDocument> document;
  DWORD error = ERROR_SUCCESS;
};

// The parsed content of the open file fd, whose status is st.
Loaded Parse(int fd, const struct stat &st) {
  if (auto document = Recall(FileStamp(st)))
    return {document, ERROR_SUCCESS};
  std::string bytes;
  if (DWORD error = ReadWholeFile(fd, st, &bytes))
    return {nullptr, error};
  auto document = std::make_shared<ProfileDocument>(std::move(bytes));
  if (document->IsUtf16())
    return {nullptr, ERROR_NOT_SUPPORTED};
  // Stamped as it was when opened: if it changed while being read, the
  // next call sees another stamp and reads it again.
  Remember(FileStamp(st), document);
  return {document, ERROR_SUCCESS};
}

// The parsed file at path, for reading.
Loaded LoadForReading(const std::string &path) {
  // A slot search reads one unchanged file many times: one look at it
  // tells whether the parsed copy still holds. Anything but a regular file
  // under the name takes the long way, which follows links and reports.
  struct stat st;
  if (sys.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode))
    if (auto document = Recall(FileStamp(st)))
      return {document, ERROR_SUCCESS};

  ResolvedPath resolved;
  if (DWORD error = ResolvePath(path, &resolved))
    return {nullptr, error};
  Descriptor fd;
  if (DWORD error = OpenRegularFile(resolved, &fd, &st))
    return {nullptr, error};
  return Parse(fd.get(), st);
}

// The file a write is going to replace, open, with its checks done.
struct Editing {
  Descriptor fd;
  struct stat st {};
  std::shared_ptr<ProfileDocument> document;
};

// Read-only means read-only, also for the superuser, whom the kernel would
// let write a file without any write permission bit. A file with a second
// hard link is refused: replacing it would part the two names, and writing
// it in place would give up the guarantee that a crash leaves it whole.
DWORD OpenForEditing(ResolvedPath &resolved, Editing *editing) {
  if (DWORD error = OpenRegularFile(resolved, &editing->fd, &editing->st))
    return error;
  // From here on the file is the one open, whatever the name stands for.
  resolved.entry = editing->st;
  const struct stat &st = editing->st;
  if ((st.st_mode & 0222) == 0)
    return ERROR_ACCESS_DENIED;
  if (st.st_nlink > 1)
    return ERROR_NOT_SUPPORTED;
  if (sys.faccessat(editing->fd.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) !=
      0)
    return ErrorFromErrno(errno);
  Loaded loaded = Parse(editing->fd.get(), st);
  editing->document = loaded.document;
  return loaded.error;
}

// The names of the extended attributes of fd, each followed by a NUL. A
// file system without them has none.
DWORD AttributeNames(int fd, std::string *names) {
  for (;;) {
    ssize_t size = sys.flistxattr(fd, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP ? ERROR_SUCCESS : ErrorFromErrno(errno);
    names->assign(std::size_t(size), '\0');
    if (size == 0)
      return ERROR_SUCCESS;
    size = sys.flistxattr(fd, names->data(), names->size());
    if (size >= 0) {
      names->resize(std::size_t(size));
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) // ERANGE: one was added in between
      return ErrorFromErrno(errno);
  }
}

DWORD CopyAttribute(int from, int to, const char *name) {
  std::string value;
  for (;;) {
    ssize_t size = sys.fgetxattr(from, name, nullptr, 0);
    if (size < 0)
      return ErrorFromErrno(errno);
    value.assign(std::size_t(size), '\0');
    size = sys.fgetxattr(from, name, value.data(), value.size());
    if (size >= 0) {
      value.resize(std::size_t(size));
      break;
    }
    if (errno != ERANGE)
      return ErrorFromErrno(errno);
  }
  if (sys.fsetxattr(to, name, value.data(), value.size(), 0) != 0)
    return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// Gives `to` exactly the extended attributes of `from`, the access control
// list among them: the ones it inherited from the directory go.
DWORD CopyAttributes(int from, int to) {
  std::string wanted, present;
  if (DWORD error = AttributeNames(from, &wanted))
    return error;
  if (DWORD error = AttributeNames(to, &present))
    return error;
  auto contains = [](const std::string &names, const char *name) {
    for (const char *n = names.c_str(); n < names.c_str() + names.size();
         n += std::strlen(n) + 1)
      if (std::strcmp(n, name) == 0)
        return true;
    return false;
  };
  for (const char *name = present.c_str();
       name < present.c_str() + present.size(); name += std::strlen(name) + 1)
    if (!contains(wanted, name) && sys.fremovexattr(to, name) != 0)
      return ErrorFromErrno(errno);
  for (const char *name = wanted.c_str(); name < wanted.c_str() + wanted.size();
       name += std::strlen(name) + 1)
    if (DWORD error = CopyAttribute(from, to, name))
      return error;
  return ERROR_SUCCESS;
}

// A file beside the target, in the target's directory, that is removed
// again unless Commit() renamed it over the target.
class TempFile {
public:
  explicit TempFile(const ResolvedPath &target) : target_(target) {
    std::string prefix = TempPrefixFor(target.name);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      name_ = prefix + std::to_string(getpid()) + "." + std::to_string(attempt);
      fd_ = Descriptor(sys.openat(
          target.directory.get(), name_.c_str(),
          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_ || errno != EEXIST)
        break;
    }
    if (!fd_)
      error_ = ErrorFromErrno(errno);
    created_ = bool(fd_);
  }

  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  ~TempFile() {
    fd_.reset();
    if (created_ && !committed_)
      sys.unlinkat(target_.directory.get(), name_.c_str(), 0);
  }

  bool created() const { return created_; }
  DWORD error() const { return error_; }

  template <std::size_t N>
  bool Write(const std::array<std::string_view, N> &pieces) {
    for (std::string_view bytes : pieces)
      while (!bytes.empty()) {
        ssize_t count = sys.write(fd_.get(), bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
          continue;
        if (count <= 0)
          return Fail(count < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL);
        bytes.remove_prefix(std::size_t(count));
      }
    return true;
  }

  // Who may read and write it: as the file it replaces (like, open as
  // likeFd), or as a new file.
  bool TakeAccessOf(const struct stat *like, int likeFd) {
    if (!like) {
      mode_t mask = umask(0);
      umask(mask);
      return sys.fchmod(fd_.get(), 0666 & ~mask) == 0 ||
             Fail(ErrorFromErrno(errno));
    }
    // Owner first: changing it may clear the set-id bits that fchmod then
    // puts back. Only the superuser may give a file away, and a user may
    // set only a group of their own, so refusal is expected and leaves the
    // file with the user's own ownership.
    if (like->st_uid != geteuid() || like->st_gid != getegid())
      if (sys.fchown(fd_.get(), like->st_uid, like->st_gid) != 0)
        sys.fchown(fd_.get(), uid_t(-1), like->st_gid);
    // The access control list before the mode: the file is never open to
    // more users than the one it replaces, not even for a moment. The mode
    // then agrees with the list (its group bits are the list's mask).
    if (DWORD error = CopyAttributes(likeFd, fd_.get()))
      return Fail(error);
    return sys.fchmod(fd_.get(), like->st_mode & 07777) == 0 ||
           Fail(ErrorFromErrno(errno));
  }

  // Hands everything to the disk and closes the file.
  bool Finish() {
    if (sys.fsync(fd_.get()) != 0)
      return Fail(ErrorFromErrno(errno));
    if (sys.fstat(fd_.get(), &written_) != 0)
      return Fail(ErrorFromErrno(errno));
    // A failed close may mean lost data (NFS reports write errors there);
    // the descriptor is gone either way, so it is never closed twice.
    if (sys.close(fd_.release()) != 0)
      return Fail(ErrorFromErrno(errno));
    return true;
  }

  // Renames it over the target, provided the target's name still stands
  // for the file that was read.
  bool Commit() {
    if (DWORD error = CheckUnchanged(target_))
      return Fail(error);
    int directory = target_.directory.get();
    if (sys.renameat(directory, name_.c_str(), directory,
                     target_.name.c_str()) != 0)
      return Fail(ErrorFromErrno(errno));
    committed_ = true;
    // Make the rename itself durable. The new file is already in place, so
    // a failure here is no reason to report the write as failed.
    Descriptor listing;
    if (OpenDirectoryForReading(target_, &listing) == ERROR_SUCCESS)
      (void)sys.fsync(listing.get());
    return true;
  }

  const struct stat &written() const { return written_; }

private:
  bool Fail(DWORD error) {
    error_ = error;
    return false;
  }

  const ResolvedPath &target_;
  std::string name_;
  Descriptor fd_;
  bool created_ = false;
  bool committed_ = false;
  DWORD error_ = ERROR_SUCCESS;
  struct stat written_ {};
};

bool HasLineBreak(const char *text) {
  return std::strpbrk(text, "\r\n");
}

// Keeps the new content parsed for the next call, provided the file now at
// the name is still the one just renamed there.
void Recache(const ResolvedPath &target, const TempFile &temp,
             const std::shared_ptr<ProfileDocument> &document,
             const ProfileDocument::Change &change) {
  struct stat now;
  FileStamp written(temp.written());
  if (sys.fstatat(target.directory.get(), target.name.c_str(), &now,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
      FileStamp(now).SameContent(written)) {
    document->Adopt(change);
    Remember(FileStamp(now), document);
  } else {
    Forget(document);
  }
}

DWORD ReadValue(LPCSTR sectionName, LPCSTR keyName, LPCSTR defaultValue,
                LPSTR buffer, DWORD size, LPCSTR fileName) {
  Loaded loaded = LoadForReading(fileName);
  DWORD error = loaded.error;
  std::string value;
  if (loaded.document) {
    if (auto found = loaded.document->Value(sectionName, keyName))
      value = std::move(*found);
    else
      error = ERROR_FILE_NOT_FOUND;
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

DWORD ReadKeyNames(LPCSTR sectionName, LPSTR buffer, DWORD size,
                   LPCSTR fileName) {
  if (size < 2) {
    buffer[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Loaded loaded = LoadForReading(fileName);
  std::string names;
  if (loaded.document)
    names = loaded.document->KeyNames(sectionName);
  SetLastError(loaded.error);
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

DWORD WriteValue(LPCSTR sectionName, LPCSTR keyName, LPCSTR value,
                 LPCSTR fileName) {
  ResolvedPath target;
  if (DWORD error = ResolvePath(fileName, &target))
    return error;
  Editing editing;
  if (target.exists) {
    if (DWORD error = OpenForEditing(target, &editing))
      return error;
  } else if (target.throughLink) {
    return ERROR_FILE_NOT_FOUND; // a dangling link makes no new file
  } else {
    editing.document = std::make_shared<ProfileDocument>(std::string());
  }
  ProfileDocument &document = *editing.document;

  std::optional<ProfileDocument::Change> change = document.WithValue(
      TrimBlanks(sectionName), TrimBlanks(keyName), TrimBlanks(value));
  if (!change)
    return ERROR_SUCCESS; // it holds that value already
  if (document.AddsByteOrderMark(*change))
    return ERROR_INVALID_PARAMETER;

  TempFile temp(target);
  if (!temp.created() || !temp.Write(document.Edited(*change)) ||
      !temp.TakeAccessOf(target.exists ? &editing.st : nullptr,
                         editing.fd.get()) ||
      !temp.Finish() || !temp.Commit())
    return temp.error();
  Recache(target, temp, editing.document, *change);
  return ERROR_SUCCESS;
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
  try {
    if (keyName == nullptr)
      return posix::ReadKeyNames(sectionName, buffer, size, fileName);
    return posix::ReadValue(sectionName, keyName, defaultValue, buffer, size,
                            fileName);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  // Nothing was read: an empty result, never a default that would look
  // like a value.
  buffer[0] = '\0';
  if (keyName == nullptr && size > 1)
    buffer[1] = '\0';
  return 0;
}

BOOL WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName,
                                LPCSTR value, LPCSTR fileName) {
  DWORD error;
  try {
    if (sectionName == nullptr || keyName == nullptr || value == nullptr ||
        fileName == nullptr || posix::HasLineBreak(sectionName) ||
        posix::HasLineBreak(keyName) || posix::HasLineBreak(value) ||
        !posix::IsKeyLine(keyName, value))
      error = ERROR_INVALID_PARAMETER;
    else
      error = posix::WriteValue(sectionName, keyName, value, fileName);
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}
