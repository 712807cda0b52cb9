// What the POSIX backend promises beyond the platform's contract: a write
// replaces the file atomically and keeps its kind, links, permissions and
// owner; read-only files stay so also for the superuser; anything but a
// regular file is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "os.h"
#include "platform.h"
#include "posix/mounts.h"
#include "posix/system_calls.h"
#include "profile/profile_document.h"
#include "support/call_sweep.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/profile_read.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Escaped;
using testing_support::ListDirectory;
using testing_support::Read;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const std::string kBefore = "; kept\r\n[A]\r\nk=1\r\n";
const std::string kAfter = "; kept\r\n[A]\r\nk=2\r\n";

// Puts the real system calls back after each test.
class PosixProfile : public testing::Test {
protected:
  void TearDown() override { posix::sys = posix::RealSystemCalls(); }
};

int injectedErrno = 0;

struct FaultCase {
  const char *name;
  void (*inject)(posix::SystemCalls &);
  int error;
  DWORD code;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

class InjectedFaults : public PosixProfile,
                       public testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFaults, LeaveTheFileAsItWasAndNoTemporaryFile) {
  const FaultCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  ASSERT_EQ(Read(file, "A", "k"), "1");

  injectedErrno = c.error;
  c.inject(posix::sys);
  SetLastError(0);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(GetLastError(), c.code);
  posix::sys = posix::RealSystemCalls();

  EXPECT_EQ(ReadBytes(file), kBefore);
  EXPECT_EQ(ListDirectory(dir.path()), "t.ini\n");
  EXPECT_EQ(Read(file, "A", "k"), "1");
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), kAfter);
}

const FaultCase kFaultCases[] = {
    {"CreateTemporaryFile",
     [](posix::SystemCalls &s) {
       s.openat = [](int directory, const char *path, int flags, mode_t mode) {
         if (flags & O_CREAT) {
           errno = injectedErrno;
           return -1;
         }
         return ::openat(directory, path, flags, mode);
       };
     },
     EACCES, ERROR_ACCESS_DENIED},
    {"WriteDiskFull",
     [](posix::SystemCalls &s) {
       s.write = [](int, const void *, size_t) -> ssize_t {
         errno = injectedErrno;
         return -1;
       };
     },
     ENOSPC, ERROR_DISK_FULL},
    {"WriteNothing",
     [](posix::SystemCalls &s) {
       s.write = [](int, const void *, size_t) -> ssize_t { return 0; };
     },
     0, ERROR_DISK_FULL},
    {"ChangeMode",
     [](posix::SystemCalls &s) {
       s.fchmod = [](int, mode_t) {
         errno = injectedErrno;
         return -1;
       };
     },
     EPERM, ERROR_ACCESS_DENIED},
    {"SyncInputOutputError",
     [](posix::SystemCalls &s) {
       s.fsync = [](int) {
         errno = injectedErrno;
         return -1;
       };
     },
     EIO, ERROR_GEN_FAILURE},
    {"Close",
     [](posix::SystemCalls &s) {
       s.close = [](int fd) {
         ::close(fd);
         errno = injectedErrno;
         return -1;
       };
     },
     EIO, ERROR_GEN_FAILURE},
    {"RenameAcrossDevices",
     [](posix::SystemCalls &s) {
       s.renameat = [](int, const char *, int, const char *) {
         errno = injectedErrno;
         return -1;
       };
     },
     EXDEV, ERROR_NOT_SAME_DEVICE},
    {"RenameBusy",
     [](posix::SystemCalls &s) {
       s.renameat = [](int, const char *, int, const char *) {
         errno = injectedErrno;
         return -1;
       };
     },
     EBUSY, ERROR_BUSY},
};

INSTANTIATE_TEST_SUITE_P(Write, InjectedFaults, testing::ValuesIn(kFaultCases),
                         [](const auto &info) { return info.param.name; });

// Every call of the backend's table, failed in turn: the first, second, ...
// call of each kind returns EIO (readdir and fdopendir a null pointer),
// counting first how many calls a clean operation makes.
struct PosixCalls {
  using Table = posix::SystemCalls;
  static Table &Current() { return posix::sys; }
  static Table Real() { return posix::RealSystemCalls(); }
  static bool CanFail(const std::string &) { return true; }
  // A close that fails has closed all the same.
  static bool GoesAllTheSame(const std::string &name) {
    return name == "close" || name == "closedir";
  }
  template <typename Result> static Result Failure(const std::string &) {
    errno = EIO;
    if constexpr (std::is_pointer_v<Result>)
      return nullptr;
    else
      return Result(-1);
  }
  // A flush by what it flushes: a directory or a file.
  template <typename... Arguments>
  static std::string Traced(const std::string &name, Arguments... arguments) {
    if constexpr (sizeof...(Arguments) == 1 &&
                  (std::is_same_v<Arguments, int> && ...)) {
      struct stat st {};
      if (name == "fsync" && ::fstat(arguments..., &st) == 0)
        return S_ISDIR(st.st_mode) ? "fsync directory" : "fsync file";
    }
    return name;
  }
};

using Sweep = testing_support::CallSweep<PosixCalls>;

// A fresh file each time, so that nothing is read from the parsed copy of
// an earlier one.
struct SweptFile {
  std::unique_ptr<ScratchDir> dir = std::make_unique<ScratchDir>();
  std::string file = *dir / "t.ini";
  std::string link = *dir / "link.ini";
};

SweptFile NewSweptFile() {
  SweptFile swept;
  WriteBytes(swept.file, kBefore);
  fs::create_symlink("t.ini", swept.link);
  return swept;
}

// The sweeps fail every call of the table, a call added to it too: each
// entry is replaced by a counting one, and the table holds nothing but the
// entries its list declares, each under its own name.
TEST_F(PosixProfile, TheSweepCountsEveryCallOfTheTable) {
  Sweep::ExpectEveryCallReplaced();
}

// What a clean write hands to the disk, and when: in each row a call that
// must come after another. A flush is traced by what it flushes.
struct CallOrder {
  const char *name;
  const char *first;
  const char *then;
};

void PrintTo(const CallOrder &c, std::ostream *os) {
  *os << c.name;
}

class WriteCalls : public PosixProfile,
                   public testing::WithParamInterface<CallOrder> {};

TEST_P(WriteCalls, ComeInTheirOrder) {
  const CallOrder &c = GetParam();
  BOOL written = 0;
  std::vector<std::string> trace =
      Sweep::Trace(NewSweptFile, [&written](SweptFile &swept) {
        written = WritePrivateProfileStringA("A", "k", "2", swept.link.c_str());
        return written;
      });
  ASSERT_NE(written, 0);
  auto first = std::find(trace.begin(), trace.end(), c.first);
  ASSERT_NE(first, trace.end()) << "no " << c.first;
  EXPECT_NE(std::find(first + 1, trace.end(), c.then), trace.end())
      << "no " << c.then << " after the " << c.first;
}

const CallOrder kWriteCallOrders[] = {
    {"TheFileFlushedBeforeTheRename", "fsync file", "renameat"},
    // The rename itself is on the disk once the write has returned.
    {"TheDirectoryFlushedAfterTheRename", "renameat", "fsync directory"},
};

INSTANTIATE_TEST_SUITE_P(Write, WriteCalls, testing::ValuesIn(kWriteCallOrders),
                         [](const auto &info) { return info.param.name; });

TEST_F(PosixProfile, AFailedCallOfAReadIsNeverAMissingValue) {
  struct Result {
    std::string value;
    DWORD error;
  };
  Sweep::Run(
      NewSweptFile,
      [](SweptFile &swept) {
        char buffer[64];
        SetLastError(0xdeadbeef);
        GetPrivateProfileStringA("A", "k", "DEF", buffer, sizeof buffer,
                                 swept.link.c_str());
        return Result{buffer, GetLastError()};
      },
      [](SweptFile &, const Result &result, const std::string &what) {
        if (result.value == "1") {
          EXPECT_EQ(result.error, ERROR_SUCCESS) << what;
        } else {
          EXPECT_EQ(result.value, "DEF") << what;
          EXPECT_NE(result.error, ERROR_SUCCESS) << what;
          EXPECT_NE(result.error, ERROR_FILE_NOT_FOUND) << what;
          EXPECT_NE(result.error, ERROR_PATH_NOT_FOUND) << what;
        }
      });
}

TEST_F(PosixProfile, AFailedCallOfAWriteLeavesTheFileOrWritesItWhole) {
  Sweep::Run(
      NewSweptFile,
      [](SweptFile &swept) {
        SetLastError(0xdeadbeef);
        BOOL written =
            WritePrivateProfileStringA("A", "k", "2", swept.link.c_str());
        return std::make_pair(written, GetLastError());
      },
      [](SweptFile &swept, const std::pair<BOOL, DWORD> &result,
         const std::string &what) {
        if (result.first) {
          EXPECT_EQ(result.second, ERROR_SUCCESS) << what;
          EXPECT_EQ(ReadBytes(swept.file), kAfter) << what;
        } else {
          EXPECT_NE(result.second, ERROR_SUCCESS) << what;
          EXPECT_EQ(ReadBytes(swept.file), kBefore) << what;
        }
        EXPECT_TRUE(fs::is_symlink(swept.link)) << what;
        EXPECT_EQ(ListDirectory(swept.dir->path()), "link.ini\nt.ini\n")
            << what;
      });
}

TEST_F(PosixProfile, AFailedCallOfTheLockHoldsNothingOrTheLock) {
  Sweep::Run(
      [] {
        SweptFile swept = NewSweptFile();
        WriteBytes(*swept.dir / ".t.ini.tmp1.0", "[half");
        return swept;
      },
      [](SweptFile &swept) {
        SetLastError(0xdeadbeef);
        BOOL held = AcquireRegistrationLock(swept.link.c_str(), 0);
        DWORD error = GetLastError();
        // Whether another run could take it now.
        int other = open((*swept.dir / ".t.ini.lck").c_str(), O_RDWR);
        bool free = other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
        if (other >= 0)
          close(other);
        ReleaseRegistrationLock();
        return std::make_tuple(held, error, free);
      },
      [](SweptFile &swept, const std::tuple<BOOL, DWORD, bool> &result,
         const std::string &what) {
        auto [held, error, free] = result;
        EXPECT_EQ(ReadBytes(swept.file), kBefore) << what;
        if (held) {
          EXPECT_EQ(error, ERROR_SUCCESS) << what;
          EXPECT_FALSE(free) << what;
          // A leftover that cannot be removed stays, and fails nothing.
          bool removalFailed = what.rfind("unlinkat", 0) == 0;
          EXPECT_EQ(ListDirectory(swept.dir->path()),
                    removalFailed
                        ? ".t.ini.lck\n.t.ini.tmp1.0\nlink.ini\nt.ini\n"
                        : ".t.ini.lck\nlink.ini\nt.ini\n")
              << what;
        } else {
          EXPECT_NE(error, ERROR_SUCCESS) << what;
        }
      });
}

// Who may read the file must not change: an attribute that cannot be given
// to the new file fails the write.
TEST_F(PosixProfile, AttributeThatCannotBeCopiedFailsTheWrite) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  if (setxattr(file.c_str(), "user.origin", "installer", 9, 0) != 0) {
    ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
    GTEST_SKIP() << "the file system has no extended attributes";
  }
  posix::sys.fsetxattr = [](int, const char *, const void *, size_t, int) {
    errno = ENOTSUP;
    return -1;
  };
  SetLastError(0);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  posix::sys = posix::RealSystemCalls();
  EXPECT_EQ(ReadBytes(file), kBefore);
  EXPECT_EQ(ListDirectory(dir.path()), "t.ini\n");
}

// A large file is read into memory advised to take large pages: the
// stretches of 2 MiB that lie whole within the memory its bytes go to, and
// nothing outside it; a small one's memory is not advised. Advised or
// refused, the file reads the same.
struct Advice {
  std::uintptr_t at;
  std::size_t size;
  int advice;
};
std::vector<Advice> advised;

TEST_F(PosixProfile, ALargeFileIsReadIntoLargePagesWhereTheSystemGivesThem) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  const std::string bytes =
      "[A]\r\nk=1\r\n" + std::string(7 << 20, ';') + "\r\n[Z]\r\nz=26\r\n";
  WriteBytes(file, bytes);
  for (bool refused : {false, true}) {
    advised.clear();
    if (refused)
      posix::sys.madvise = [](void *at, size_t size, int advice) {
        advised.push_back({std::uintptr_t(at), size, advice});
        errno = EINVAL;
        return -1;
      };
    else
      posix::sys.madvise = [](void *at, size_t size, int advice) {
        advised.push_back({std::uintptr_t(at), size, advice});
        return 0;
      };
    os::Opened opened;
    std::optional<std::string> read;
    ASSERT_EQ(
        os::Open(file, 64 << 20, nullptr, nullptr, nullptr, &opened, &read),
        ERROR_SUCCESS)
        << "refused: " << refused;
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == bytes) << "refused: " << refused;
    ASSERT_EQ(advised.size(), 1u) << "refused: " << refused;
    const Advice &advice = advised.front();
    constexpr std::size_t kLarge = 2 << 20;
    std::uintptr_t memory = std::uintptr_t(read->data());
    EXPECT_EQ(advice.advice, MADV_HUGEPAGE);
    EXPECT_EQ(advice.at % kLarge, 0u);
    EXPECT_EQ(advice.size % kLarge, 0u);
    EXPECT_GE(advice.at, memory);
    EXPECT_LE(advice.at + advice.size, memory + read->capacity());
    // All but what lies before the first stretch and after the last one.
    EXPECT_GE(advice.size, 2 * kLarge);
  }
  posix::sys = posix::RealSystemCalls();
  EXPECT_EQ(Read(file, "Z", "z"), "26");

  advised.clear();
  posix::sys.madvise = [](void *at, size_t size, int advice) {
    advised.push_back({std::uintptr_t(at), size, advice});
    return 0;
  };
  WriteBytes(file, kBefore + std::string(1 << 20, ';'));
  EXPECT_EQ(Read(file, "A", "k"), "1");
  EXPECT_TRUE(advised.empty());
}

// The large arrays of a document's index start on a large page and are
// advised whole to take them; a small one is left to the heap. Advised or
// refused, the document reads the same.
TEST_F(PosixProfile, ALargeIndexIsHeldInLargePagesWhereTheSystemGivesThem) {
  constexpr std::size_t kLarge = 2 << 20;
  struct Case {
    std::size_t size;
    std::size_t advisedSize; // 0: not advised
  };
  const Case cases[] = {{1 << 20, 0},
                        {kLarge - 1, 0},
                        {kLarge, kLarge},
                        {3 << 20, 2 * kLarge},
                        {9 << 20, 5 * kLarge}};
  posix::sys.madvise = [](void *at, size_t size, int advice) {
    advised.push_back({std::uintptr_t(at), size, advice});
    return 0;
  };
  for (const Case &c : cases) {
    advised.clear();
    void *memory = os::AllocateTable(c.size);
    ASSERT_NE(memory, nullptr) << c.size;
    std::memset(memory, 0x5A, c.size);
    if (c.advisedSize == 0) {
      EXPECT_TRUE(advised.empty()) << c.size;
    } else {
      ASSERT_EQ(advised.size(), 1u) << c.size;
      EXPECT_EQ(advised[0].at, std::uintptr_t(memory)) << c.size;
      EXPECT_EQ(advised[0].at % kLarge, 0u) << c.size;
      EXPECT_EQ(advised[0].size, c.advisedSize) << c.size;
      EXPECT_EQ(advised[0].advice, MADV_HUGEPAGE) << c.size;
    }
    os::FreeTable(memory);
  }

  // 300,000 sections: an index of 6 MB and a table of names of 8 MB.
  ScratchDir dir;
  std::string file = dir / "t.ini";
  std::string bytes;
  char line[32];
  for (int n = 0; n < 300000; ++n) {
    std::snprintf(line, sizeof line, "[s%06d]\nk=%d\n", n, n % 10);
    bytes += line;
  }
  WriteBytes(file, bytes);
  for (bool refused : {false, true}) {
    advised.clear();
    if (refused)
      posix::sys.madvise = [](void *at, size_t size, int advice) {
        advised.push_back({std::uintptr_t(at), size, advice});
        errno = EINVAL;
        return -1;
      };
    EXPECT_EQ(Read(file, "S299999", "k"), "9") << "refused: " << refused;
    // The file's bytes, the index and the table of names.
    EXPECT_GE(advised.size(), 3u) << "refused: " << refused;
    for (const Advice &advice : advised) {
      EXPECT_EQ(advice.at % kLarge, 0u);
      EXPECT_EQ(advice.size % kLarge, 0u);
      EXPECT_EQ(advice.advice, MADV_HUGEPAGE);
    }
  }
  posix::sys = posix::RealSystemCalls();
}

// A file found but then not opened (here: its fstat fails, after filling
// in what a writable file would show) is nothing that can be replaced, by
// rule and not by what its unfilled state happens to look like.
TEST_F(PosixProfile, AFileThatCouldNotBeOpenedIsNeverReplaced) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  posix::sys.fstat = [](int fd, struct stat *st) {
    int result = fstat(fd, st);
    int flags = fcntl(fd, F_GETFL);
    if (result != 0 || flags < 0 || (flags & O_PATH) || !S_ISREG(st->st_mode))
      return result;
    errno = EIO;
    return -1;
  };
  os::Opened opened;
  std::optional<std::string> bytes;
  EXPECT_NE(os::Open(file, 1 << 20, nullptr, nullptr, nullptr, &opened, &bytes),
            ERROR_SUCCESS);
  posix::sys = posix::RealSystemCalls();
  EXPECT_EQ(os::CheckReplaceable(opened), ERROR_ACCESS_DENIED);
  EXPECT_EQ(os::Replace(opened, kAfter, nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadBytes(file), kBefore);
  EXPECT_EQ(ListDirectory(dir.path()), "t.ini\n");
}

// A directory's default list reaches every new file made in it, the
// temporary file too; the file it replaces had none, and has none after.
TEST_F(PosixProfile, ListInheritedByTheTemporaryFileIsNotKept) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // Default list: the owner rw, others nothing, user 65534 rw.
  std::string acl("\x02\0\0\0", 4);
  auto entry = [&](std::uint16_t tag, std::uint16_t permissions,
                   std::uint32_t id) {
    acl.append(reinterpret_cast<const char *>(&tag), 2);
    acl.append(reinterpret_cast<const char *>(&permissions), 2);
    acl.append(reinterpret_cast<const char *>(&id), 4);
  };
  entry(0x01, 6, ~0u);
  entry(0x02, 6, 65534);
  entry(0x04, 0, ~0u);
  entry(0x10, 6, ~0u);
  entry(0x20, 0, ~0u);
  if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(),
               acl.size(), 0) != 0) {
    ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
    GTEST_SKIP() << "the file system has no access control lists";
  }
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), kAfter);
  char value[256];
  EXPECT_LT(
      getxattr(file.c_str(), "system.posix_acl_access", value, sizeof value),
      0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The temporary file's name, 16 hex digits from the kernel's random bytes:
// a name taken already (here the first one the kernel gives) is skipped,
// without touching what holds it; should the kernel give none, names still
// differ; and a directory where every name is taken fails the write, after
// a bounded number of tries.
struct TempNameCase {
  const char *name;
  ssize_t (*getrandom)(void *, size_t, unsigned int);
  bool written;
  int tries; // names asked for
};

void PrintTo(const TempNameCase &c, std::ostream *os) {
  *os << c.name;
}

int randomCalls = 0;

ssize_t Bytes(void *buffer, size_t size, std::uint64_t value) {
  std::memcpy(buffer, &value, std::min(size, sizeof value));
  return ssize_t(size);
}

const TempNameCase kTempNames[] = {
    {"TakenNameSkipped",
     [](void *buffer, size_t size, unsigned) {
       return Bytes(buffer, size,
                    ++randomCalls == 1 ? 0x0123456789abcdefull
                                       : 0xfedcba9876543210ull);
     },
     true, 2},
    {"NoRandomBytes",
     [](void *, size_t, unsigned) -> ssize_t {
       ++randomCalls;
       errno = ENOSYS;
       return -1;
     },
     true, 1},
    {"EveryNameTaken",
     [](void *buffer, size_t size, unsigned) {
       ++randomCalls;
       return Bytes(buffer, size, 0x0123456789abcdefull);
     },
     false, 100},
};

class TempNames : public PosixProfile,
                  public testing::WithParamInterface<TempNameCase> {};

TEST_P(TempNames, AreRandomAndNeverTakeAFileInUse) {
  const TempNameCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  std::string taken = dir / ".t.ini.tmp0123456789abcdef";
  WriteBytes(taken, "another's");
  // The process makes the key of its section names' hash, from the same
  // random source, at its first document: before the count.
  char value[8];
  GetPrivateProfileStringA("A", "k", "", value, sizeof value, file.c_str());
  randomCalls = 0;
  posix::sys.getrandom = c.getrandom;
  BOOL written = WritePrivateProfileStringA("A", "k", "2", file.c_str());
  posix::sys = posix::RealSystemCalls();
  EXPECT_EQ(written != 0, c.written);
  EXPECT_EQ(ReadBytes(file), c.written ? kAfter : kBefore);
  EXPECT_EQ(ReadBytes(taken), "another's");
  EXPECT_EQ(ListDirectory(dir.path()), ".t.ini.tmp0123456789abcdef\nt.ini\n");
  EXPECT_EQ(randomCalls, c.tries);
  // Every name taken: the file exists, as the Windows backend says too.
  if (!c.written) {
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  }
}

INSTANTIATE_TEST_SUITE_P(Write, TempNames, testing::ValuesIn(kTempNames),
                         [](const auto &info) { return info.param.name; });

// The key of the hash of section names comes from the kernel's random
// bytes; should it give none, from what differs from run to run.
TEST_F(PosixProfile, HashKeyComesFromTheRandomSource) {
  posix::sys.getrandom = [](void *buffer, size_t size, unsigned) {
    return Bytes(buffer, size,
                 ++randomCalls == 1 ? 0x0123456789abcdefull
                                    : 0xfedcba9876543210ull);
  };
  randomCalls = 0;
  profile::HashKey key = profile::NewHashKey();
  EXPECT_EQ(key.k0, 0x0123456789abcdefu);
  EXPECT_EQ(key.k1, 0xfedcba9876543210u);
  posix::sys.getrandom = [](void *, size_t, unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  };
  profile::HashKey first = profile::NewHashKey();
  profile::HashKey second = profile::NewHashKey();
  posix::sys = posix::RealSystemCalls();
  EXPECT_NE(first.k0, 0x0123456789abcdefu);
  EXPECT_NE(first.k0, second.k0);
  EXPECT_NE(first.k1, second.k1);
  EXPECT_NE(first.k0, first.k1);
}

TEST_F(PosixProfile, ShortAndInterruptedWritesAreCompleted) {
  posix::sys.write = [](int fd, const void *data, size_t size) -> ssize_t {
    static bool interrupt = true;
    if ((interrupt = !interrupt)) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, data, size < 3 ? size : 3);
  };
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), kAfter);
}

TEST_F(PosixProfile, KeepsPermissionBits) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PosixProfile, NewFileTakesTheUsualMode) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  mode_t old = umask(027);
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "1", file.c_str()), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A file made whole (the undo's record) is this user's alone, whatever the
// umask and the directory's default list would give it.
TEST_F(PosixProfile, WholeFileIsMadeForThisUserAlone) {
  ScratchDir dir;
  std::string file = dir / "u.txt";
  // The default list: the owner rw, user 65534 rw, the rest nothing.
  const std::string list("\x02\0\0\0"
                         "\x01\0\x06\0\xff\xff\xff\xff"
                         "\x02\0\x06\0\xfe\xff\0\0"
                         "\x04\0\x06\0\xff\xff\xff\xff"
                         "\x10\0\x06\0\xff\xff\xff\xff"
                         "\x20\0\x06\0\xff\xff\xff\xff",
                         44);
  bool listed = setxattr(dir.path().c_str(), "system.posix_acl_default",
                         list.data(), list.size(), 0) == 0;
  mode_t old = umask(0);
  BOOL made = WriteNewFile(file.c_str(), "x", 1);
  umask(old);
  ASSERT_NE(made, 0) << GetLastError();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  char value[256];
  EXPECT_LT(
      getxattr(file.c_str(), "system.posix_acl_access", value, sizeof value), 0)
      << (listed ? "the directory's list was kept" : "");
}

// It is read only where it is this user's own, with no other name: one of
// another user's, or a second name of a file, is no record of theirs.
struct OwnFileCase {
  const char *name;
  bool needsRoot;
  std::function<void(const fs::path &file)> make;
  DWORD error;
};

void PrintTo(const OwnFileCase &c, std::ostream *os) {
  *os << c.name;
}

const OwnFileCase kOwnFiles[] = {
    {"Own", false, [](const fs::path &) {}, ERROR_SUCCESS},
    {"SecondName", false,
     [](const fs::path &file) {
       fs::create_hard_link(file, file.parent_path() / "other.txt");
     },
     ERROR_ACCESS_DENIED},
    {"AnotherUsers", true,
     [](const fs::path &file) { ASSERT_EQ(chown(file.c_str(), 65534, 0), 0); },
     ERROR_ACCESS_DENIED},
    {"AnotherUsersInAStickyDirectory", true,
     [](const fs::path &file) {
       ASSERT_EQ(chmod(file.parent_path().c_str(), 01777), 0);
       ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
     },
     ERROR_ACCESS_DENIED},
};

class OwnFile : public PosixProfile,
                public testing::WithParamInterface<OwnFileCase> {};

TEST_P(OwnFile, IsTheOnlyWholeFileRead) {
  const OwnFileCase &c = GetParam();
  if (c.needsRoot && geteuid() != 0)
    GTEST_SKIP() << "needs the superuser to give a file away";
  ScratchDir dir;
  fs::path file = dir.path() / "u.txt";
  WriteBytes(file, "rec");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  c.make(file);
  char buffer[8] = {};
  SetLastError(0xdeadbeef);
  DWORD length = ReadWholeFile(file.c_str(), buffer, sizeof buffer);
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(std::string(buffer, length), c.error ? "" : "rec");
}

INSTANTIATE_TEST_SUITE_P(WholeFile, OwnFile, testing::ValuesIn(kOwnFiles),
                         [](const auto &info) { return info.param.name; });

// Nor is it made where it would not be read: in another user's directory,
// or past one on the way, a file of root's is not trusted.
TEST_F(PosixProfile, WholeFileIsNotMadeWhereItWouldNotBeRead) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs the superuser to act as two users";
  ScratchDir dir;
  fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs / "sub");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const fs::path &file : {theirs / "u.txt", theirs / "sub" / "u.txt"}) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WriteNewFile(file.c_str(), "x", 1), 0) << file;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << file;
  }
  EXPECT_EQ(ListDirectory(theirs), "sub\n");
  EXPECT_EQ(ListDirectory(theirs / "sub"), "");
}

TEST_F(PosixProfile, SuperuserKeepsOwnerAndGroup) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs the superuser to give a file away";
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  ASSERT_EQ(chown(file.c_str(), 4242, 4343), 0);
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(ReadBytes(file), kAfter);
}

// The kernel lets the superuser write any file; the layer does not.
TEST_F(PosixProfile, ReadOnlyFileIsRefusedWhoeverAsks) {
  for (mode_t mode : {0444, 0400, 0000}) {
    ScratchDir dir;
    std::string file = dir / "t.ini";
    WriteBytes(file, kBefore);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0)
        << std::oct << mode;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(ReadBytes(file), kBefore);
  }
}

// Replacing by rename needs only the directory to be writable; a file that
// this user may not write must still be refused.
TEST_F(PosixProfile, FileOfAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs the superuser to act as two users";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(3);
    BOOL written = WritePrivateProfileStringA("A", "k", "2", file.c_str());
    _exit(written ? 1 : GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadBytes(file), kBefore);
  EXPECT_EQ(ListDirectory(dir.path()), "t.ini\n");
}

TEST_F(PosixProfile, WritesThroughLinksAndKeepsThem) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "real");
  std::string file = dir / "real/t.ini";
  WriteBytes(file, kBefore);
  fs::create_symlink("real/t.ini", dir.path() / "one");       // relative
  fs::create_symlink(dir.path() / "one", dir.path() / "two"); // chain

  for (const char *link : {"one", "two"}) {
    WriteBytes(file, kBefore);
    ASSERT_NE(WritePrivateProfileStringA("A", "k", "2", (dir / link).c_str()),
              0)
        << link;
    EXPECT_EQ(ReadBytes(file), kAfter) << link;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "one"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "two"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "one"), "real/t.ini");
    EXPECT_EQ(ListDirectory(dir.path() / "real"), "t.ini\n");
  }
}

// A link whose target is missing is dangling however its target is
// reached: through a link to a directory, or a chain of links. Only a
// path whose final name is no link's makes a new file.
struct DanglingCase {
  const char *name;
  void (*make)(const fs::path &dir);
  const char *path;    // the path written, in dir
  const char *listing; // of dir afterwards, its subdirectories' too
};

void PrintTo(const DanglingCase &c, std::ostream *os) {
  *os << c.name;
}

const DanglingCase kDangling[] = {
    {"ToAMissingName",
     [](const fs::path &dir) {
       fs::create_symlink("missing.ini", dir / "link");
     },
     "link", "link\n"},
    {"ThroughALinkToADirectory",
     [](const fs::path &dir) {
       fs::create_directory(dir / "real");
       fs::create_symlink("real", dir / "M");
       fs::create_symlink("M/b.ini", dir / "B.ini");
     },
     "B.ini", "B.ini\nM\nreal\n"},
    {"ThroughALinkToADirectoryAndAnotherLink",
     [](const fs::path &dir) {
       fs::create_directory(dir / "real");
       fs::create_symlink("real", dir / "M");
       fs::create_symlink("missing.ini", dir / "real/hop");
       fs::create_symlink("M/hop", dir / "B.ini");
     },
     "B.ini", "B.ini\nM\nreal\nreal/hop\n"},
};

class DanglingLink : public PosixProfile,
                     public testing::WithParamInterface<DanglingCase> {};

// Everything below dir, with the names of subdirectories before theirs.
std::string ListTree(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    names.push_back(entry.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string &name : names)
    listing += name + "\n";
  return listing;
}

TEST_P(DanglingLink, IsNotFollowedIntoANewFile) {
  const DanglingCase &c = GetParam();
  ScratchDir dir;
  c.make(dir.path());
  std::string path = dir / c.path;
  EXPECT_EQ(Read(path, "A", "k"), "DEF");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "1", path.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ListTree(dir.path()), c.listing);
  EXPECT_TRUE(fs::is_symlink(path));
}

INSTANTIATE_TEST_SUITE_P(PosixProfile, DanglingLink,
                         testing::ValuesIn(kDangling),
                         [](const auto &info) { return info.param.name; });

// Where the final name is no link, a file is made there, also when a link
// to a directory leads to it.
TEST_F(PosixProfile, ALinkToTheDirectoryLeadsToANewFile) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink("real", dir.path() / "M");
  std::string path = dir / "M/b.ini";
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "1", path.c_str()), 0);
  EXPECT_EQ(ReadBytes(dir.path() / "real/b.ini"), "[A]\r\nk=1\r\n");
}

// The FUSE mounts mountinfo lists, and whom each counts as mounted by.
TEST(FuseMounts, AreReadFromMountinfo) {
  const std::string text =
      // root's own FUSE mount: its files are what they show
      "50 32 0:44 / /mnt/a rw,nosuid,nodev - fuse.sshfs host:/ "
      "rw,user_id=0,group_id=0\n"
      // a user's, with an optional field and a blank in its mount point
      "51 32 0:45 / /media/my\\040stick rw shared:7 - fuse src "
      "rw,user_id=1000,group_id=1000,allow_other\n"
      "52 32 8:17 / /media/ntfs rw - fuseblk /dev/sdb1 "
      "rw,user_id=1001,group_id=0\n"
      // no user named, or one that cannot be read: nobody's to trust
      "53 32 0:46 / /mnt/b rw - fuse.odd odd rw,group_id=0\n"
      "54 32 0:47 / /mnt/c rw - fuse.odd odd rw,user_id=x1\n"
      // not FUSE
      "26 32 0:24 / /proc rw - proc proc rw\n"
      "40 36 0:42 / /sys/fs/fuse/connections rw - fusectl fusectl rw\n"
      "32 2 254:0 / / rw - ext4 /dev/vda rw,user_id=5\n"
      "garbage\n";
  std::vector<posix::FuseMount> mounts = posix::FuseMountsIn(text);
  std::vector<std::tuple<dev_t, std::optional<uid_t>>> got;
  got.reserve(mounts.size());
  for (const posix::FuseMount &mount : mounts)
    got.emplace_back(mount.device, mount.user);
  std::vector<std::tuple<dev_t, std::optional<uid_t>>> expected = {
      {makedev(0, 44), std::nullopt},
      {makedev(0, 45), uid_t(1000)},
      {makedev(8, 17), uid_t(1001)},
      {makedev(0, 46), uid_t(-1)},
      {makedev(0, 47), uid_t(-1)}};
  EXPECT_EQ(got, expected);
}

// Every file looked at said to be on FUSE (fstatfs), and mountinfo as the
// case has it, read after read: a mount that mountinfo does not list for
// the file's device (gone, or detached, since a first read), or no /proc
// at all, cannot tell who mounted it, and nothing on it is read.
std::vector<std::string> mountinfoReads;
std::size_t mountinfoRead = 0;
int mountinfoError = 0;

// Installs the fakes: every file on FUSE, mountinfo read after read as
// mountinfoReads has it (the last one again once they run out).
void FakeFuse() {
  mountinfoRead = 0;
  posix::sys.fstatfs = [](int fd, struct statfs *about) {
    int result = ::fstatfs(fd, about);
    about->f_type = FUSE_SUPER_MAGIC;
    return result;
  };
  posix::sys.openat = [](int directory, const char *path, int flags,
                         mode_t mode) {
    if (std::strcmp(path, "/proc/self/mountinfo") != 0)
      return ::openat(directory, path, flags, mode);
    if (mountinfoError == ENOENT) {
      errno = ENOENT;
      return -1;
    }
    const std::string &text =
        mountinfoReads[std::min(mountinfoRead++, mountinfoReads.size() - 1)];
    int fd = memfd_create("mountinfo", MFD_CLOEXEC);
    if (::write(fd, text.data(), text.size()) < 0 ||
        lseek(fd, 0, SEEK_SET) != 0)
      return -1;
    return fd;
  };
}

struct OnFuseCase {
  const char *name;
  std::vector<std::string> mountinfo; // each read's; DEV: the file's device
  int error;                          // of the open or the read
  DWORD code;                         // of the profile read
};

void PrintTo(const OnFuseCase &c, std::ostream *os) {
  *os << c.name;
}

const std::string kListed = "9 1 DEV / / rw - fuse.t t rw,user_id=0\n";
const std::string kOther = "9 1 0:1 / / rw - fuse.t t rw,user_id=0\n";

const OnFuseCase kOnFuse[] = {
    {"ListedAsRootsOwn", {kListed}, 0, ERROR_SUCCESS},
    {"NotListed", {kOther}, 0, ERROR_ACCESS_DENIED},
    // Listed when the walk began, gone by its end.
    {"DetachedDuringTheWalk", {kListed, kOther}, 0, ERROR_ACCESS_DENIED},
    {"NoProc", {}, ENOENT, ERROR_ACCESS_DENIED},
    {"MountinfoUnreadable", {kListed}, EIO, ERROR_GEN_FAILURE},
};

class OnFuse : public PosixProfile,
               public testing::WithParamInterface<OnFuseCase> {};

TEST_P(OnFuse, AMountMountinfoCannotTellIsNotTrusted) {
  const OnFuseCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  struct stat ofFile {
  }, ofRoot{};
  ASSERT_EQ(stat(file.c_str(), &ofFile), 0);
  ASSERT_EQ(stat("/", &ofRoot), 0);
  if (ofFile.st_dev != ofRoot.st_dev)
    GTEST_SKIP() << "the scratch directory is not on the root file system";
  std::string device = std::to_string(major(ofFile.st_dev)) + ":" +
                       std::to_string(minor(ofFile.st_dev));
  mountinfoReads = c.mountinfo;
  for (std::string &text : mountinfoReads)
    if (std::size_t at = text.find("DEV"); at != std::string::npos)
      text.replace(at, 3, device);
  mountinfoError = c.error;
  FakeFuse();
  if (c.error == EIO)
    posix::sys.read = [](int fd, void *buffer, size_t size) -> ssize_t {
      std::error_code ignored;
      fs::path named =
          fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
      if (named.string().rfind("/memfd:", 0) == 0) {
        errno = EIO;
        return -1;
      }
      return ::read(fd, buffer, size);
    };
  SetLastError(0xdeadbeef);
  std::string value = Read(file, "A", "k");
  EXPECT_EQ(GetLastError(), c.code);
  EXPECT_EQ(value, c.code == ERROR_SUCCESS ? "1" : "DEF");
  // The lock looks at the path alone, with no file opened after the walk.
  mountinfoRead = 0;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(AcquireRegistrationLock(file.c_str(), 0) != 0,
            c.code == ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), c.code);
  ReleaseRegistrationLock();
}

INSTANTIATE_TEST_SUITE_P(PosixProfile, OnFuse, testing::ValuesIn(kOnFuse),
                         [](const auto &info) { return info.param.name; });

// The file on a mount of its own below its directory's (a file bound
// over, here a file whose fstat says so): the walk counts the directories
// by the first read of mountinfo, and the file, not listed in it, has it
// read again. That read must still list the directories' mount for its
// user: the directories' descriptors were counted by a list older than
// they are, whose mount may have been detached and its device reused.
dev_t fileDevice = 0;
ino_t fileInode = 0;

TEST_F(PosixProfile, AMountListReadAgainConfirmsTheMountsCountedBefore) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  struct stat ofFile {
  }, ofRoot{};
  ASSERT_EQ(stat(file.c_str(), &ofFile), 0);
  ASSERT_EQ(stat("/", &ofRoot), 0);
  if (ofFile.st_dev != ofRoot.st_dev)
    GTEST_SKIP() << "the scratch directory is not on the root file system";
  fileInode = ofFile.st_ino;
  fileDevice = makedev(0, 4242);
  auto line = [](dev_t device, const char *user) {
    return "9 1 " + std::to_string(major(device)) + ":" +
           std::to_string(minor(device)) +
           " / / rw - fuse.t t rw,user_id=" + user + "\n";
  };
  const struct {
    const char *name;
    std::string again; // the second read of mountinfo
    DWORD code;
  } kCases[] = {
      {"StillListed", line(ofRoot.st_dev, "0") + line(fileDevice, "0"),
       ERROR_SUCCESS},
      {"Detached", line(fileDevice, "0"), ERROR_ACCESS_DENIED},
      {"MountedByAnother", line(ofRoot.st_dev, "65534") + line(fileDevice, "0"),
       ERROR_ACCESS_DENIED},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    mountinfoReads = {line(ofRoot.st_dev, "0"), c.again};
    mountinfoError = 0;
    FakeFuse();
    posix::sys.fstat = [](int fd, struct stat *st) {
      int result = ::fstat(fd, st);
      if (result == 0 && st->st_ino == fileInode)
        st->st_dev = fileDevice;
      return result;
    };
    posix::sys.fstatat = [](int directory, const char *path, struct stat *st,
                            int flags) {
      int result = ::fstatat(directory, path, st, flags);
      if (result == 0 && st->st_ino == fileInode)
        st->st_dev = fileDevice;
      return result;
    };
    SetLastError(0xdeadbeef);
    std::string value = Read(file, "A", "k");
    std::size_t reads = mountinfoRead;
    posix::sys = posix::RealSystemCalls();
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(value, c.code == ERROR_SUCCESS ? "1" : "DEF");
    EXPECT_GE(reads, 2u) << "mountinfo never read again";
  }
}

// Never opened, so never blocking on a FIFO with no writer or reading
// /dev/zero without end.
TEST_F(PosixProfile, OtherKindsOfFileAreLeftAlone) {
  ScratchDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  for (const std::string &path : {fifo, std::string("/dev/zero")}) {
    char buffer[64];
    SetLastError(0);
    EXPECT_EQ(GetPrivateProfileStringA("A", "k", "DEF", buffer, sizeof buffer,
                                       path.c_str()),
              3u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << path;
    std::memset(buffer, 1, sizeof buffer);
    EXPECT_EQ(GetPrivateProfileStringA("A", nullptr, "", buffer, sizeof buffer,
                                       path.c_str()),
              0u);
    EXPECT_EQ(buffer[0], '\0');
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA("A", "k", "1", path.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << path;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// A file of size bytes: head, then NUL bytes (a hole, which costs no disk),
// then tail.
void WriteSparse(const std::string &file, const std::string &head,
                 std::size_t size, const std::string &tail) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())),
            ssize_t(tail.size()));
  ASSERT_EQ(::close(fd), 0);
}

std::string Utf16(const std::string &ascii) {
  std::string wide;
  for (char c : ascii)
    wide.append({c, '\0'});
  return wide;
}

// No write makes a file larger than the layer reads, 256 MiB: it could not
// be read back. A UTF-16 file is held as about half its bytes in memory;
// the limit is the file's.
TEST_F(PosixProfile, NoWriteMakesAFileTooLargeToRead) {
  constexpr std::size_t kLimit = std::size_t(256) << 20;
  ScratchDir dir;
  std::string file = dir / "t.ini";
  // The file's last bytes, read apart from the layer, which would read the
  // whole file.
  auto tail = [&](std::size_t size) {
    std::string bytes(size, '\0');
    int fd = ::open(file.c_str(), O_RDONLY);
    ssize_t got =
        ::pread(fd, bytes.data(), size, off_t(fs::file_size(file) - size));
    ::close(fd);
    bytes.resize(got < 0 ? 0 : std::size_t(got));
    return bytes;
  };
  const std::string kTail = "\r\n[A]\r\nk=1\r\n";

  WriteSparse(file, ";", kLimit, kTail);
  EXPECT_NE(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(fs::file_size(file), kLimit);
  EXPECT_EQ(tail(5), "k=2\r\n");
  SetLastError(0);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "22", file.c_str()), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(fs::file_size(file), kLimit);
  EXPECT_EQ(tail(5), "k=2\r\n");

  const std::string kWideTail = Utf16(kTail);
  WriteSparse(file, "\xFF\xFE" + Utf16(";"), kLimit - 8, kWideTail);
  SetLastError(0);
  EXPECT_EQ(WritePrivateProfileStringA("A", "n", "v", file.c_str()), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(fs::file_size(file), kLimit - 8);
  EXPECT_EQ(tail(kWideTail.size()), kWideTail);
  EXPECT_EQ(ListDirectory(dir.path()), "t.ini\n");
}

TEST_F(PosixProfile, RegistrationLockWaitsThenGivesUp) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, kBefore);
  std::string lockFile = dir / ".t.ini.lck";
  int other = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0); // as another run would hold it
  SetLastError(0);
  EXPECT_EQ(AcquireRegistrationLock(file.c_str(), 50), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  close(other);
  EXPECT_NE(AcquireRegistrationLock(file.c_str(), 50), 0);
  // Now it is this process that holds it.
  other = open(lockFile.c_str(), O_RDWR);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  ReleaseRegistrationLock();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
}

} // namespace
