// What the Windows backend promises beyond the platform's contract: every
// failed call leaves the file as it was and no temporary file behind, and a
// failed read is never taken for a missing value; another program's
// passing hold is waited out, a lasting one is not; the lock removes only
// the temporary files the layer names.
//
// Map of this file:
//   - WinCalls: how every call of win::sys fails in the sweeps.
//   - The sweeps of a write over a file, of a new file, of a read and of
//     the lock.
//   - Holds, attributes and content the layer refuses, end to end.
//   - The access control list carried over, the lock's leftovers, the
//     environment.
#include <windows.h>

#include <aclapi.h>
#include <ntstatus.h>
#include <sddl.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "operations.h"
#include "os.h"
#include "support/call_sweep.h"
#include "support/environment.h"
#include "support/files.h"
#include "win/system_calls.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Escaped;
using testing_support::ListDirectory;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const std::string kBefore = "[A]\r\nk=1\r\n";
const std::string kAfter = "[A]\r\nk=2\r\n";
// What the injected failures report: no layer or system makes it up. The
// calls that answer with a status answer kInjected's.
constexpr DWORD kInjected = ERROR_IO_DEVICE;
constexpr NTSTATUS kInjectedStatus = STATUS_IO_DEVICE_ERROR;

// The project's operations, which this file names instreg:: beside the
// system's of the same names, each with the last error it left.
namespace project {

bool Write(const char *section, const char *key, const char *value,
           const std::string &file, std::uint32_t *error) {
  instreg::SetLastError(0xdeadbeef);
  bool written =
      instreg::WritePrivateProfileStringA(section, key, value, file.c_str());
  *error = instreg::GetLastError();
  return written;
}

// With the default "DEF".
std::string Read(const char *section, const char *key, const std::string &file,
                 std::uint32_t *error) {
  char buffer[256];
  instreg::SetLastError(0xdeadbeef);
  instreg::GetPrivateProfileStringA(section, key, "DEF", buffer, sizeof buffer,
                                    file.c_str());
  *error = instreg::GetLastError();
  return buffer;
}

// Whether held.
bool Lock(const std::string &file, std::uint32_t timeoutMilliseconds,
          std::uint32_t *error) {
  instreg::SetLastError(0xdeadbeef);
  bool held =
      instreg::AcquireRegistrationLock(file.c_str(), timeoutMilliseconds);
  *error = instreg::GetLastError();
  return held;
}

void Unlock() {
  instreg::ReleaseRegistrationLock();
}

void Begin() {
  instreg::BeginProfileTransaction();
}

bool Commit(std::uint32_t *error) {
  instreg::SetLastError(0xdeadbeef);
  bool committed = instreg::CommitProfileTransaction();
  *error = instreg::GetLastError();
  return committed;
}

void End() {
  instreg::EndProfileTransaction();
}

} // namespace project

// Puts the real calls back after each test.
class WinProfile : public testing::Test {
protected:
  void TearDown() override { win::sys = win::RealSystemCalls(); }
};

// How the Windows backend's calls fail in the sweeps.
struct WinCalls {
  using Table = win::SystemCalls;
  static Table &Current() { return win::sys; }
  static Table Real() { return win::RealSystemCalls(); }

  // These cannot fail: they are counted only.
  static bool CanFail(const std::string &name) {
    return name != "Sleep" && name != "GetTickCount64" &&
           name != "GetCurrentProcessId" && name != "GetCurrentProcess";
  }

  // A close that fails has closed all the same.
  static bool GoesAllTheSame(const std::string &name) {
    return name == "CloseHandle" || name == "FindClose";
  }

  // What the call returns when it fails, the last error set to kInjected;
  // a call that answers with a status leaves the last error alone, and here
  // it says nothing went wrong, so that a caller who asked it would see a
  // success.
  template <typename Result> static Result Failure(const std::string &name) {
    SetLastError(kInjected);
    if constexpr (std::is_same_v<Result, HANDLE>) {
      return name == "CreateEventW" ? nullptr : INVALID_HANDLE_VALUE;
    } else if constexpr (std::is_same_v<Result, NTSTATUS>) {
      SetLastError(ERROR_SUCCESS);
      return kInjectedStatus;
    } else if constexpr (std::is_same_v<Result, DWORD>) {
      if (name == "GetFileAttributesW")
        return INVALID_FILE_ATTRIBUTES;
      if (name == "WaitForSingleObject")
        return WAIT_FAILED;
      if (name == "GetSecurityInfo")
        return kInjected; // it returns the error itself
      return 0;           // 0 characters, or FILE_TYPE_UNKNOWN
    } else {
      return name == "rand_s" ? EINVAL : Result(0); // or FALSE
    }
  }
};

using Sweep = testing_support::CallSweep<WinCalls>;

// A fresh directory and file each time, so that nothing comes from the
// parsed copy of an earlier one.
struct SweptFile {
  std::unique_ptr<ScratchDir> dir = std::make_unique<ScratchDir>();
  std::string file = *dir / "t.ini";
};

SweptFile WithFile() {
  SweptFile swept;
  WriteBytes(swept.file, kBefore);
  return swept;
}

SweptFile WithoutFile() {
  return SweptFile();
}

struct Outcome {
  bool ok;
  std::uint32_t error;
};

Outcome WriteTwo(SweptFile &swept) {
  std::uint32_t error;
  bool written = project::Write("A", "k", "2", swept.file, &error);
  return {written, error};
}

std::uint32_t ReadError(const std::string &file, std::string *value) {
  std::uint32_t error;
  *value = project::Read("A", "k", file, &error);
  return error;
}

// The sweeps fail every call of the table, a call added to it too: each
// entry is replaced by a counting one, and the table holds nothing but the
// entries its list declares, each under its own name.
TEST_F(WinProfile, TheSweepCountsEveryCallOfTheTable) {
  Sweep::ExpectEveryCallReplaced();
}

TEST_F(WinProfile, AFailedCallOfAWriteLeavesTheFileOrWritesItWhole) {
  Sweep::Run(
      WithFile, WriteTwo,
      [](SweptFile &swept, const Outcome &result, const std::string &what) {
        std::string value;
        std::uint32_t error = ReadError(swept.file, &value);
        if (result.ok) {
          EXPECT_EQ(result.error, 0u) << what;
          EXPECT_EQ(ReadBytes(swept.file), kAfter) << what;
          EXPECT_EQ(value, "2") << what;
        } else {
          EXPECT_NE(result.error, 0u) << what;
          EXPECT_EQ(ReadBytes(swept.file), kBefore) << what;
          EXPECT_EQ(value, "1") << what;
        }
        EXPECT_EQ(error, 0u) << what;
        EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n") << what;
      });
}

// A registration's transaction: the slot search's reads, three writes and
// the one commit. Whatever call fails, the file is the original or the
// whole registration.
const std::string kSlots = "[INSTR1]\r\nModelCode=A\r\n";
const std::string kRegisteredSlots = "[INSTR1]\r\nModelCode=A\r\n"
                                     "[INSTR2]\r\nModelCode=B\r\n"
                                     "Driver=b.dll\r\n"
                                     "[DEFINES]\r\nNumOfInstr=2\r\n";

SweptFile WithSlots() {
  SweptFile swept;
  WriteBytes(swept.file, kSlots);
  return swept;
}

Outcome RegisterB(SweptFile &swept) {
  std::uint32_t error = 0;
  project::Begin();
  bool ok = project::Read("INSTR1", "ModelCode", swept.file, &error) == "A" &&
            project::Read("INSTR2", "ModelCode", swept.file, &error) == "DEF" &&
            project::Write("INSTR2", "ModelCode", "B", swept.file, &error) &&
            project::Write("INSTR2", "Driver", "b.dll", swept.file, &error) &&
            project::Write("DEFINES", "NumOfInstr", "2", swept.file, &error) &&
            project::Commit(&error);
  project::End();
  return {ok, error};
}

TEST_F(WinProfile, AFailedCallOfATransactionLeavesTheFileOrTheRegistration) {
  Sweep::Run(
      WithSlots, RegisterB,
      [](SweptFile &swept, const Outcome &result, const std::string &what) {
        EXPECT_EQ(ReadBytes(swept.file), result.ok ? kRegisteredSlots : kSlots)
            << what;
        if (!result.ok) {
          EXPECT_NE(result.error, 0u) << what;
          EXPECT_NE(result.error, std::uint32_t(ERROR_SUCCESS)) << what;
        }
        EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n") << what;
      });
}

// The same registration under the lock, as the tool makes it, where the
// transaction reads and replaces the file in the directory the lock was
// taken in, and looks again at where the path leads before the commit: a
// failed call there, too, leaves the file or the whole registration.
TEST_F(WinProfile, AFailedCallOfARegistrationUnderTheLockLeavesTheFileOrIt) {
  Sweep::Run(
      WithSlots,
      [](SweptFile &swept) {
        std::uint32_t error = 0;
        if (!project::Lock(swept.file, 1000, &error))
          return Outcome{false, error};
        Outcome registered = RegisterB(swept);
        project::Unlock();
        return registered;
      },
      [](SweptFile &swept, const Outcome &result, const std::string &what) {
        EXPECT_EQ(ReadBytes(swept.file), result.ok ? kRegisteredSlots : kSlots)
            << what;
        if (!result.ok) {
          EXPECT_NE(result.error, 0u) << what;
        }
        std::string listing = ListDirectory(swept.dir->path());
        EXPECT_TRUE(listing == "t.ini\n" || listing == ".t.ini.lck\nt.ini\n")
            << what << ": " << listing;
      });
}

// What another program does between the transaction's read and its commit;
// the commit leaves exactly what that program left. The times of a file
// written through a handle may not move at once here, so every commit
// compares bytes as well.
struct Change {
  const char *name;
  void (*make)(const std::string &file);
  std::optional<std::string> left;
};

void PrintTo(const Change &change, std::ostream *os) {
  *os << change.name;
}

const std::string kEditedSlots = "[INSTR1]\r\nModelCode=X\r\n";

const Change kChanges[] = {
    {"EditedInPlaceAtTheSameSize",
     [](const std::string &f) { WriteBytes(f, kEditedSlots); }, kEditedSlots},
    {"Emptied", [](const std::string &f) { WriteBytes(f, ""); }, ""},
    {"Removed", [](const std::string &f) { fs::remove(f); }, std::nullopt},
    {"MadeAnew",
     [](const std::string &f) {
       fs::rename(f, f + ".saved");
       WriteBytes(f, kSlots);
     },
     kSlots},
};

class ChangedFile : public WinProfile,
                    public testing::WithParamInterface<Change> {};

// What another program's change leaves beside the file: the file, and the
// copy it may have moved aside; no temporary file of the commit.
void ExpectNothingButTheFileAndItsSavedCopy(const SweptFile &swept) {
  for (const auto &entry : fs::directory_iterator(swept.dir->path())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "t.ini" || name == "t.ini.saved") << name;
  }
}

TEST_P(ChangedFile, IsNotReplaced) {
  SweptFile swept = WithSlots();
  std::uint32_t error = 0;
  project::Begin();
  ASSERT_EQ(project::Read("INSTR1", "ModelCode", swept.file, &error), "A");
  ASSERT_TRUE(project::Write("INSTR2", "ModelCode", "B", swept.file, &error));
  GetParam().make(swept.file);
  EXPECT_FALSE(project::Commit(&error));
  EXPECT_EQ(error, std::uint32_t(ERROR_SHARING_VIOLATION));
  project::End();
  EXPECT_EQ(ReadBytes(swept.file), GetParam().left);
  ExpectNothingButTheFileAndItsSavedCopy(swept);
}

INSTANTIATE_TEST_SUITE_P(AnotherProgram, ChangedFile,
                         testing::ValuesIn(kChanges),
                         [](const auto &info) { return info.param.name; });

// Changed after the commit compared the bytes, right before the rename,
// where only what tells one version from another can tell (which file the
// name stands for, its size, its write and change times; Wine sets no
// creation time): each change leaves all but one of them as they were.
constexpr DWORD kSharedAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FILETIME WriteTimeOf(const std::string &file) {
  FILETIME time{};
  HANDLE handle = CreateFileA(file.c_str(), FILE_READ_ATTRIBUTES, kSharedAll,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(GetFileTime(handle, nullptr, nullptr, &time));
  CloseHandle(handle);
  return time;
}

void SetWriteTime(const std::string &file, const FILETIME &time) {
  HANDLE handle = CreateFileA(file.c_str(), FILE_WRITE_ATTRIBUTES, kSharedAll,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
  CloseHandle(handle);
  FILETIME now = WriteTimeOf(file);
  EXPECT_EQ(CompareFileTime(&time, &now), 0);
}

// The file's change time, which the system moves with its attributes too.
LONGLONG ChangeTimeOf(const std::string &file) {
  FILE_BASIC_INFO basic{};
  HANDLE handle = CreateFileA(file.c_str(), FILE_READ_ATTRIBUTES, kSharedAll,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                           sizeof basic));
  CloseHandle(handle);
  return basic.ChangeTime.QuadPart;
}

const std::string kLongerSlots = "[INSTR1]\r\nModelCode=XYZ\r\n";

const Change kLateChanges[] = {
    {"MadeAnewAtTheSameSizeAndWriteTime",
     [](const std::string &f) {
       FILETIME time = WriteTimeOf(f);
       fs::rename(f, f + ".saved");
       WriteBytes(f, kEditedSlots);
       SetWriteTime(f, time);
     },
     kEditedSlots},
    {"EditedInPlaceAtTheSameSize",
     [](const std::string &f) { WriteBytes(f, kEditedSlots); }, kEditedSlots},
    {"EditedInPlaceWithItsWriteTimePutBack",
     [](const std::string &f) {
       FILETIME time = WriteTimeOf(f);
       WriteBytes(f, kLongerSlots);
       SetWriteTime(f, time);
     },
     kLongerSlots},
    {"GivenOtherAttributes",
     [](const std::string &f) {
       LONGLONG changed = ChangeTimeOf(f);
       FILETIME written = WriteTimeOf(f);
       EXPECT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_HIDDEN));
       FILETIME now = WriteTimeOf(f);
       EXPECT_EQ(CompareFileTime(&written, &now), 0);
       EXPECT_NE(ChangeTimeOf(f), changed);
     },
     kSlots},
};

class LateChangedFile : public WinProfile,
                        public testing::WithParamInterface<Change> {};

TEST_P(LateChangedFile, IsNotReplaced) {
  SweptFile swept = WithSlots();
  static const Change *change;
  static std::string file;
  change = &GetParam();
  file = swept.file;
  std::uint32_t error = 0;
  project::Begin();
  ASSERT_EQ(project::Read("INSTR1", "ModelCode", swept.file, &error), "A");
  ASSERT_TRUE(project::Write("INSTR2", "ModelCode", "B", swept.file, &error));
  // Only the commit's look at the name opens it for its attributes alone
  // without following a link. A change it finds is another program's
  // version: never waited for.
  static int pauses;
  pauses = 0;
  win::sys.Sleep = [](DWORD) { ++pauses; };
  win::sys.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share,
                            LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE templateFile) {
    if (change && access == FILE_READ_ATTRIBUTES &&
        (flags & FILE_FLAG_OPEN_REPARSE_POINT))
      std::exchange(change, nullptr)->make(file);
    return ::CreateFileW(name, access, share, security, disposition, flags,
                         templateFile);
  };
  EXPECT_FALSE(project::Commit(&error));
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(change, nullptr);
  EXPECT_EQ(pauses, 0) << "a change was waited for";
  EXPECT_EQ(error, std::uint32_t(ERROR_SHARING_VIOLATION));
  project::End();
  EXPECT_EQ(ReadBytes(swept.file), GetParam().left);
  ExpectNothingButTheFileAndItsSavedCopy(swept);
}

INSTANTIATE_TEST_SUITE_P(AnotherProgram, LateChangedFile,
                         testing::ValuesIn(kLateChanges),
                         [](const auto &info) { return info.param.name; });

// Where the times cannot tell (the table answers every look at a file's
// times with the same ones), only the bytes do: in a file of several of
// the commit's reads (1 MiB each), one byte changed in place, in its first
// read, its middle one or its last, is another version; unchanged, the
// file is replaced.
BOOL WINAPI TimesThatNeverMove(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                               LPVOID information, DWORD size) {
  BOOL answered = ::GetFileInformationByHandleEx(file, kind, information, size);
  if (answered && kind == FileBasicInfo) {
    auto *basic = static_cast<FILE_BASIC_INFO *>(information);
    basic->CreationTime.QuadPart = basic->LastAccessTime.QuadPart =
        basic->LastWriteTime.QuadPart = basic->ChangeTime.QuadPart =
            132000000000000000;
  }
  return answered;
}

TEST_F(WinProfile, AByteChangedAnywhereInALargeFileIsAnotherVersion) {
  std::string large = kSlots;
  for (int n = 0; large.size() < (7u << 19); ++n)
    large += "[F" + std::to_string(n) + "]\r\nk=value\r\n";
  const std::string kRegistered = large + "[INSTR2]\r\nModelCode=B\r\n";
  struct {
    const char *name;
    std::size_t at; // the byte changed; npos for none
  } cases[] = {{"Unchanged", std::string::npos},
               {"InTheFirstRead", 30},
               {"InTheMiddleRead", (3u << 19) + 7},
               {"InTheLastRead", large.size() - 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SweptFile swept;
    WriteBytes(swept.file, large);
    win::sys.GetFileInformationByHandleEx = TimesThatNeverMove;
    std::uint32_t error = 0;
    project::Begin();
    ASSERT_EQ(project::Read("INSTR1", "ModelCode", swept.file, &error), "A");
    ASSERT_TRUE(project::Write("INSTR2", "ModelCode", "B", swept.file, &error));
    std::string written = large;
    if (c.at != std::string::npos) {
      written[c.at] ^= 1;
      WriteBytes(swept.file, written);
    }
    bool committed = project::Commit(&error);
    project::End();
    win::sys = win::RealSystemCalls();
    EXPECT_EQ(committed, c.at == std::string::npos);
    EXPECT_EQ(error, committed ? std::uint32_t(ERROR_SUCCESS)
                               : std::uint32_t(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadBytes(swept.file),
              c.at == std::string::npos ? kRegistered : written);
    EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
  }
}

// The serial of a volume, which Wine asks its mount manager for (0.3 to 1
// ms), is asked once a directory walked to, not once a file opened in it:
// a registration under the lock walks the path three times (the lock, its
// reads' look again, the commit's look at where it leads) and looks at the
// name once by its path, however often it opens the file.
TEST_F(WinProfile, AVolumesSerialIsAskedOnceADirectory) {
  SweptFile swept = WithSlots();
  static int asked;
  asked = 0;
  win::sys.GetVolumeInformationByHandleW = [](HANDLE file, LPWSTR name,
                                              DWORD nameSize, LPDWORD serial,
                                              LPDWORD longest, LPDWORD flags,
                                              LPWSTR system, DWORD systemSize) {
    ++asked;
    return ::GetVolumeInformationByHandleW(file, name, nameSize, serial,
                                           longest, flags, system, systemSize);
  };
  win::sys.GetFileInformationByHandle =
      [](HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
        ++asked;
        return ::GetFileInformationByHandle(file, information);
      };
  std::uint32_t error = 0;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  Outcome registered = RegisterB(swept);
  project::Unlock();
  win::sys = win::RealSystemCalls();
  EXPECT_TRUE(registered.ok) << registered.error;
  EXPECT_EQ(ReadBytes(swept.file), kRegisteredSlots);
  EXPECT_LE(asked, 4);
}

TEST_F(WinProfile, AFailedCallOfANewFileLeavesNoFileOrWritesItWhole) {
  Sweep::Run(
      WithoutFile, WriteTwo,
      [](SweptFile &swept, const Outcome &result, const std::string &what) {
        if (result.ok) {
          EXPECT_EQ(ReadBytes(swept.file), kAfter) << what;
          EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n") << what;
        } else {
          EXPECT_NE(result.error, 0u) << what;
          EXPECT_EQ(ListDirectory(swept.dir->path()), "") << what;
        }
      });
}

// kBefore and kAfter in UTF-16 with its byte order mark, whose names and
// values pass the system's conversion on every read and write.
const std::string kUtf16Before("\xff\xfe[\0A\0]\0\r\0\n\0k\0=\0001\0\r\0\n\0",
                               22);
const std::string kUtf16After("\xff\xfe[\0A\0]\0\r\0\n\0k\0=\0002\0\r\0\n\0",
                              22);

TEST_F(WinProfile, AFailedCallOfAUtf16WriteLeavesTheFileOrWritesItWhole) {
  Sweep::Run(
      [] {
        SweptFile swept;
        WriteBytes(swept.file, kUtf16Before);
        return swept;
      },
      WriteTwo,
      [](SweptFile &swept, const Outcome &result, const std::string &what) {
        std::string value;
        std::uint32_t error = ReadError(swept.file, &value);
        EXPECT_EQ(error, 0u) << what;
        if (result.ok) {
          EXPECT_EQ(Escaped(*ReadBytes(swept.file)), Escaped(kUtf16After))
              << what;
          EXPECT_EQ(value, "2") << what;
        } else {
          EXPECT_NE(result.error, 0u) << what;
          EXPECT_EQ(Escaped(*ReadBytes(swept.file)), Escaped(kUtf16Before))
              << what;
          EXPECT_EQ(value, "1") << what;
        }
        EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n") << what;
      });
}

TEST_F(WinProfile, AFailedCallOfAReadIsNeverAMissingValue) {
  struct Read {
    std::string value;
    std::uint32_t error;
  };
  Sweep::Run(
      WithFile,
      [](SweptFile &swept) {
        Read read;
        read.error = ReadError(swept.file, &read.value);
        return read;
      },
      [](SweptFile &, const Read &read, const std::string &what) {
        if (read.value == "1") {
          EXPECT_EQ(read.error, 0u) << what;
        } else {
          EXPECT_EQ(read.value, "DEF") << what;
          EXPECT_NE(read.error, 0u) << what;
          EXPECT_NE(read.error, DWORD(ERROR_FILE_NOT_FOUND)) << what;
          EXPECT_NE(read.error, DWORD(ERROR_PATH_NOT_FOUND)) << what;
        }
      });
}

std::string LockName(const SweptFile &swept) {
  return *swept.dir / ".t.ini.lck";
}

// Whether another handle may take the lock file's lock now; a held lock
// makes it fail.
bool LockIsFree(const std::string &lockFile) {
  HANDLE file = CreateFileA(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  OVERLAPPED range{};
  BOOL locked =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &range);
  CloseHandle(file);
  return locked != 0;
}

const char kLeftover[] = ".t.ini.tmp0123456789abcdef";

TEST_F(WinProfile, AFailedCallOfTheLockHoldsNothingAndRemovesAllOrNothing) {
  Sweep::Run(
      [] {
        SweptFile swept = WithFile();
        WriteBytes(*swept.dir / kLeftover, "stale");
        return swept;
      },
      [](SweptFile &swept) {
        std::uint32_t error;
        bool held = project::Lock(swept.file, 1000, &error);
        bool free = LockIsFree(LockName(swept));
        project::Unlock();
        return Outcome{held && !free, error};
      },
      [](SweptFile &swept, const Outcome &result, const std::string &what) {
        std::string listing = ListDirectory(swept.dir->path());
        if (result.ok) {
          // A leftover that cannot be removed stays, and fails nothing;
          // nor does one whose name cannot be converted or compared (a
          // conversion may also fail where it changes nothing).
          const std::string kLeft =
              ".t.ini.lck\n" + std::string(kLeftover) + "\nt.ini\n";
          const std::string kRemoved = ".t.ini.lck\nt.ini\n";
          bool conversion = what.rfind("MultiByteToWideChar", 0) == 0 ||
                            what.rfind("WideCharToMultiByte", 0) == 0 ||
                            what.rfind("CompareStringOrdinal", 0) == 0;
          // The leftover is opened, looked at (its facts and its owner)
          // and marked for deletion through one handle: a failure of a
          // look leaves it, and so does a failed mark.
          bool look = what.rfind("NtCreateFile", 0) == 0 ||
                      what.rfind("GetFileInformationByHandleEx", 0) == 0 ||
                      what.rfind("GetSecurityInfo", 0) == 0 ||
                      what.rfind("GetSecurityDescriptorControl", 0) == 0 ||
                      what.rfind("OpenProcessToken", 0) == 0 ||
                      what.rfind("GetTokenInformation", 0) == 0;
          if (what.rfind("SetFileInformationByHandle", 0) == 0)
            EXPECT_EQ(listing, kLeft) << what;
          else if (conversion || look)
            EXPECT_TRUE(listing == kLeft || listing == kRemoved)
                << what << ": " << listing;
          else
            EXPECT_EQ(listing, kRemoved) << what;
        } else {
          EXPECT_NE(result.error, 0u) << what;
          EXPECT_TRUE(LockIsFree(LockName(swept))) << what;
          EXPECT_NE(listing.find("t.ini\n"), std::string::npos) << what;
        }
        EXPECT_EQ(ReadBytes(swept.file), kBefore) << what;
      });
}

// Another program holds the file without sharing it, as an editor or a
// scanner may, and lets go after holdMilliseconds.
class Holder {
public:
  Holder(const std::string &file, int holdMilliseconds)
      : handle_(CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr)),
        thread_([this, holdMilliseconds] {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(holdMilliseconds));
          CloseHandle(handle_);
        }) {}
  ~Holder() { thread_.join(); }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
  HANDLE handle_;
  std::thread thread_;
};

TEST_F(WinProfile, AHoldOfAMomentIsWaitedOut) {
  SweptFile swept = WithFile();
  Holder holder(swept.file, 300);
  ASSERT_TRUE(holder.held());
  Outcome written = WriteTwo(swept);
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

TEST_F(WinProfile, ALastingHoldFailsTheWriteAndTheRead) {
  SweptFile swept = WithFile();
  Holder holder(swept.file, 6000);
  ASSERT_TRUE(holder.held());
  Outcome written = WriteTwo(swept);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, DWORD(ERROR_SHARING_VIOLATION));
  std::string value;
  EXPECT_EQ(ReadError(swept.file, &value), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(value, "DEF");
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

// Another program keeps the file open for the whole write, sharing it for
// reading and writing, as the C runtime's fopen does, or for deletion too:
// the write completes, as the system's own profile API completes it. Under
// Wine (no POSIX rename, and no rename over any open file) the new bytes go
// into the file in place; the holder's own handle then reads them too.
struct OpenHold {
  const char *name;
  DWORD share;
};

void PrintTo(const OpenHold &c, std::ostream *os) {
  *os << c.name;
}

class HeldOpen : public WinProfile,
                 public testing::WithParamInterface<OpenHold> {};

// How often each call of the table was made, by its name, with the real
// calls, so that a test can tell which way a write went.
namespace counted {

std::map<std::string, int> calls;
const win::SystemCalls real = win::RealSystemCalls();

win::SystemCalls Table() {
  win::SystemCalls table = real;
  win::SystemCalls::ForEach([&table](auto call) {
    using Call = decltype(call);
    table.*Call::member = [](auto... arguments) {
      const auto &original = real.*Call::member;
      ++calls[original.name];
      return original(arguments...);
    };
  });
  calls.clear();
  return table;
}

} // namespace counted

TEST_P(HeldOpen, IsWrittenInPlace) {
  SweptFile swept = WithFile();
  HANDLE held = CreateFileA(swept.file.c_str(), GENERIC_READ | GENERIC_WRITE,
                            GetParam().share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  win::sys = counted::Table();
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  std::string value;
  std::uint32_t readError = ReadError(swept.file, &value);
  char seen[64] = {};
  DWORD got = 0;
  ReadFile(held, seen, sizeof seen, &got, nullptr);
  CloseHandle(held);
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_EQ(counted::calls["SetEndOfFile"], 1) << "not written in place";
  EXPECT_EQ(readError, DWORD(ERROR_SUCCESS));
  EXPECT_EQ(value, "2");
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(std::string(seen, got), kAfter) << "the holder's file";
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

const OpenHold kOpenHolds[] = {
    {"SharingReadAndWrite", FILE_SHARE_READ | FILE_SHARE_WRITE},
    {"SharingDeleteToo",
     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
};

INSTANTIATE_TEST_SUITE_P(AnotherProgram, HeldOpen,
                         testing::ValuesIn(kOpenHolds),
                         [](const auto &info) { return info.param.name; });

// The holder writes the file while the write waits for the rename, keeping
// its size and write time: what goes in place is only ever written over the
// version read, so nothing is written.
TEST_F(WinProfile, AFileHeldOpenAndChangedMeanwhileIsNotWrittenInPlace) {
  SweptFile swept = WithFile();
  static HANDLE held;
  static std::string file_;
  held = CreateFileA(swept.file.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  file_ = swept.file;
  static bool changed;
  changed = false;
  // At the first rename, which the hold refuses.
  win::sys.SetFileInformationByHandle = [](HANDLE file,
                                           FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID information, DWORD size) {
    if ((kind == FileRenameInfo || kind == FILE_INFO_BY_HANDLE_CLASS(22)) &&
        !std::exchange(changed, true)) {
      FILETIME time = WriteTimeOf(file_);
      DWORD written = 0;
      SetFilePointer(held, 0, nullptr, FILE_BEGIN);
      WriteFile(held, "[A]\r\nk=9\r\n", 10, &written, nullptr);
      FlushFileBuffers(held);
      SetWriteTime(file_, time);
    }
    return ::SetFileInformationByHandle(file, kind, information, size);
  };
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  CloseHandle(held);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadBytes(swept.file), "[A]\r\nk=9\r\n");
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

// The rename through the temporary file's handle, and what the write does
// with each answer of the system: the POSIX rename first, by the name alone
// in the locked directory (its handle given), then by the full path; where
// the system has no such rename (87 on older systems, other file systems
// and Wine; 50 from some redirectors), the plain rename through the same
// handle, by name and then by path (Wine takes only the path); any other
// failure fails the write. Each call is written as its class, its flags,
// and the name, "./" before it where it is relative to the directory.
struct PosixRename {
  const char *name;
  DWORD answer; // of the POSIX rename; ERROR_SUCCESS: renamed
  bool written;
  std::vector<std::string> renames; // with "<file>" for the full path
};

void PrintTo(const PosixRename &c, std::ostream *os) {
  *os << c.name;
}

class PosixRenames : public WinProfile,
                     public testing::WithParamInterface<PosixRename> {};

TEST_P(PosixRenames, DecideTheWayOfTheRename) {
  const PosixRename &c = GetParam();
  SweptFile swept = WithFile();
  static DWORD answer;
  static std::vector<std::string> renames;
  static std::wstring file;
  answer = c.answer;
  renames.clear();
  file.assign(swept.file.begin(), swept.file.end());
  win::sys = counted::Table();
  win::sys.SetFileInformationByHandle = [](HANDLE handle,
                                           FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID information, DWORD size) {
    bool posix = kind == FILE_INFO_BY_HANDLE_CLASS(22); // FileRenameInfoEx
    if (!posix && kind != FileRenameInfo)
      return ::SetFileInformationByHandle(handle, kind, information, size);
    auto *rename = static_cast<FILE_RENAME_INFO *>(information);
    std::wstring name(rename->FileName,
                      rename->FileNameLength / sizeof(wchar_t));
    std::string text =
        name == file ? "<file>" : std::string(name.begin(), name.end());
    renames.push_back(
        std::string(posix ? "Ex " : "plain ") +
        std::to_string(posix ? rename->Flags : rename->ReplaceIfExists) + " " +
        (rename->RootDirectory ? "./" : "") + text);
    if (!posix)
      return ::SetFileInformationByHandle(handle, kind, information, size);
    if (answer != ERROR_SUCCESS) {
      SetLastError(answer);
      return FALSE;
    }
    // Renamed as a system with the POSIX rename would, by the full path.
    std::string buffer(sizeof(FILE_RENAME_INFO) + file.size() * sizeof(wchar_t),
                       '\0');
    auto *plain = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    plain->ReplaceIfExists = TRUE;
    plain->FileNameLength = DWORD(file.size() * sizeof(wchar_t));
    std::copy(file.begin(), file.end(), plain->FileName);
    return ::SetFileInformationByHandle(handle, FileRenameInfo, plain,
                                        DWORD(buffer.size()));
  };
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(renames, c.renames);
  EXPECT_EQ(written.ok, c.written) << written.error;
  EXPECT_EQ(written.error, c.written ? ERROR_SUCCESS : c.answer);
  EXPECT_EQ(counted::calls["SetEndOfFile"], 0) << "written in place";
  EXPECT_EQ(ReadBytes(swept.file), c.written ? kAfter : kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

// FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS is 3.
const std::vector<std::string> kEveryWay = {
    "Ex 3 ./t.ini", "Ex 3 <file>", "plain 1 ./t.ini", "plain 1 <file>"};

const PosixRename kPosixRenames[] = {
    {"Renamed", ERROR_SUCCESS, true, {"Ex 3 ./t.ini"}},
    {"InvalidParameter", ERROR_INVALID_PARAMETER, true, kEveryWay},
    {"NotSupported", ERROR_NOT_SUPPORTED, true, kEveryWay},
    {"Failed", kInjected, false, {"Ex 3 ./t.ini"}},
};

INSTANTIATE_TEST_SUITE_P(System, PosixRenames, testing::ValuesIn(kPosixRenames),
                         [](const auto &info) { return info.param.name; });

// Another program holds the file open sharing it for writing but not for
// deletion, through the call table: the POSIX rename is answered 87, as on
// Wine and older systems, and the plain rename refuses, as it does while
// another handle is open; the pauses of the wait for it are counted, not
// slept. Only the write in place can then put the new bytes there.
struct HeldCalls : WinCalls {
  static Table Real() {
    Table table = win::RealSystemCalls();
    table.SetFileInformationByHandle = [](HANDLE file,
                                          FILE_INFO_BY_HANDLE_CLASS kind,
                                          LPVOID information, DWORD size) {
      if (kind == FILE_INFO_BY_HANDLE_CLASS(22)) { // FileRenameInfoEx
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (kind == FileRenameInfo) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
      return ::SetFileInformationByHandle(file, kind, information, size);
    };
    table.Sleep = [](DWORD) {};
    return table;
  }
};

using HeldSweep = testing_support::CallSweep<HeldCalls>;

// A write in place that grows the file, keeps its length or shrinks it;
// the length is set before the write or after it, and a failure of either
// must leave the old bytes, at their old length.
struct InPlace {
  const char *name;
  std::string before;
  const char *value; // of k
  std::string after;
  // The calls of the write in place whose failure fails the write: after
  // the temporary file's own write and flush (WriteFile #1,
  // FlushFileBuffers #1).
  std::vector<std::string> failing;
};

void PrintTo(const InPlace &c, std::ostream *os) {
  *os << c.name;
}

class InPlaceWrites : public WinProfile,
                      public testing::WithParamInterface<InPlace> {};

TEST_P(InPlaceWrites, LeaveTheOldBytesOrTheNewOnesWhateverCallFails) {
  const InPlace &c = GetParam();
  auto setup = [&c] {
    SweptFile swept;
    WriteBytes(swept.file, c.before);
    return swept;
  };
  auto write = [&c](SweptFile &swept) {
    std::uint32_t error;
    bool written = project::Write("A", "k", c.value, swept.file, &error);
    return Outcome{written, error};
  };
  {
    // Nothing but the write in place can succeed here.
    SweptFile swept = setup();
    win::sys = HeldCalls::Real();
    Outcome written = write(swept);
    win::sys = win::RealSystemCalls();
    EXPECT_TRUE(written.ok) << written.error;
    EXPECT_EQ(ReadBytes(swept.file), c.after);
    EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
  }
  std::vector<std::string> failed;
  HeldSweep::Run(
      setup, write,
      [&](SweptFile &swept, const Outcome &result, const std::string &what) {
        if (result.ok) {
          EXPECT_EQ(result.error, 0u) << what;
          EXPECT_EQ(ReadBytes(swept.file), c.after) << what;
        } else {
          failed.push_back(what);
          EXPECT_NE(result.error, 0u) << what;
          EXPECT_EQ(ReadBytes(swept.file), c.before) << what;
        }
        // Where the write succeeded and only the removal of the temporary
        // file after it failed, that file stays, for the lock to remove.
        std::string listing = ListDirectory(swept.dir->path());
        bool removal = what.rfind("DeleteFileW", 0) == 0 ||
                       what.rfind("MultiByteToWideChar", 0) == 0;
        if (result.ok && removal && listing != "t.ini\n")
          EXPECT_EQ(listing.rfind(".t.ini.tmp", 0), 0u) << what << listing;
        else
          EXPECT_EQ(listing, "t.ini\n") << what;
      });
  for (const std::string &call : c.failing)
    EXPECT_NE(std::find(failed.begin(), failed.end(), call), failed.end())
        << call << " did not fail the write";
}

const InPlace kInPlaces[] = {
    {"Grows",
     "[A]\r\nk=1\r\n",
     "22",
     "[A]\r\nk=22\r\n",
     {"LockFileEx #1", "SetFilePointerEx #1", "SetEndOfFile #1",
      "SetFilePointerEx #2", "WriteFile #2", "FlushFileBuffers #2"}},
    {"KeepsItsLength",
     "[A]\r\nk=1\r\n",
     "2",
     "[A]\r\nk=2\r\n",
     {"LockFileEx #1", "SetFilePointerEx #1", "WriteFile #2",
      "SetFilePointerEx #2", "SetEndOfFile #1", "FlushFileBuffers #2"}},
    {"Shrinks",
     "[A]\r\nk=333\r\nj=4\r\n",
     "2",
     "[A]\r\nk=2\r\nj=4\r\n",
     {"LockFileEx #1", "SetFilePointerEx #1", "WriteFile #2",
      "SetFilePointerEx #2", "SetEndOfFile #1", "FlushFileBuffers #2"}},
};

INSTANTIATE_TEST_SUITE_P(HeldOpenFile, InPlaceWrites,
                         testing::ValuesIn(kInPlaces),
                         [](const auto &info) { return info.param.name; });

// Another program's byte-range lock fails a read with 33 where the open
// succeeded: it is waited for as a sharing violation of the open is, within
// the same one wait of 2 s (pauses of 10, 20, 40, 80, 160 and then 250 ms,
// the last cut short to end at 2000 ms), however the refusals of
// the open and of the read follow each other. The pauses are counted, not
// slept.
struct LockedRead {
  const char *name;
  int refusedOpens; // sharing violations of the read's open first
  int refusedReads; // then lock violations of ReadFile; -1: all
  DWORD error;
  const char *value;
  DWORD paused;
};

void PrintTo(const LockedRead &c, std::ostream *os) {
  *os << c.name;
}

class LockedReads : public WinProfile,
                    public testing::WithParamInterface<LockedRead> {};

TEST_P(LockedReads, AreWaitedForWithinTheOneWait) {
  const LockedRead &c = GetParam();
  SweptFile swept = WithFile();
  static int opens, reads;
  static DWORD paused;
  opens = c.refusedOpens;
  reads = c.refusedReads;
  paused = 0;
  win::sys.Sleep = [](DWORD milliseconds) { paused += milliseconds; };
  // The file is opened for reading by its name in its directory.
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    if ((access & GENERIC_READ) && opens > 0) {
      --opens;
      return STATUS_SHARING_VIOLATION;
    }
    return ::NtCreateFile(file, access, object, status, size, attributes, share,
                          disposition, options, extended, extendedSize);
  };
  win::sys.ReadFile = [](HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                         LPOVERLAPPED overlapped) {
    if (reads != 0) {
      --reads;
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
    return ::ReadFile(file, buffer, size, read, overlapped);
  };
  std::string value;
  std::uint32_t error = ReadError(swept.file, &value);
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(paused, c.paused);
}

const LockedRead kLockedReads[] = {
    {"ForAMoment", 0, 3, ERROR_SUCCESS, "1", 10 + 20 + 40},
    {"AfterTheOpensRefusal", 2, 2, ERROR_SUCCESS, "1", 10 + 20 + 40 + 80},
    {"Lasting", 0, -1, ERROR_LOCK_VIOLATION, "DEF", 2000},
    {"LastingAfterTheOpensRefusal", 3, -1, ERROR_LOCK_VIOLATION, "DEF", 2000},
};

INSTANTIATE_TEST_SUITE_P(AnotherProgram, LockedReads,
                         testing::ValuesIn(kLockedReads),
                         [](const auto &info) { return info.param.name; });

// A failure line on a console goes out as its characters, converted from
// the ANSI code page (1252 under Wine here), for the console to show them
// whatever its own code page; to a pipe or a file it goes as the ANSI
// bytes. The console is the table's: GetConsoleMode says whether there is
// one.
struct Output {
  const char *name;
  bool console;
  std::wstring shown;  // what WriteConsoleW is given
  std::string written; // what WriteFile is given
};

void PrintTo(const Output &c, std::ostream *os) {
  *os << c.name;
}

class Outputs : public WinProfile,
                public testing::WithParamInterface<Output> {};

TEST_P(Outputs, GoOutAsTheConsoleOrTheReaderNeedsThem) {
  const Output &c = GetParam();
  static bool console;
  static std::wstring shown;
  static std::string written;
  static HANDLE output;
  console = c.console;
  shown.clear();
  written.clear();
  output = reinterpret_cast<HANDLE>(std::uintptr_t(0x4321));
  win::sys.GetStdHandle = [](DWORD which) {
    return which == STD_OUTPUT_HANDLE ? output : INVALID_HANDLE_VALUE;
  };
  win::sys.GetConsoleMode = [](HANDLE handle, LPDWORD mode) {
    *mode = ENABLE_PROCESSED_OUTPUT;
    if (handle != output || !console)
      SetLastError(ERROR_INVALID_HANDLE);
    return BOOL(handle == output && console);
  };
  win::sys.WriteConsoleW = [](HANDLE handle, const VOID *text, DWORD size,
                              LPDWORD count, LPVOID) {
    EXPECT_EQ(handle, output);
    shown.append(static_cast<const wchar_t *>(text), size);
    *count = size;
    return TRUE;
  };
  win::sys.WriteFile = [](HANDLE handle, LPCVOID bytes, DWORD size,
                          LPDWORD count, LPOVERLAPPED) {
    EXPECT_EQ(handle, output);
    written.append(static_cast<const char *>(bytes), size);
    *count = size;
    return TRUE;
  };
  instreg::PrintOutput("Can't write to file \"%s\"\n",
                       "C:\\Ger\xE4t\xA9\\durivor.ini");
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(Escaped(written), Escaped(c.written));
}

const Output kOutputs[] = {
    {"Console", true,
     L"Can't write to file \"C:\\Ger\u00E4t\u00A9\\durivor.ini\"\r\n", ""},
    {"PipeOrFile", false, L"",
     "Can't write to file \"C:\\Ger\xE4t\xA9\\durivor.ini\"\r\n"},
};

INSTANTIATE_TEST_SUITE_P(StandardOutput, Outputs, testing::ValuesIn(kOutputs),
                         [](const auto &info) { return info.param.name; });

struct Refusal {
  const char *name;
  std::string content;
  DWORD attributes;
  DWORD writeError;
  DWORD readError;
  const char *value;
};

void PrintTo(const Refusal &c, std::ostream *os) {
  *os << c.name;
}

class Refusals : public WinProfile,
                 public testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, LeaveTheFileAsItWas) {
  const Refusal &c = GetParam();
  SweptFile swept;
  WriteBytes(swept.file, c.content);
  ASSERT_TRUE(SetFileAttributesA(swept.file.c_str(), c.attributes));
  Outcome written = WriteTwo(swept);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, c.writeError);
  std::string value;
  EXPECT_EQ(ReadError(swept.file, &value), c.readError);
  EXPECT_EQ(value, c.value);
  SetFileAttributesA(swept.file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Escaped(*ReadBytes(swept.file)), Escaped(c.content));
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

const Refusal kRefusals[] = {
    {"ReadOnly", kBefore, FILE_ATTRIBUTE_READONLY, ERROR_ACCESS_DENIED, 0, "1"},
    {"ReadOnlyHidden", kBefore, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
     ERROR_ACCESS_DENIED, 0, "1"},
};

INSTANTIATE_TEST_SUITE_P(Write, Refusals, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return info.param.name; });

// Paths as long as the tool takes (1023 characters), for the file, its
// temporary file and its lock file: the lengths around the system's limits
// of 248 (a directory) and 260, where the temporary file's longer name
// passes them first, and far beyond.
namespace long_paths {

std::wstring Wide(const std::string &text) {
  return std::wstring(text.begin(), text.end());
}

std::wstring Prefixed(const std::string &path) {
  if (path.rfind("\\\\", 0) == 0)
    return L"\\\\?\\UNC\\" + Wide(path.substr(2));
  return L"\\\\?\\" + Wide(path);
}

std::string ReadWhole(const std::string &path) {
  HANDLE file =
      CreateFileW(Prefixed(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return "<none>";
  char buffer[256];
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  return std::string(buffer, read);
}

void WriteWhole(const std::string &path, const std::string &bytes) {
  HANDLE file = CreateFileW(Prefixed(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path.size();
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::string Listed(const std::string &directory) {
  WIN32_FIND_DATAW found;
  std::string names;
  HANDLE search = FindFirstFileW(Prefixed(directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return "<none>";
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..")
      names += std::string(name.begin(), name.end()) + "\n";
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

} // namespace long_paths

// A share of this machine for the test's files: under Wine a directory of
// the prefix's dosdevices\unc\localhost, which Wine gives as
// \\localhost\NAME; elsewhere the drive's administrative share.
class Share {
public:
  Share() {
    static int count = 0;
    std::string name = "instreg-" + std::to_string(GetCurrentProcessId()) +
                       "-" + std::to_string(++count);
    if (const char *prefix = std::getenv("WINEPREFIX")) {
      std::string unix = prefix;
      std::replace(unix.begin(), unix.end(), '/', '\\');
      local_ = "Z:" + unix + "\\dosdevices\\unc\\localhost\\" + name;
      fs::create_directories(local_);
      path_ = "\\\\localhost\\" + name;
    } else {
      local_ = dir_ / name;
      fs::create_directories(local_);
      path_ = "\\\\localhost\\" + local_.substr(0, 1) + "$" + local_.substr(2);
    }
  }
  ~Share() {
    std::error_code ignored;
    fs::remove_all(long_paths::Prefixed(local_), ignored);
  }
  const std::string &path() const { return path_; }

private:
  ScratchDir dir_;
  std::string local_, path_;
};

TEST_F(WinProfile, PathsUpToTheToolsLimitAreWrittenReadAndLocked) {
  using namespace long_paths;
  ScratchDir dir;
  Share share;
  // On a drive, and on a share, whose names the system gives otherwise.
  for (const std::string &base : {dir.path().string(), share.path()})
    for (std::size_t length : {240u, 250u, 259u, 260u, 300u, 1023u}) {
      // Directories of 100 characters at most, then a file name that brings
      // the path to length.
      std::string directory = base;
      std::vector<std::string> made;
      while (length - directory.size() > 110) {
        directory += "\\" + std::string(100, 'd');
        ASSERT_TRUE(CreateDirectoryW(Prefixed(directory).c_str(), nullptr))
            << directory.size();
        made.push_back(directory);
      }
      std::string file = directory + "\\" +
                         std::string(length - directory.size() - 5, 'f') +
                         ".ini";
      ASSERT_EQ(file.size(), length);
      WriteWhole(file, kBefore);
      std::uint32_t error;
      EXPECT_TRUE(project::Lock(file, 1000, &error)) << length << ": " << error;
      EXPECT_TRUE(project::Write("A", "k", "2", file, &error))
          << length << ": " << error;
      project::Unlock();
      EXPECT_EQ(ReadWhole(file), kAfter) << length;
      EXPECT_EQ(project::Read("A", "k", file, &error), "2") << length;
      EXPECT_EQ(error, 0u) << length;
      std::string name = file.substr(directory.size() + 1);
      EXPECT_EQ(Listed(directory), "." + name + ".lck\n" + name + "\n")
          << length;
      DeleteFileW(Prefixed(file).c_str());
      DeleteFileW(Prefixed(directory + "\\." + name + ".lck").c_str());
      for (auto it = made.rbegin(); it != made.rend(); ++it)
        RemoveDirectoryW(Prefixed(*it).c_str());
    }
}

// The creation time is kept on Windows too, but Wine has none to set: a
// Unix file system keeps no settable birth time.
TEST_F(WinProfile, AReplacedFileKeepsItsAttributes) {
  SweptFile swept = WithFile();
  constexpr DWORD kAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesA(swept.file.c_str(), kAttributes));
  ASSERT_TRUE(WriteTwo(swept).ok);
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(GetFileAttributesA(swept.file.c_str()) & kAttributes, kAttributes);
}

// Devices and directories are never read or written as files.
TEST_F(WinProfile, DevicesAndDirectoriesAreRefused) {
  ScratchDir dir;
  for (std::string path :
       {std::string("NUL"), std::string("\\\\.\\NUL"), std::string("CON"),
        std::string("\\\\.\\pipe\\instreg-none"),
        std::string("\\\\.\\PhysicalDrive0"), std::string("\\\\.\\C:"),
        std::string("\\\\?\\GLOBALROOT\\Device\\Null"), dir.path().string()}) {
    std::string value;
    std::uint32_t error;
    EXPECT_EQ(project::Read("A", "k", path, &error), "DEF") << path;
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED)) << path;
    EXPECT_FALSE(project::Write("A", "k", "2", path, &error)) << path;
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED)) << path;
  }
}

// A read of a file that never ends: every read of the file waits on a pipe
// nobody writes to, as a device under Wine or a hung network file would.
// The clock is the table's, past the deadline at its next look, so that
// the wait is given up at once.
namespace blocked {

HANDLE server = INVALID_HANDLE_VALUE;
int pending = 0;
int cancelled = 0;
ULONGLONG now = 0;

void Fake() {
  pending = cancelled = 0;
  now = 7'000'000;
  win::sys.GetTickCount64 = [] { return now += 31'000; };
  win::sys.ReadFile = [](HANDLE, LPVOID buffer, DWORD size, LPDWORD read,
                         LPOVERLAPPED overlapped) -> BOOL {
    BOOL done = ::ReadFile(server, buffer, size, read, overlapped);
    pending += !done && GetLastError() == ERROR_IO_PENDING;
    return done;
  };
  win::sys.CancelIoEx = [](HANDLE, LPOVERLAPPED overlapped) -> BOOL {
    ++cancelled;
    return ::CancelIoEx(server, overlapped);
  };
  win::sys.GetOverlappedResult = [](HANDLE, LPOVERLAPPED overlapped,
                                    LPDWORD done, BOOL wait) -> BOOL {
    return ::GetOverlappedResult(server, overlapped, done, wait);
  };
}

} // namespace blocked

TEST_F(WinProfile, AReadThatNeverEndsFailsWithinItsDeadline) {
  SweptFile swept = WithFile();
  std::wstring pipe =
      L"\\\\.\\pipe\\instreg-test-" + std::to_wstring(GetCurrentProcessId());
  blocked::server =
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                       PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(blocked::server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);

  blocked::Fake();
  std::uint32_t readError, writeError;
  std::string value = project::Read("A", "k", swept.file, &readError);
  bool written = project::Write("A", "k", "2", swept.file, &writeError);
  win::sys = win::RealSystemCalls();
  CloseHandle(client);
  CloseHandle(blocked::server);

  EXPECT_EQ(blocked::pending, 2) << "the reads did not wait";
  EXPECT_EQ(blocked::cancelled, 2);
  EXPECT_EQ(value, "DEF");
  EXPECT_EQ(readError, DWORD(ERROR_TIMEOUT));
  EXPECT_FALSE(written);
  EXPECT_EQ(writeError, DWORD(ERROR_TIMEOUT));
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

// A reparse point at one name of the path, through the table, since Wine
// makes none: the name's own handle (opened without following) says it is
// one and who owns it, and following it from that handle leads to the
// directory or file `to`. Where the case swaps it, the first look at its
// owner makes the name another user's link to `swapped` from then on: a
// link followed by its name again, once looked at, would lead there.
namespace reparse {

fs::path parent;    // the directory the reparse point is in
std::wstring name;  // its name there
fs::path to;        // where it leads
fs::path swappedTo; // where it leads once swapped
std::string owner;  // its owner's SID; empty for none
bool swap = false;  // swapped at the first look at its owner
bool swapped = false;
int looks = 0;
// The handles of the name opened without following, each with whether it
// was opened before the swap.
std::map<HANDLE, bool> links;

constexpr const char *kOther = "S-1-5-21-1-2-3-1002";

// The SID of the user this test runs as.
std::string RunningUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  union {
    TOKEN_USER user;
    BYTE room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } information;
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, &information, sizeof information,
                      &needed);
  CloseHandle(token);
  char *text = nullptr;
  ConvertSidToStringSidA(information.user.User.Sid, &text);
  std::string sid = text ? text : "";
  LocalFree(text);
  return sid;
}

std::wstring NameIn(POBJECT_ATTRIBUTES object) {
  if (!object->ObjectName)
    return std::wstring();
  return std::wstring(object->ObjectName->Buffer,
                      object->ObjectName->Length / sizeof(WCHAR));
}

// Whether the open directory is parent.
bool InParent(HANDLE directory) {
  HANDLE expected =
      CreateFileW(parent.wstring().c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION one{}, other{};
  bool same = expected != INVALID_HANDLE_VALUE &&
              GetFileInformationByHandle(expected, &one) &&
              GetFileInformationByHandle(directory, &other) &&
              one.nFileIndexHigh == other.nFileIndexHigh &&
              one.nFileIndexLow == other.nFileIndexLow;
  if (expected != INVALID_HANDLE_VALUE)
    CloseHandle(expected);
  return same;
}

// Opens where a link leads, as following it would.
NTSTATUS OpenTarget(const fs::path &target, PHANDLE file, ACCESS_MASK access,
                    ULONG share) {
  *file = CreateFileW(target.wstring().c_str(), access, share, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return *file == INVALID_HANDLE_VALUE ? STATUS_OBJECT_NAME_NOT_FOUND
                                       : STATUS_SUCCESS;
}

void Fake() {
  swapped = false;
  looks = 0;
  links.clear();
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    std::wstring named = NameIn(object);
    if (_wcsicmp(named.c_str(), name.c_str()) == 0 &&
        InParent(object->RootDirectory)) {
      if (!(options & FILE_OPEN_REPARSE_POINT))
        return OpenTarget(swapped ? swappedTo : to, file, access, share);
      NTSTATUS result =
          ::NtCreateFile(file, access, object, status, size, attributes, share,
                         disposition, options, extended, extendedSize);
      if (NT_SUCCESS(result))
        links[*file] = !swapped;
      return result;
    }
    return ::NtCreateFile(file, access, object, status, size, attributes, share,
                          disposition, options, extended, extendedSize);
  };
  win::sys.GetFileInformationByHandleEx =
      [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
         DWORD size) -> BOOL {
    BOOL done = ::GetFileInformationByHandleEx(file, kind, information, size);
    if (done && kind == FileBasicInfo && links.count(file))
      static_cast<FILE_BASIC_INFO *>(information)->FileAttributes |=
          FILE_ATTRIBUTE_REPARSE_POINT;
    if (done && kind == FileAttributeTagInfo && links.count(file)) {
      auto *tag = static_cast<FILE_ATTRIBUTE_TAG_INFO *>(information);
      tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      tag->ReparseTag = (tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                            ? IO_REPARSE_TAG_MOUNT_POINT
                            : IO_REPARSE_TAG_SYMLINK;
    }
    return done;
  };
  // A link's reparse data names where it leads.
  win::sys.DeviceIoControl =
      [](HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) -> BOOL {
    auto link = links.find(handle);
    if (link == links.end() || code != FSCTL_GET_REPARSE_POINT)
      return ::DeviceIoControl(handle, code, in, inSize, out, outSize, returned,
                               overlapped);
    std::wstring data = (link->second ? to : swappedTo).wstring();
    DWORD bytes = DWORD(data.size() * sizeof(wchar_t));
    if (bytes > outSize) {
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    std::memcpy(out, data.data(), bytes);
    *returned = bytes;
    return TRUE;
  };
  win::sys.GetSecurityInfo = [](HANDLE handle, SE_OBJECT_TYPE type,
                                SECURITY_INFORMATION which, PSID *ownerSid,
                                PSID *group, PACL *dacl, PACL *sacl,
                                PSECURITY_DESCRIPTOR *descriptor) -> DWORD {
    auto link = links.find(handle);
    if (link == links.end() || which != OWNER_SECURITY_INFORMATION)
      return ::GetSecurityInfo(handle, type, which, ownerSid, group, dacl, sacl,
                               descriptor);
    ++looks;
    const std::string &sid = link->second ? owner : std::string(kOther);
    if (swap)
      swapped = true;
    auto *block = static_cast<unsigned char *>(
        LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR) + SECURITY_MAX_SID_SIZE));
    InitializeSecurityDescriptor(block, SECURITY_DESCRIPTOR_REVISION);
    *ownerSid = nullptr;
    PSID parsed = nullptr;
    if (!sid.empty() && ConvertStringSidToSidA(sid.c_str(), &parsed)) {
      PSID copy = block + sizeof(SECURITY_DESCRIPTOR);
      CopySid(SECURITY_MAX_SID_SIZE, copy, parsed);
      LocalFree(parsed);
      SetSecurityDescriptorOwner(block, copy, FALSE);
      *ownerSid = copy;
    }
    *descriptor = block;
    return ERROR_SUCCESS;
  };
  win::sys.CloseHandle = [](HANDLE handle) -> BOOL {
    links.erase(handle);
    return ::CloseHandle(handle);
  };
}

} // namespace reparse

// The rule for a link on the path, at a directory of it and at the file's
// own name: followed where its owner is Administrators, SYSTEM,
// TrustedInstaller or the user the run is, refused with ERROR_ACCESS_DENIED
// otherwise; a link swapped after the look at its owner is never followed:
// the link at the name, looked at again once its name is followed, has
// other reparse data, and the run is refused.
// The read, the write and the lock go where it leads, or nowhere: nothing
// is made beside the link itself, nor where a swapped one leads.
struct ReparseCase {
  const char *name;
  bool atFile;       // the file's own name, or the directory it is in
  const char *owner; // nullptr: the running user
  bool swap;
  bool followed; // by the first operation, the read
};

void PrintTo(const ReparseCase &c, std::ostream *os) {
  *os << c.name;
}

class ReparsePoint : public WinProfile,
                     public testing::WithParamInterface<ReparseCase> {};

TEST_P(ReparsePoint, IsFollowedOnlyWhenItsOwnerIsTrusted) {
  const ReparseCase &c = GetParam();
  ScratchDir scratch;
  fs::path linked = scratch.path() / "linked";   // the link's own directory
  fs::path target = scratch.path() / "target";   // where it leads
  fs::path swapped = scratch.path() / "swapped"; // where a swapped one leads
  for (const fs::path &dir : {linked, target, swapped})
    fs::create_directory(dir);
  const std::string kLinkItself = "[A]\r\nk=the link itself\r\n";
  const std::string kSwapped = "[A]\r\nk=swapped\r\n";
  WriteBytes(linked / "t.ini", kLinkItself);
  WriteBytes(target / "t.ini", kBefore);
  WriteBytes(swapped / "t.ini", kSwapped);
  reparse::parent = c.atFile ? linked : scratch.path();
  reparse::name = c.atFile ? L"t.ini" : L"linked";
  reparse::to = c.atFile ? target / "t.ini" : target;
  reparse::swappedTo = c.atFile ? swapped / "t.ini" : swapped;
  reparse::owner = c.owner ? c.owner : reparse::RunningUser();
  reparse::swap = c.swap;
  std::string file = (linked / "t.ini").string();

  reparse::Fake();
  std::uint32_t readError, writeError, lockError;
  std::string value = project::Read("A", "k", file, &readError);
  bool written = project::Write("A", "k", "2", file, &writeError);
  bool locked = project::Lock(file, 1000, &lockError);
  project::Unlock();
  int looks = reparse::looks;
  bool wasSwapped = reparse::swapped;
  win::sys = win::RealSystemCalls();

  // Once by each operation.
  EXPECT_EQ(looks, 3) << "its owner was not asked";
  EXPECT_EQ(wasSwapped, c.swap);
  EXPECT_EQ(value, c.followed ? "1" : "DEF");
  EXPECT_EQ(readError,
            c.followed ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_ACCESS_DENIED));
  // A swapped link is another user's from then on.
  bool all = c.followed && !c.swap;
  EXPECT_EQ(written, all) << writeError;
  EXPECT_EQ(locked, all) << lockError;
  if (!all) {
    EXPECT_EQ(writeError, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(lockError, DWORD(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(ReadBytes(target / "t.ini"), all ? kAfter : kBefore);
  EXPECT_EQ(ListDirectory(target), all ? ".t.ini.lck\nt.ini\n" : "t.ini\n");
  EXPECT_EQ(ReadBytes(linked / "t.ini"), kLinkItself);
  EXPECT_EQ(ListDirectory(linked), "t.ini\n");
  EXPECT_EQ(ReadBytes(swapped / "t.ini"), kSwapped);
  EXPECT_EQ(ListDirectory(swapped), "t.ini\n");
}

constexpr const char *kAdministrators = "S-1-5-32-544";
constexpr const char *kSystem = "S-1-5-18";
constexpr const char *kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char *kNoOwner = "";

INSTANTIATE_TEST_SUITE_P(
    WinProfile, ReparsePoint,
    testing::Values(
        ReparseCase{"DirectoryOfAdministrators", false, kAdministrators, false,
                    true},
        ReparseCase{"DirectoryOfSystem", false, kSystem, false, true},
        ReparseCase{"DirectoryOfTrustedInstaller", false, kTrustedInstaller,
                    false, true},
        ReparseCase{"DirectoryOfTheRunningUser", false, nullptr, false, true},
        ReparseCase{"DirectoryOfAnotherUser", false, reparse::kOther, false,
                    false},
        ReparseCase{"DirectoryOfNobody", false, kNoOwner, false, false},
        ReparseCase{"DirectorySwappedAfterTheLook", false, kAdministrators,
                    true, false},
        ReparseCase{"FileOfAdministrators", true, kAdministrators, false, true},
        ReparseCase{"FileOfSystem", true, kSystem, false, true},
        ReparseCase{"FileOfTrustedInstaller", true, kTrustedInstaller, false,
                    true},
        ReparseCase{"FileOfTheRunningUser", true, nullptr, false, true},
        ReparseCase{"FileOfAnotherUser", true, reparse::kOther, false, false},
        ReparseCase{"FileOfNobody", true, kNoOwner, false, false},
        ReparseCase{"FileSwappedAfterTheLook", true, kAdministrators, true,
                    false}),
    [](const testing::TestParamInfo<ReparseCase> &info) {
      return std::string(info.param.name);
    });

// A file's path in the device namespace, \\.\ before a drive or a share's
// path, is the file's path, "." and ".." taken out: the file is read,
// written and locked as by its plain path (the lock file and the temporary
// file beside it), where devices are refused (above).
TEST_F(WinProfile, DevicePathsOfFilesAreTheirFiles) {
  ScratchDir dir;
  Share share;
  fs::create_directory(dir.path() / "sub");
  std::string drive = dir.path().string();
  std::string unc = share.path().substr(2); // without its leading "\\"
  struct {
    std::string path, file;
  } kPaths[] = {
      {"\\\\.\\" + drive + "\\t.ini", drive + "\\t.ini"},
      {"\\\\.\\" + drive + "\\sub\\..\\t.ini", drive + "\\t.ini"},
      {"\\\\.\\UNC\\" + unc + "\\t.ini", share.path() + "\\t.ini"},
      // The prefix's letters are compared without case, as every name.
      {"\\\\?\\UNC\\" + unc + "\\t.ini", share.path() + "\\t.ini"},
      {"\\\\?\\unc\\" + unc + "\\t.ini", share.path() + "\\t.ini"},
      {"\\\\.\\Unc\\" + unc + "\\t.ini", share.path() + "\\t.ini"},
  };
  for (const auto &c : kPaths) {
    WriteBytes(c.file, kBefore);
    std::uint32_t error;
    EXPECT_TRUE(project::Lock(c.path, 1000, &error)) << c.path << ": " << error;
    EXPECT_TRUE(project::Write("A", "k", "2", c.path, &error))
        << c.path << ": " << error;
    project::Unlock();
    EXPECT_EQ(project::Read("A", "k", c.path, &error), "2") << c.path;
    EXPECT_EQ(error, 0u) << c.path;
    EXPECT_EQ(ReadBytes(c.file), kAfter) << c.path;
    EXPECT_EQ(ListDirectory(fs::path(c.file).parent_path()),
              c.file.rfind(drive, 0) == 0 ? ".t.ini.lck\nsub\nt.ini\n"
                                          : ".t.ini.lck\nt.ini\n")
        << c.path;
    fs::remove(c.file);
    fs::remove(fs::path(c.file).parent_path() / ".t.ini.lck");
  }
}

// Outside the directory under test, on the same volume.
std::string Elsewhere() {
  static ScratchDir elsewhere;
  static int count = 0;
  return elsewhere / std::to_string(++count);
}

// Another program gives the name to a file of its own: the one the layer
// holds open is moved away (it is shared for deletion, so it may be).
void GiveTheNameAway(const std::string &file) {
  MoveFileExA(file.c_str(), Elsewhere().c_str(), 0);
  WriteBytes(file, "other");
}

// The access control lists the system answers for the file replaced and
// for the file made, and what the file was made with, through the table.
namespace security {

// An entry as written here: 'A' (allowed) or 'D' (denied), its flags, its
// mask and its SID.
struct Ace {
  char type;
  BYTE flags;
  DWORD mask;
  const char *sid;
};

// A list: its entries and whether it is protected; null is no list at all,
// which lets everyone do everything.
struct List {
  std::vector<Ace> entries;
  bool isProtected = false;
  bool null = false;
};

std::string Text(char type, BYTE flags, DWORD mask, const std::string &sid) {
  char text[64];
  std::snprintf(text, sizeof text, "%c %02x %08lx ", type, unsigned(flags),
                static_cast<unsigned long>(mask));
  return text + sid;
}

// The entries of an ACL, each as Text writes it.
std::vector<std::string> Texts(PACL acl) {
  std::vector<std::string> texts;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void **>(&ace))) {
      texts.push_back("<unreadable>");
      continue;
    }
    char *sid = nullptr;
    std::string name = ConvertSidToStringSidA(&ace->SidStart, &sid)
                           ? std::string(sid)
                           : std::string("<no sid>");
    LocalFree(sid);
    char type = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE           ? 'A'
                : ace->Header.AceType == ACCESS_DENIED_ACE_TYPE          ? 'D'
                : ace->Header.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE ? 'L'
                                                                         : '?';
    texts.push_back(Text(type, ace->Header.AceFlags, ace->Mask, name));
  }
  return texts;
}

// A descriptor as GetSecurityInfo hands one out for its owner and list: one
// block, for LocalFree, with *owner and *dacl pointing into it.
// With label, a low mandatory label (no write up) in its system list.
PSECURITY_DESCRIPTOR Descriptor(const List &list, PSID ownerSid, PSID *owner,
                                PACL *dacl, bool label = false,
                                PACL *sacl = nullptr) {
  union {
    ACL acl;
    unsigned char room[1024];
  } built;
  InitializeAcl(&built.acl, sizeof built, ACL_REVISION);
  for (const Ace &ace : list.entries) {
    PSID sid = nullptr;
    ConvertStringSidToSidA(ace.sid, &sid);
    if (ace.type == 'A')
      AddAccessAllowedAceEx(&built.acl, ACL_REVISION, ace.flags, ace.mask, sid);
    else
      AddAccessDeniedAceEx(&built.acl, ACL_REVISION, ace.flags, ace.mask, sid);
    LocalFree(sid);
  }
  union {
    ACL acl;
    unsigned char room[256];
  } labels;
  InitializeAcl(&labels.acl, sizeof labels, ACL_REVISION);
  if (label) {
    PSID low = nullptr;
    ConvertStringSidToSidA("S-1-16-4096", &low);
    AddMandatoryAce(&labels.acl, ACL_REVISION, 0,
                    SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low);
    LocalFree(low);
  }
  auto *block = static_cast<unsigned char *>(
      LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR) + built.acl.AclSize +
                           SECURITY_MAX_SID_SIZE + labels.acl.AclSize));
  auto *descriptor = reinterpret_cast<SECURITY_DESCRIPTOR *>(block);
  PACL acl = reinterpret_cast<PACL>(block + sizeof(SECURITY_DESCRIPTOR));
  std::copy(built.room, built.room + built.acl.AclSize,
            reinterpret_cast<unsigned char *>(acl));
  InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(descriptor, TRUE, list.null ? nullptr : acl, FALSE);
  *owner = nullptr;
  if (ownerSid) {
    *owner = block + sizeof(SECURITY_DESCRIPTOR) + built.acl.AclSize;
    CopySid(SECURITY_MAX_SID_SIZE, *owner, ownerSid);
    SetSecurityDescriptorOwner(descriptor, *owner, FALSE);
  }
  if (list.isProtected)
    SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED,
                                 SE_DACL_PROTECTED);
  *dacl = list.null ? nullptr : acl;
  if (sacl)
    *sacl = nullptr;
  if (label && sacl) {
    *sacl = reinterpret_cast<PACL>(block + sizeof(SECURITY_DESCRIPTOR) +
                                   built.acl.AclSize + SECURITY_MAX_SID_SIZE);
    std::copy(labels.room, labels.room + labels.acl.AclSize,
              reinterpret_cast<unsigned char *>(*sacl));
    SetSecurityDescriptorSacl(descriptor, TRUE, *sacl, FALSE);
  }
  return descriptor;
}

// The list of an ACL as a case writes it; null for none.
List ListOf(PACL acl) {
  static std::vector<std::unique_ptr<std::string>> sids; // kept for Ace::sid
  List list;
  list.null = acl == nullptr;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    char *sid = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void **>(&ace)) ||
        !ConvertSidToStringSidA(&ace->SidStart, &sid))
      continue;
    sids.push_back(std::make_unique<std::string>(sid));
    LocalFree(sid);
    list.entries.push_back(
        {ace->Header.AceType == ACCESS_DENIED_ACE_TYPE ? 'D' : 'A',
         ace->Header.AceFlags, ace->Mask, sids.back()->c_str()});
  }
  return list;
}

// What the fake answers (the real list where none is given), and what it
// saw.
struct Answers {
  std::optional<List> replaced; // the list of the file replaced
  std::optional<List> made;     // the list of the file made, read back
  // Their owners' SIDs; nullptr: the real owner; "": none.
  const char *replacedOwner = nullptr;
  const char *madeOwner = nullptr;
  // Whether each has a low mandatory label, where the label is asked for.
  bool replacedLabel = false;
  bool madeLabel = false;
  int asked = 0;
  // The descriptor the temporary file was made with.
  bool given = false;
  bool givenNull = false;
  bool givenProtected = false;
  std::vector<std::string> givenEntries;
  std::vector<std::string> givenLabel; // the entries of its system list
};
Answers *current = nullptr;

// The lists are asked for in turn, the file replaced first, then the file
// made; the file is made with the real list of the directory, so that the
// test's SIDs never reach the file system.
void Fake(Answers *answers) {
  current = answers;
  win::sys.GetSecurityInfo = [](HANDLE handle, SE_OBJECT_TYPE type,
                                SECURITY_INFORMATION which, PSID *owner,
                                PSID *group, PACL *dacl, PACL *sacl,
                                PSECURITY_DESCRIPTOR *descriptor) -> DWORD {
    if (which & DACL_SECURITY_INFORMATION) {
      bool isReplaced = current->asked++ % 2 == 0;
      const std::optional<List> &answer =
          isReplaced ? current->replaced : current->made;
      const char *ownerGiven =
          isReplaced ? current->replacedOwner : current->madeOwner;
      bool label = (which & LABEL_SECURITY_INFORMATION) &&
                   (isReplaced ? current->replacedLabel : current->madeLabel);
      if (answer || ownerGiven || label) {
        // The owner the system answers, unless the case gives one.
        PSID realOwner = nullptr, ownerSid = nullptr;
        PACL realList = nullptr;
        PSECURITY_DESCRIPTOR real = nullptr;
        ::GetSecurityInfo(handle, type, which, &realOwner, nullptr, &realList,
                          nullptr, &real);
        if (ownerGiven && *ownerGiven != '\0') // "": no owner at all
          ConvertStringSidToSidA(ownerGiven, &ownerSid);
        *descriptor = Descriptor(answer ? *answer : ListOf(realList),
                                 ownerGiven ? ownerSid : realOwner, owner, dacl,
                                 label, sacl);
        LocalFree(ownerSid);
        LocalFree(real);
        return ERROR_SUCCESS;
      }
    }
    return ::GetSecurityInfo(handle, type, which, owner, group, dacl, sacl,
                             descriptor);
  };
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    OBJECT_ATTRIBUTES asked = *object;
    if (disposition == FILE_CREATE && object->SecurityDescriptor) {
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorDacl(object->SecurityDescriptor, &present, &dacl,
                                &defaulted);
      GetSecurityDescriptorControl(object->SecurityDescriptor, &control,
                                   &revision);
      PACL sacl = nullptr;
      BOOL saclPresent = FALSE;
      GetSecurityDescriptorSacl(object->SecurityDescriptor, &saclPresent, &sacl,
                                &defaulted);
      current->given = true;
      current->givenNull = present && dacl == nullptr;
      current->givenProtected = (control & SE_DACL_PROTECTED) != 0;
      current->givenEntries = Texts(dacl);
      current->givenLabel =
          saclPresent ? Texts(sacl) : std::vector<std::string>();
      asked.SecurityDescriptor = nullptr;
    }
    return ::NtCreateFile(file, access, &asked, status, size, attributes, share,
                          disposition, options, extended, extendedSize);
  };
}

// SIDs of the cases: the user, another user, and Everyone.
constexpr const char *kUser = "S-1-5-21-1-2-3-1001";
constexpr const char *kOther = "S-1-5-21-1-2-3-1002";
constexpr const char *kEveryone = "S-1-1-0";
constexpr BYTE kInherited = INHERITED_ACE;
// FILE_ALL_ACCESS and FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, with and
// without the right to run the file.
constexpr DWORD kAll = 0x001f01ff, kAllButRun = 0x001f01df;
constexpr DWORD kReadRun = 0x001200a9, kRead = 0x00120089;
constexpr DWORD kWrite = 0x00120116;

} // namespace security

// A mandatory integrity label of the file replaced goes into the
// descriptor the temporary file is made with, as the owner and list do;
// a system that then reads it back without it (Wine keeps none) has the
// file written in place, which keeps it. Through the table: Wine answers
// no label of its own.
struct LabelCase {
  const char *name;
  bool replacedLabel;
  bool madeLabel; // read back
  std::vector<std::string> given;
  bool inPlace;
};

void PrintTo(const LabelCase &c, std::ostream *os) {
  *os << c.name;
}

class Labels : public WinProfile,
               public testing::WithParamInterface<LabelCase> {};

// The step of a replacement that gives the new file its access: the list
// the file replaced holds, the list the new file is made with (its own
// entries only, without the right to run it; the inherited ones are the
// directory's to give again), and the list the system then holds for it,
// which must grant nothing the old one did not.
struct AccessCase {
  const char *name;
  security::List replaced;
  bool givenNull;
  bool givenProtected;
  std::vector<std::string> given;
  security::List made; // as the system holds it
  DWORD error;         // of the write
};

void PrintTo(const AccessCase &c, std::ostream *os) {
  *os << c.name;
}

class AccessStep : public WinProfile,
                   public testing::WithParamInterface<AccessCase> {};

TEST_P(AccessStep, GivesTheOldEntriesAndGrantsNoMore) {
  const AccessCase &c = GetParam();
  SweptFile swept = WithFile();
  security::Answers answers;
  answers.replaced = c.replaced;
  answers.made = c.made;
  security::Fake(&answers);
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();

  EXPECT_TRUE(answers.given);
  EXPECT_EQ(answers.givenNull, c.givenNull);
  EXPECT_EQ(answers.givenProtected, c.givenProtected);
  EXPECT_EQ(answers.givenEntries, c.given);
  EXPECT_EQ(written.ok, c.error == ERROR_SUCCESS) << written.error;
  if (c.error != ERROR_SUCCESS) {
    EXPECT_EQ(written.error, c.error);
  }
  EXPECT_EQ(ReadBytes(swept.file), c.error ? kBefore : kAfter);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

using security::kAll;
using security::kAllButRun;
using security::kEveryone;
using security::kInherited;
using security::kOther;
using security::kRead;
using security::kReadRun;
using security::kUser;
using security::kWrite;
const std::string kUserAll = security::Text('A', 0, kAllButRun, kUser);
const std::string kOtherDenied = security::Text('D', 0, kWrite, kOther);

INSTANTIATE_TEST_SUITE_P(
    WinProfile, AccessStep,
    testing::Values(
        // Inherited entries come again from the directory, as inherited.
        AccessCase{"ExplicitAndInherited",
                   {{{'D', 0, kWrite, kOther},
                     {'A', 0, kAll, kUser},
                     {'A', kInherited, kReadRun, kEveryone}}},
                   false,
                   false,
                   {kOtherDenied, kUserAll},
                   {{{'D', 0, kWrite, kOther},
                     {'A', 0, kAllButRun, kUser},
                     {'A', kInherited, kReadRun, kEveryone}}},
                   ERROR_SUCCESS},
        // The directory no longer gives an entry: less is granted.
        AccessCase{
            "InheritedEntryGone",
            {{{'A', 0, kAll, kUser}, {'A', kInherited, kReadRun, kEveryone}}},
            false,
            false,
            {kUserAll},
            {{{'A', 0, kAllButRun, kUser}}},
            ERROR_SUCCESS},
        AccessCase{
            "Protected",
            {{{'A', 0, kAll, kUser}, {'A', 0, kRead, kOther}}, true},
            false,
            true,
            {kUserAll, security::Text('A', 0, kRead, kOther)},
            {{{'A', 0, kAllButRun, kUser}, {'A', 0, kRead, kOther}}, true},
            ERROR_SUCCESS},
        AccessCase{"NoListAtAll",
                   {{}, false, true},
                   true,
                   false,
                   {},
                   {{{'A', 0, kAll, kEveryone}}},
                   ERROR_SUCCESS},
        // The directory now gives more than it gave the old file.
        AccessCase{
            "DirectoryGivesMore",
            {{{'A', 0, kAll, kUser}, {'A', kInherited, kRead, kEveryone}}},
            false,
            false,
            {kUserAll},
            {{{'A', 0, kAllButRun, kUser},
              {'A', kInherited, kRead | kWrite, kEveryone}}},
            ERROR_ACCESS_DENIED},
        AccessCase{"NewEntry",
                   {{{'A', 0, kAll, kUser}}},
                   false,
                   false,
                   {kUserAll},
                   {{{'A', 0, kAllButRun, kUser}, {'A', 0, kRead, kOther}}},
                   ERROR_ACCESS_DENIED},
        AccessCase{
            "DenialGone",
            {{{'D', 0, kWrite, kOther}, {'A', 0, kAll, kEveryone}}},
            false,
            false,
            {kOtherDenied, security::Text('A', 0, kAllButRun, kEveryone)},
            {{{'A', 0, kAllButRun, kEveryone}}},
            ERROR_ACCESS_DENIED},
        // A denial read after the entry that allows it denies nothing.
        AccessCase{
            "DenialAfterTheAllowing",
            {{{'D', 0, kWrite, kOther}, {'A', 0, kAll, kEveryone}}},
            false,
            false,
            {kOtherDenied, security::Text('A', 0, kAllButRun, kEveryone)},
            {{{'A', 0, kAllButRun, kEveryone}, {'D', 0, kWrite, kOther}}},
            ERROR_ACCESS_DENIED},
        AccessCase{"NoListWhereThereWasOne",
                   {{{'A', 0, kAll, kUser}}},
                   false,
                   false,
                   {kUserAll},
                   {{}, false, true},
                   ERROR_ACCESS_DENIED}),
    [](const testing::TestParamInfo<AccessCase> &info) {
      return std::string(info.param.name);
    });

// The entries of the file's list, as security::Text writes them.
std::vector<std::string> Entries(const std::string &file) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return {"<unreadable>"};
  std::vector<std::string> entries = security::Texts(list);
  LocalFree(descriptor);
  return entries;
}

// Whether every allowed entry of after is one of before's for the same SID,
// or narrower, and after denies nothing (Wine's lists, made from a file's
// mode, deny nothing).
bool Within(const std::vector<std::string> &after,
            const std::vector<std::string> &before) {
  for (const std::string &entry : after) {
    if (entry[0] != 'A')
      return false;
    unsigned long mask = std::stoul(entry.substr(5, 8), nullptr, 16);
    std::string sid = entry.substr(14);
    bool covered = false;
    for (const std::string &old : before)
      if (old[0] == 'A' && old.substr(14) == sid &&
          (mask & ~std::stoul(old.substr(5, 8), nullptr, 16)) == 0)
        covered = true;
    if (!covered)
      return false;
  }
  return true;
}

// A list of its own, kept apart from the directory's: the replacing file
// has that list (on Windows exactly; Wine, which makes a new file's mode of
// it, never lets others write, so that Everyone may only read it then), and
// a list that grants more when read back fails the write.
TEST_F(WinProfile, AReplacedFileKeepsItsAccessControlList) {
  SweptFile swept = WithFile();
  union {
    ACL acl;
    unsigned char room[256];
  } list;
  ASSERT_TRUE(InitializeAcl(&list.acl, sizeof list, ACL_REVISION));
  unsigned char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  ASSERT_TRUE(AddAccessAllowedAce(&list.acl, ACL_REVISION,
                                  FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                  everyone));
  ASSERT_EQ(SetNamedSecurityInfoA(
                const_cast<char *>(swept.file.c_str()), SE_FILE_OBJECT,
                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                nullptr, nullptr, &list.acl, nullptr),
            DWORD(ERROR_SUCCESS));
  std::vector<std::string> before = Entries(swept.file);
  ASSERT_NE(before, std::vector<std::string>{"<unreadable>"});
  // Everyone may write it (Wine adds its own entries for SYSTEM and the
  // owner, from the file's mode).
  EXPECT_NE(std::find(before.begin(), before.end(),
                      security::Text('A', 0, 0x001301ff, "S-1-1-0")),
            before.end());

  Outcome written = WriteTwo(swept);
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  std::vector<std::string> after = Entries(swept.file);
  EXPECT_TRUE(Within(after, before)) << testing::PrintToString(after);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto &entry) {
    return entry.substr(14) == "S-1-1-0" &&
           (std::stoul(entry.substr(5, 8), nullptr, 16) & FILE_READ_DATA);
  })) << testing::PrintToString(after);

  // Made with it, the new file lets everyone do everything all the same.
  security::Answers answers;
  answers.made = security::List{{}, false, true};
  security::Fake(&answers);
  WriteBytes(swept.file, kBefore);
  Outcome refused = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

// A file given the name while the write was under way is someone else's.
TEST_F(WinProfile, ANameTakenDuringTheWriteIsNotReplaced) {
  for (bool existed : {true, false}) {
    SweptFile swept = existed ? WithFile() : WithoutFile();
    static std::string file;
    file = swept.file;
    win::sys.FlushFileBuffers = [](HANDLE handle) -> BOOL {
      if (GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES)
        GiveTheNameAway(file);
      else
        WriteBytes(file, "other");
      return ::FlushFileBuffers(handle);
    };
    Outcome written = WriteTwo(swept);
    win::sys = win::RealSystemCalls();
    EXPECT_FALSE(written.ok) << existed;
    EXPECT_EQ(written.error, DWORD(ERROR_SHARING_VIOLATION)) << existed;
    EXPECT_EQ(ReadBytes(swept.file), std::string("other")) << existed;
    EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n") << existed;
  }
}

TEST_F(WinProfile, TheLockRemovesExactlyTheLayersTemporaryFiles) {
  SweptFile swept = WithFile();
  const char *kept[] = {
      ".t.ini.tmp0123456789abcde", ".t.ini.tmp0123456789abcdefa",
      ".t.ini.tmp0123456789abcdeg", ".u.ini.tmp0123456789abcdef",
      "t.ini.tmp0123456789abcdef"};
  for (const char *name : kept)
    WriteBytes(*swept.dir / name, "x");
  WriteBytes(*swept.dir / kLeftover, "stale");
  WriteBytes(*swept.dir / ".T.INI.tmpfedcba9876543210", "stale");
  fs::create_directory(*swept.dir / ".t.ini.tmpaaaaaaaaaaaaaaaa");
  // A second name of another file, which someone may have linked to a file
  // of ours: removing it would change that file.
  WriteBytes(*swept.dir / "other.ini", "another file");
  ASSERT_TRUE(
      CreateHardLinkA((*swept.dir / ".t.ini.tmp1111111111111111").c_str(),
                      (*swept.dir / "other.ini").c_str(), nullptr));
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
  EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lck\n"
                                              ".t.ini.tmp0123456789abcde\n"
                                              ".t.ini.tmp0123456789abcdefa\n"
                                              ".t.ini.tmp0123456789abcdeg\n"
                                              ".t.ini.tmp1111111111111111\n"
                                              ".t.ini.tmpaaaaaaaaaaaaaaaa\n"
                                              ".u.ini.tmp0123456789abcdef\n"
                                              "other.ini\n"
                                              "t.ini\n"
                                              "t.ini.tmp0123456789abcdef\n");
}

// A killed write's temporary file has the configuration's owner from its
// start, where the run may give it: an elevated run's configuration is
// most often the Administrators group's. Such a leftover goes; one of
// anyone else's stays.
TEST_F(WinProfile, ALeftoverOfTheConfigurationsOwnerIsRemoved) {
  const struct {
    const char *name;
    const char *owner;
    bool removed;
  } kCases[] = {{"TheConfigurationsOwner", security::kOther, true},
                {"AnotherAccount", "S-1-5-21-1-2-3-1004", false}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    SweptFile swept = WithFile();
    WriteBytes(*swept.dir / kLeftover, "stale");
    security::Answers answers;
    const security::List kList{{{'A', 0, security::kAll, security::kOther},
                                {'A', 0, security::kAll, security::kUser}}};
    answers.replaced = kList;
    answers.replacedOwner = security::kOther;
    answers.made = kList;
    answers.madeOwner = c.owner;
    security::Fake(&answers);
    std::uint32_t error;
    bool held = project::Lock(swept.file, 1000, &error);
    project::Unlock();
    win::sys = win::RealSystemCalls();
    EXPECT_TRUE(held) << error;
    EXPECT_EQ(ListDirectory(swept.dir->path()),
              c.removed
                  ? ".t.ini.lck\nt.ini\n"
                  : ".t.ini.lck\n" + std::string(kLeftover) + "\nt.ini\n");
  }
}

TEST_F(WinProfile, AHeldLockTimesOutAndAReleasedOneIsTaken) {
  SweptFile swept = WithFile();
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  EXPECT_FALSE(LockIsFree(LockName(swept)));
  project::Unlock();
  EXPECT_TRUE(LockIsFree(LockName(swept)));

  HANDLE other =
      CreateFileA(LockName(swept).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED range{};
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                         &range));
  EXPECT_FALSE(project::Lock(swept.file, 100, &error));
  EXPECT_EQ(error, DWORD(ERROR_TIMEOUT));
  CloseHandle(other);
  EXPECT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
}

// The lock is let go once for each lock taken, by its release or by the
// next lock, and by nothing else: a transaction begun again, ended or
// failed leaves it held.
TEST_F(WinProfile, TheLockIsLetGoOnceAndByNothingButItsRelease) {
  SweptFile swept = WithFile();
  SweptFile second = WithFile();
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  win::sys = counted::Table();
  project::Begin();
  ASSERT_TRUE(project::Write("A", "k", "2", swept.file, &error)) << error;
  project::Begin();
  project::End();
  project::Begin();
  ASSERT_TRUE(project::Write("A", "k", "2", swept.file, &error)) << error;
  WriteBytes(swept.file, "[A]\r\nk=3\r\n"); // another program's
  EXPECT_FALSE(project::Commit(&error));
  EXPECT_EQ(error, DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(LockIsFree(LockName(swept)));
  EXPECT_EQ(counted::calls["UnlockFileEx"], 0);

  ASSERT_TRUE(project::Lock(second.file, 1000, &error)) << error;
  EXPECT_EQ(counted::calls["UnlockFileEx"], 1);
  EXPECT_TRUE(LockIsFree(LockName(swept)));
  EXPECT_FALSE(LockIsFree(LockName(second)));
  project::Unlock();
  project::Unlock();
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(counted::calls["UnlockFileEx"], 2);
  EXPECT_TRUE(LockIsFree(LockName(second)));
  EXPECT_EQ(ReadBytes(swept.file), "[A]\r\nk=3\r\n");
}

// One deadline from the first step of the wait: the retries of a lock file
// that another program holds open for a moment (refused the first few
// opens, or every one) take from it, and so does the wait for a lock that
// another run holds. The clock is the table's, moved by its pauses alone.
struct DeadlineCase {
  const char *name;
  int refusals; // of the lock file's opens; -1 for every one
  bool held;    // by another run, once the file opens
  DWORD error;  // ERROR_SUCCESS for a lock taken
};

void PrintTo(const DeadlineCase &c, std::ostream *os) {
  *os << c.name;
}

const DeadlineCase kDeadlineCases[] = {
    {"RefusedForAMomentThenHeld", 6, true, ERROR_TIMEOUT},
    {"RefusedLongerThanTheWait", -1, false, ERROR_SHARING_VIOLATION},
    {"RefusedForAMomentThenFree", 6, false, ERROR_SUCCESS},
};

class Deadline : public WinProfile,
                 public testing::WithParamInterface<DeadlineCase> {};

TEST_P(Deadline, CountsFromTheFirstStepOfTheWait) {
  const DeadlineCase &c = GetParam();
  SweptFile swept = WithFile();
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
  HANDLE other =
      CreateFileA(LockName(swept).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED range{};
  if (c.held) {
    ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                           MAXDWORD, &range));
  }
  static ULONGLONG now;
  static int refusals;
  now = 5'000'000;
  refusals = c.refusals;
  win::sys.GetTickCount64 = [] { return now; };
  win::sys.Sleep = [](DWORD milliseconds) { now += milliseconds; };
  // The lock file is opened by its name in its directory.
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    std::wstring_view named(object->ObjectName->Buffer,
                            object->ObjectName->Length / sizeof(WCHAR));
    bool lockFile = named.size() >= 4 && named.substr(named.size() - 4) ==
                                             std::wstring_view(L".lck");
    if (lockFile && refusals != 0) {
      refusals -= refusals > 0;
      return STATUS_SHARING_VIOLATION;
    }
    return ::NtCreateFile(file, access, object, status, size, attributes, share,
                          disposition, options, extended, extendedSize);
  };
  bool locked = project::Lock(swept.file, 1000, &error);
  ULONGLONG took = now - 5'000'000;
  win::sys = win::RealSystemCalls();
  project::Unlock();
  CloseHandle(other);
  EXPECT_EQ(locked, c.error == ERROR_SUCCESS);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(refusals, c.refusals < 0 ? -1 : 0) << "the opens were not refused";
  if (c.error == ERROR_SUCCESS) {
    // The pauses of a passing hold: 10, 20, 40, 80, 160 and 250 ms.
    EXPECT_EQ(took, 560u);
  } else {
    // Up to the deadline, and past it by no more than one pause of the
    // lock's wait.
    EXPECT_GE(took, 1000u);
    EXPECT_LE(took, 1010u) << "the wait started over";
  }
}

INSTANTIATE_TEST_SUITE_P(Lock, Deadline, testing::ValuesIn(kDeadlineCases),
                         [](const auto &info) { return info.param.name; });

// While the lock is held the run's path comes to lead into another
// directory: the locked one moved aside, or a directory above it, and
// another put in its place with a file of the same name. The registration
// fails rather than write that file, whose lock it does not hold.
struct MovedDirectory {
  const char *name;
  const char *moved; // below the scratch directory
  const char *aside; // where the locked file is then, below it
};

void PrintTo(const MovedDirectory &c, std::ostream *os) {
  *os << c.name;
}

const MovedDirectory kMovedDirectories[] = {
    {"TheLockedOne", "tree\\KORVELD", "tree\\KORVELD.old\\t.ini"},
    {"OneAboveIt", "tree", "tree.old\\KORVELD\\t.ini"},
};

class MovedWhileLocked : public WinProfile,
                         public testing::WithParamInterface<MovedDirectory> {};

TEST_P(MovedWhileLocked, IsNotWhereTheRegistrationWrites) {
  const MovedDirectory &c = GetParam();
  ScratchDir dir;
  std::string korveld = dir / "tree\\KORVELD";
  std::string file = korveld + "\\t.ini";
  fs::create_directories(korveld);
  WriteBytes(file, kBefore);
  std::uint32_t error;
  project::Begin();
  ASSERT_TRUE(project::Lock(file, 1000, &error)) << error;
  std::string moved = dir / c.moved;
  ASSERT_TRUE(MoveFileA(moved.c_str(), (moved + ".old").c_str()))
      << GetLastError();
  fs::create_directories(korveld);
  WriteBytes(file, kAfter);
  bool written =
      project::Write("A", "k", "3", file, &error) && project::Commit(&error);
  project::End();
  project::Unlock();
  EXPECT_FALSE(written);
  EXPECT_EQ(error, DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadBytes(file), kAfter);
  EXPECT_EQ(ReadBytes(dir / c.aside), kBefore);
  EXPECT_EQ(ListDirectory(korveld), "t.ini\n");
}

INSTANTIATE_TEST_SUITE_P(Lock, MovedWhileLocked,
                         testing::ValuesIn(kMovedDirectories),
                         [](const auto &info) { return info.param.name; });

// What the lock file's name answers, through the table, as Windows would:
// a link there (one to nothing too) is there to make, so the lock file is
// not made; opened, it is the link itself, a reparse point, or, where the
// system followed it all the same (a Unix link under Wine), a file whose
// final name is another. Either is refused, and nothing is made or locked.
// A lock file that another run removed between the two looks is made anew.
namespace lockname {

enum class Answer {
  kLinkItself,       // the link, a reparse point
  kFollowed,         // a file elsewhere, as a followed link leads to
  kNothing,          // a link to nothing: there to make, not to open
  kRemovedMeanwhile, // not to open once, then free to make
};

Answer answer;
fs::path decoy; // a file elsewhere, what a link at the name leads to
int creates = 0;
std::map<HANDLE, bool> opened; // each handle of the name, whether a link

void Fake() {
  creates = 0;
  opened.clear();
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    std::wstring named(object->ObjectName->Buffer,
                       object->ObjectName->Length / sizeof(WCHAR));
    if (named != L".t.ini.lck")
      return ::NtCreateFile(file, access, object, status, size, attributes,
                            share, disposition, options, extended,
                            extendedSize);
    if (disposition == FILE_CREATE) {
      if (answer == Answer::kRemovedMeanwhile && creates++ > 0)
        return ::NtCreateFile(file, access, object, status, size, attributes,
                              share, disposition, options, extended,
                              extendedSize);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    if (answer == Answer::kNothing || answer == Answer::kRemovedMeanwhile)
      return STATUS_OBJECT_NAME_NOT_FOUND;
    *file = CreateFileW(decoy.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    if (*file == INVALID_HANDLE_VALUE)
      return STATUS_OBJECT_NAME_NOT_FOUND;
    opened[*file] = answer == Answer::kLinkItself;
    return STATUS_SUCCESS;
  };
  win::sys.GetFileInformationByHandleEx =
      [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
         DWORD size) -> BOOL {
    BOOL done = ::GetFileInformationByHandleEx(file, kind, information, size);
    auto link = opened.find(file);
    if (done && kind == FileBasicInfo && link != opened.end() && link->second)
      static_cast<FILE_BASIC_INFO *>(information)->FileAttributes |=
          FILE_ATTRIBUTE_REPARSE_POINT;
    if (done && kind == FileAttributeTagInfo && link != opened.end() &&
        link->second) {
      auto *tag = static_cast<FILE_ATTRIBUTE_TAG_INFO *>(information);
      tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
    }
    return done;
  };
  win::sys.CloseHandle = [](HANDLE handle) -> BOOL {
    opened.erase(handle);
    return ::CloseHandle(handle);
  };
}

} // namespace lockname

struct LockNameCase {
  const char *name;
  lockname::Answer answer;
  bool held;
};

void PrintTo(const LockNameCase &c, std::ostream *os) {
  *os << c.name;
}

class LockFileName : public WinProfile,
                     public testing::WithParamInterface<LockNameCase> {};

TEST_P(LockFileName, IsTheLockFileItselfOrNothingIsLocked) {
  const LockNameCase &c = GetParam();
  SweptFile swept = WithFile();
  ScratchDir elsewhere;
  const std::string kDecoy = "[not]\r\na=lock\r\n";
  lockname::answer = c.answer;
  lockname::decoy = elsewhere.path() / "target";
  WriteBytes(lockname::decoy, kDecoy);

  lockname::Fake();
  std::uint32_t error;
  bool held = project::Lock(swept.file, 1000, &error);
  win::sys = win::RealSystemCalls();
  bool decoyFree = LockIsFree(lockname::decoy.string());
  project::Unlock();

  EXPECT_EQ(held, c.held) << error;
  if (!c.held) {
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(decoyFree) << "the file a link leads to was locked";
  EXPECT_EQ(ReadBytes(lockname::decoy), kDecoy);
  EXPECT_EQ(ListDirectory(elsewhere.path()), "target\n");
  EXPECT_EQ(ListDirectory(swept.dir->path()),
            c.held ? ".t.ini.lck\nt.ini\n" : "t.ini\n");
}

INSTANTIATE_TEST_SUITE_P(
    WinProfile, LockFileName,
    testing::Values(
        LockNameCase{"LinkItself", lockname::Answer::kLinkItself, false},
        LockNameCase{"Followed", lockname::Answer::kFollowed, false},
        LockNameCase{"LinkToNothing", lockname::Answer::kNothing, false},
        LockNameCase{"RemovedMeanwhile", lockname::Answer::kRemovedMeanwhile,
                     true}),
    [](const testing::TestParamInfo<LockNameCase> &info) {
      return std::string(info.param.name);
    });

// A file with a second name is not the name's alone: a write would part
// the names, and a lock file linked to another file would lock that one.
TEST_F(WinProfile, AFileWithTwoNamesIsNeitherReplacedNorLocked) {
  SweptFile swept = WithFile();
  std::string other = *swept.dir / "other.ini";
  ASSERT_TRUE(CreateHardLinkA(other.c_str(), swept.file.c_str(), nullptr));
  Outcome written = WriteTwo(swept);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ReadBytes(other), kBefore);
  ASSERT_TRUE(DeleteFileA(other.c_str()));

  WriteBytes(other, "keep");
  ASSERT_TRUE(CreateHardLinkA(LockName(swept).c_str(), other.c_str(), nullptr));
  std::uint32_t error;
  EXPECT_FALSE(project::Lock(swept.file, 100, &error));
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(LockIsFree(other));
  project::Unlock();
  EXPECT_EQ(ReadBytes(other), "keep");
  EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lck\nother.ini\nt.ini\n");
}

// Where the system gives no serial number of the volume by a handle (Wine,
// for a tmpfs below a drive), the file is written all the same, and the
// call that answers then fails the write when it fails.
TEST_F(WinProfile, AVolumeWithoutASerialByHandleIsWritten) {
  SweptFile swept = WithFile();
  win::sys.GetVolumeInformationByHandleW = [](HANDLE, LPWSTR, DWORD, LPDWORD,
                                              LPDWORD, LPDWORD, LPWSTR,
                                              DWORD) -> BOOL {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  };
  EXPECT_TRUE(WriteTwo(swept).ok);
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  win::sys.GetFileInformationByHandle =
      [](HANDLE, LPBY_HANDLE_FILE_INFORMATION) -> BOOL {
    SetLastError(kInjected);
    return FALSE;
  };
  WriteBytes(swept.file, kBefore);
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, kInjected);
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");

  std::string shm =
      "Z:\\dev\\shm\\instreg-" + std::to_string(GetCurrentProcessId());
  if (!CreateDirectoryA(shm.c_str(), nullptr))
    GTEST_SKIP() << "no " << shm;
  std::string file = shm + "\\t.ini";
  WriteBytes(file, kBefore);
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, kSharedAll, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  DWORD serial;
  bool noSerial = !GetVolumeInformationByHandleW(handle, nullptr, 0, &serial,
                                                 nullptr, nullptr, nullptr, 0);
  CloseHandle(handle);
  std::uint32_t error = 0;
  bool ok = noSerial && project::Write("A", "k", "2", file, &error);
  std::optional<std::string> bytes = ReadBytes(file);
  fs::remove_all(shm);
  if (!noSerial)
    GTEST_SKIP() << shm << " has a serial number";
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(bytes, kAfter);
}

// A registration must not go on unlocked because the file is not there:
// what is not a regular file fails the lock, and nothing is made.
TEST_F(WinProfile, NoRegularFileNoLock) {
  ScratchDir dir;
  const struct {
    std::string path;
    DWORD error;
  } kCases[] = {{dir / "missing.ini", ERROR_FILE_NOT_FOUND},
                {dir / "no\\t.ini", ERROR_PATH_NOT_FOUND},
                {dir.path().string(), ERROR_ACCESS_DENIED},
                {"NUL", ERROR_ACCESS_DENIED},
                {"", ERROR_ACCESS_DENIED}};
  for (const auto &c : kCases) {
    std::uint32_t error;
    EXPECT_FALSE(project::Lock(c.path, 100, &error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    project::Unlock();
  }
  EXPECT_EQ(ListDirectory(dir.path()), "");
}

TEST_F(WinProfile, EnvironmentTellsUnsetFromEmptyAndGrowsForLongValues) {
  struct Case {
    const char *value; // nullptr: unset
    bool set;
  };
  std::string longValue(1000, 'v');
  const Case cases[] = {{nullptr, false},
                        {"", true},
                        {"C:\\VXIPNP\\", true},
                        {longValue.c_str(), true}};
  for (const Case &c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableA("INSTREG_WIN_TEST", c.value));
    std::string value = "before";
    EXPECT_EQ(os::Environment("INSTREG_WIN_TEST", &value), c.set);
    if (c.set) {
      EXPECT_EQ(value, c.value);
    }
  }
  SetEnvironmentVariableA("INSTREG_WIN_TEST", nullptr);
}

// A program path longer than the first buffer comes back whole.
TEST_F(WinProfile, ModulePathGrowsUntilThePathFits) {
  win::sys.GetModuleFileNameA = [](HMODULE, LPSTR buffer, DWORD size) {
    std::string path = "C:\\" + std::string(600, 'd') + "\\instreg.exe";
    DWORD copied = DWORD(std::min<std::size_t>(path.size(), size - 1));
    std::copy_n(path.c_str(), copied, buffer);
    buffer[copied] = '\0';
    if (copied < path.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    return copied;
  };
  std::string path;
  EXPECT_EQ(os::ModulePath(&path), 0u);
  EXPECT_EQ(path, "C:\\" + std::string(600, 'd') + "\\instreg.exe");
}

// The owner, through the table: the descriptor the temporary file is made
// with names the old file's owner; where the system refuses it that owner
// (STATUS_INVALID_OWNER), the restore privilege is enabled for the creation
// alone, and put back; where the process lacks it, or the owner read back
// is another (Wine keeps the running user), the file is written in place,
// so that nobody's owner changes. The creation itself takes the directory's
// default, so that the test's SIDs never reach the file system.
namespace owners {

bool held = true;     // whether the token has the restore privilege
bool enabled = false; // whether it is on now
int refusals = 0;     // creations refused for their owner
std::vector<std::string> adjusted; // each AdjustTokenPrivileges: on or off
std::vector<std::string> given;    // the owner of each temporary's creation
std::vector<DWORD> attributes;     // FileBasicInfo given to it, but NORMAL
std::string running;               // the running user's SID

void Fake(security::Answers *answers) {
  security::Fake(answers);
  enabled = false;
  refusals = 0;
  adjusted.clear();
  given.clear();
  attributes.clear();
  running = reparse::RunningUser();
  // A privilege's number is the system's to give, looked up by its name:
  // here one that no header names.
  win::sys.LookupPrivilegeValueW = [](LPCWSTR system, LPCWSTR name,
                                      PLUID luid) -> BOOL {
    if (system != nullptr || std::wstring(name) != L"SeRestorePrivilege") {
      SetLastError(ERROR_NO_SUCH_PRIVILEGE);
      return FALSE;
    }
    *luid = LUID{4242, 0};
    return TRUE;
  };
  win::sys.AdjustTokenPrivileges = [](HANDLE, BOOL, PTOKEN_PRIVILEGES asked,
                                      DWORD, PTOKEN_PRIVILEGES previous,
                                      PDWORD) -> BOOL {
    bool on = asked->Privileges[0].Attributes & SE_PRIVILEGE_ENABLED;
    adjusted.push_back(std::to_string(asked->Privileges[0].Luid.LowPart) +
                       (on ? " on" : " off"));
    if (!held) {
      SetLastError(ERROR_NOT_ALL_ASSIGNED);
      return TRUE;
    }
    if (previous) {
      *previous = *asked;
      previous->Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
    }
    enabled = on;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  };
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG fileAttributes,
                             ULONG share, ULONG disposition, ULONG options,
                             PVOID extended, ULONG extendedSize) -> NTSTATUS {
    OBJECT_ATTRIBUTES asked = *object;
    if (disposition == FILE_CREATE && object->SecurityDescriptor) {
      PSID owner = nullptr;
      BOOL defaulted = FALSE;
      GetSecurityDescriptorOwner(object->SecurityDescriptor, &owner,
                                 &defaulted);
      char *text = nullptr;
      std::string sid = owner && ConvertSidToStringSidA(owner, &text)
                            ? std::string(text)
                            : std::string("<none>");
      LocalFree(text);
      given.push_back(sid + (enabled ? " privileged" : ""));
      if (sid != running && !enabled) {
        ++refusals;
        return STATUS_INVALID_OWNER;
      }
      asked.SecurityDescriptor = nullptr;
    }
    return ::NtCreateFile(file, access, &asked, status, size, fileAttributes,
                          share, disposition, options, extended, extendedSize);
  };
  win::sys.SetFileInformationByHandle = [](HANDLE file,
                                           FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID information, DWORD size) {
    if (kind == FileBasicInfo) {
      DWORD given = static_cast<FILE_BASIC_INFO *>(information)->FileAttributes;
      if (given != FILE_ATTRIBUTE_NORMAL)
        attributes.push_back(given);
    }
    return ::SetFileInformationByHandle(file, kind, information, size);
  };
}

} // namespace owners

struct OwnerCase {
  const char *name;
  const char *owner;    // of the file replaced; nullptr: the running user
  bool held;            // the restore privilege
  const char *readBack; // the owner of the file made; nullptr: its real one
  std::vector<std::string> given; // "user" for the running user
  std::vector<std::string> adjusted;
  bool inPlace;
};

void PrintTo(const OwnerCase &c, std::ostream *os) {
  *os << c.name;
}

class Owners : public WinProfile,
               public testing::WithParamInterface<OwnerCase> {};

TEST_P(Owners, AreKeptOrTheFileIsWrittenInPlace) {
  const OwnerCase &c = GetParam();
  SweptFile swept = WithFile();
  // No archive bit: a write gives it, as every write on Windows does.
  ASSERT_TRUE(SetFileAttributesA(swept.file.c_str(), FILE_ATTRIBUTE_HIDDEN));
  security::Answers answers;
  answers.replacedOwner = c.owner;
  answers.madeOwner = c.readBack ? c.readBack : c.owner;
  owners::held = c.held;
  owners::Fake(&answers);
  win::sys.Sleep = [](DWORD) {};
  counted::calls.clear();
  Outcome written = WriteTwo(swept);
  std::vector<std::string> given = owners::given;
  std::vector<DWORD> attributes = owners::attributes;
  win::sys = win::RealSystemCalls();
  for (std::string &owner : given)
    if (owner.rfind(owners::running, 0) == 0)
      owner.replace(0, owners::running.size(), "user");
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_EQ(given, c.given);
  EXPECT_EQ(owners::adjusted, c.adjusted);
  EXPECT_FALSE(owners::enabled) << "the privilege was left on";
  if (!c.inPlace && !c.given.empty()) {
    EXPECT_EQ(attributes, std::vector<DWORD>{FILE_ATTRIBUTE_HIDDEN |
                                             FILE_ATTRIBUTE_ARCHIVE});
  }
  if (c.inPlace) {
    EXPECT_EQ(attributes, std::vector<DWORD>{}) << "renamed";
  }
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

constexpr const char *kOtherUser = "S-1-5-21-1-2-3-1002";

INSTANTIATE_TEST_SUITE_P(
    Replacement, Owners,
    testing::Values(
        OwnerCase{
            "TheRunningUsers", nullptr, true, nullptr, {"user"}, {}, false},
        OwnerCase{
            "AnotherUsersByTheRestorePrivilege",
            kOtherUser,
            true,
            nullptr,
            {std::string(kOtherUser), std::string(kOtherUser) + " privileged"},
            {"4242 on", "4242 off"},
            false},
        OwnerCase{"AnotherUsersWithoutThePrivilege",
                  kOtherUser,
                  false,
                  nullptr,
                  {std::string(kOtherUser)},
                  {"4242 on"},
                  true},
        // Wine takes any owner and keeps the running user.
        OwnerCase{"NotKeptByTheSystem",
                  nullptr,
                  true,
                  kOtherUser,
                  {"user"},
                  {},
                  true}),
    [](const testing::TestParamInfo<OwnerCase> &info) {
      return std::string(info.param.name);
    });

TEST_P(Labels, AreCarriedOrTheFileIsWrittenInPlace) {
  const LabelCase &c = GetParam();
  SweptFile swept = WithFile();
  security::Answers answers;
  answers.replacedLabel = c.replacedLabel;
  answers.madeLabel = c.madeLabel;
  win::sys = counted::Table();
  security::Fake(&answers);
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_TRUE(answers.given);
  EXPECT_EQ(answers.givenLabel, c.given);
  EXPECT_EQ(counted::calls["SetEndOfFile"], c.inPlace ? 1 : 0);
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

const char kLowLabel[] = "L 00 00000001 S-1-16-4096";

INSTANTIATE_TEST_SUITE_P(
    Replacement, Labels,
    testing::Values(LabelCase{"None", false, false, {}, false},
                    LabelCase{"Carried", true, true, {kLowLabel}, false},
                    LabelCase{
                        "DroppedBySystem", true, false, {kLowLabel}, true}),
    [](const testing::TestParamInfo<LabelCase> &info) {
      return std::string(info.param.name);
    });

// A file with an alternate data stream is written in place, so that the
// stream stays: one query of its streams tells, answered here by the table
// (Wine keeps none). A file system that keeps no streams refuses the
// question, and the file is replaced; any other failure fails the write.
struct StreamCase {
  const char *name;
  std::vector<std::wstring> streams; // empty: the query fails with error
  DWORD error;
  bool inPlace;
  DWORD written; // ERROR_SUCCESS: written
};

void PrintTo(const StreamCase &c, std::ostream *os) {
  *os << c.name;
}

class Streams : public WinProfile,
                public testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, KeepTheirFileInPlace) {
  const StreamCase &c = GetParam();
  SweptFile swept = WithFile();
  static const StreamCase *current;
  current = &c;
  win::sys = counted::Table();
  win::sys.GetFileInformationByHandleEx = [](HANDLE file,
                                             FILE_INFO_BY_HANDLE_CLASS kind,
                                             LPVOID information, DWORD size) {
    if (kind != FileStreamInfo)
      return ::GetFileInformationByHandleEx(file, kind, information, size);
    if (current->streams.empty()) {
      SetLastError(current->error);
      return FALSE;
    }
    auto *at = static_cast<unsigned char *>(information);
    FILE_STREAM_INFO *last = nullptr;
    for (const std::wstring &name : current->streams) {
      auto *stream = reinterpret_cast<FILE_STREAM_INFO *>(at);
      DWORD entry = DWORD(sizeof(FILE_STREAM_INFO) + name.size() * 2 + 7) & ~7u;
      std::memset(stream, 0, entry);
      stream->StreamNameLength = DWORD(name.size() * sizeof(WCHAR));
      std::copy(name.begin(), name.end(), stream->StreamName);
      if (last)
        last->NextEntryOffset =
            DWORD(reinterpret_cast<unsigned char *>(stream) -
                  reinterpret_cast<unsigned char *>(last));
      last = stream;
      at += entry;
    }
    return TRUE;
  };
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(written.error, c.written);
  EXPECT_EQ(counted::calls["SetEndOfFile"], c.inPlace ? 1 : 0);
  EXPECT_EQ(ReadBytes(swept.file),
            c.written == ERROR_SUCCESS ? kAfter : kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replacement, Streams,
    testing::Values(
        StreamCase{"DataAlone", {L"::$DATA"}, 0, false, ERROR_SUCCESS},
        StreamCase{"AnotherStream",
                   {L"::$DATA", L":Zone.Identifier:$DATA"},
                   0,
                   true,
                   ERROR_SUCCESS},
        StreamCase{
            "NoneKept", {}, ERROR_INVALID_FUNCTION, false, ERROR_SUCCESS},
        StreamCase{"QueryFailed", {}, kInjected, false, kInjected}),
    [](const testing::TestParamInfo<StreamCase> &info) {
      return std::string(info.param.name);
    });

// A reparse point that is no link (deduplicated, compressed, a cloud
// file: its tag no name surrogate), through the table: the file itself,
// opened for reading through its filter (without FILE_OPEN_REPARSE_POINT),
// which reads its bytes, and checked by its index to be the file the walk
// looked at; its owner is never asked. A link planted at its name after
// the walk is another file.
namespace filtered {

std::map<HANDLE, bool>
    stubs;             // the handles of the name opened without the filter
int throughFilter = 0; // reads of it opened through the filter
int ownerLooks = 0;
bool swapAtRead = false;
fs::path elsewhere;
DWORD tag = IO_REPARSE_TAG_DEDUP;

void Fake() {
  stubs.clear();
  throughFilter = ownerLooks = 0;
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    bool named = reparse::NameIn(object) == L"t.ini";
    if (named && (access & GENERIC_READ) &&
        !(options & FILE_OPEN_REPARSE_POINT)) {
      ++throughFilter;
      if (swapAtRead) // what the name leads to is another file by now
        return reparse::OpenTarget(elsewhere, file, access, share);
    }
    NTSTATUS result =
        ::NtCreateFile(file, access, object, status, size, attributes, share,
                       disposition, options, extended, extendedSize);
    if (NT_SUCCESS(result) && named && (options & FILE_OPEN_REPARSE_POINT))
      stubs[*file] = true;
    return result;
  };
  win::sys.GetFileInformationByHandleEx =
      [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
         DWORD size) -> BOOL {
    BOOL done = ::GetFileInformationByHandleEx(file, kind, information, size);
    if (done && stubs.count(file)) {
      if (kind == FileBasicInfo)
        static_cast<FILE_BASIC_INFO *>(information)->FileAttributes |=
            FILE_ATTRIBUTE_REPARSE_POINT;
      if (kind == FileAttributeTagInfo) {
        auto *tag = static_cast<FILE_ATTRIBUTE_TAG_INFO *>(information);
        tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        tag->ReparseTag = filtered::tag;
      }
    }
    return done;
  };
  win::sys.GetSecurityInfo = [](HANDLE handle, SE_OBJECT_TYPE type,
                                SECURITY_INFORMATION which, PSID *owner,
                                PSID *group, PACL *dacl, PACL *sacl,
                                PSECURITY_DESCRIPTOR *descriptor) -> DWORD {
    ownerLooks += stubs.count(handle) && which == OWNER_SECURITY_INFORMATION;
    return ::GetSecurityInfo(handle, type, which, owner, group, dacl, sacl,
                             descriptor);
  };
  win::sys.CloseHandle = [](HANDLE handle) -> BOOL {
    stubs.erase(handle);
    return ::CloseHandle(handle);
  };
}

} // namespace filtered

TEST_F(WinProfile, AReparsePointThatIsNoLinkIsReadThroughItsFilter) {
  SweptFile swept = WithFile();
  filtered::tag = IO_REPARSE_TAG_DEDUP;
  ScratchDir other;
  filtered::elsewhere = other.path() / "t.ini";
  WriteBytes(filtered::elsewhere, "[A]\r\nk=elsewhere\r\n");
  filtered::swapAtRead = false;
  filtered::Fake();
  std::uint32_t readError, writeError;
  std::string value = project::Read("A", "k", swept.file, &readError);
  bool written = project::Write("A", "k", "2", swept.file, &writeError);
  int reads = filtered::throughFilter;
  filtered::swapAtRead = true;
  std::uint32_t swappedError;
  std::string swapped = project::Read("A", "k", swept.file, &swappedError);
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(value, "1");
  EXPECT_EQ(readError, 0u);
  EXPECT_TRUE(written) << writeError;
  // The read, the write's read and its last look at the bytes.
  EXPECT_EQ(reads, 3) << "not read through its filter";
  EXPECT_EQ(filtered::ownerLooks, 0) << "taken for a link";
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(swapped, "DEF");
  EXPECT_EQ(swappedError, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

// A removal marks the file for deletion through its handle with POSIX
// semantics, which take the name away at once on Windows 10 1709 and later
// (on NTFS) though another program holds it open sharing deletion; where
// the system has none (Wine 8 answers 87), the classic way, which leaves
// the name until the last handle goes. Any other refusal fails the
// removal, the file left. The marks are the table's calls.
TEST_F(WinProfile, ARemovalTakesTheNameAwayAtOnceWhereTheSystemCan) {
  constexpr DWORD kEx = 21, kClassic = FileDispositionInfo;
  const struct {
    const char *name;
    DWORD exAnswer; // ERROR_SUCCESS: taken; 0xffffffff: the system's own
    std::vector<DWORD> marks;
    bool removed;
  } kCases[] = {
      {"Taken", ERROR_SUCCESS, {kEx}, true},
      {"AsTheSystemAnswers", 0xffffffff, {kEx, kClassic}, true},
      {"NotThere", ERROR_INVALID_PARAMETER, {kEx, kClassic}, true},
      {"NotHere", ERROR_NOT_SUPPORTED, {kEx, kClassic}, true},
      {"NotOnThisShare", ERROR_INVALID_LEVEL, {kEx, kClassic}, true},
      {"Refused", ERROR_WRITE_PROTECT, {kEx}, false},
  };
  static std::vector<DWORD> marks;
  static DWORD exAnswer;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    SweptFile swept = WithFile();
    marks.clear();
    exAnswer = c.exAnswer;
    win::sys.SetFileInformationByHandle =
        [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
           DWORD size) -> BOOL {
      if (kind == FILE_INFO_BY_HANDLE_CLASS(kEx) || kind == FileDispositionInfo)
        marks.push_back(DWORD(kind));
      // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
      if (kind == FILE_INFO_BY_HANDLE_CLASS(kEx) &&
          *static_cast<ULONG *>(information) != 0x3)
        marks.push_back(0xbad);
      if (kind != FILE_INFO_BY_HANDLE_CLASS(kEx) || exAnswer == 0xffffffff)
        return ::SetFileInformationByHandle(file, kind, information, size);
      if (exAnswer != ERROR_SUCCESS) {
        SetLastError(exAnswer);
        return FALSE;
      }
      // Taken: as the system would, the file goes.
      FILE_DISPOSITION_INFO disposition{TRUE};
      return ::SetFileInformationByHandle(file, FileDispositionInfo,
                                          &disposition, sizeof disposition);
    };
    instreg::SetLastError(0xdeadbeef);
    bool removed = instreg::DeleteFileA(swept.file.c_str());
    std::uint32_t error = instreg::GetLastError();
    win::sys = win::RealSystemCalls();
    EXPECT_EQ(removed, c.removed) << error;
    if (!c.removed) {
      EXPECT_EQ(error, DWORD(ERROR_WRITE_PROTECT));
    }
    EXPECT_EQ(marks, c.marks);
    EXPECT_EQ(ListDirectory(swept.dir->path()), c.removed ? "" : "t.ini\n");
  }
}

// A reparse point that is no file at all (a Unix socket, an app execution
// alias, WSL's FIFO and devices: no name surrogate either) is refused as
// any special file is, code 5, and never opened through its tag, nor its
// owner asked as a link's.
TEST_F(WinProfile, AReparsePointThatIsNoFileIsRefused) {
  const struct {
    const char *name;
    DWORD tag;
  } kTags[] = {{"AF_UNIX", 0x80000023},
               {"APPEXECLINK", 0x8000001B},
               {"LX_FIFO", 0x80000024},
               {"LX_CHR", 0x80000025},
               {"LX_BLK", 0x80000026}};
  for (const auto &c : kTags) {
    SCOPED_TRACE(c.name);
    SweptFile swept = WithFile();
    filtered::tag = c.tag;
    filtered::swapAtRead = false;
    filtered::Fake();
    std::uint32_t readError, writeError, lockError;
    std::string value = project::Read("A", "k", swept.file, &readError);
    bool written = project::Write("A", "k", "2", swept.file, &writeError);
    bool locked = project::Lock(swept.file, 1000, &lockError);
    project::Unlock();
    win::sys = win::RealSystemCalls();
    EXPECT_EQ(value, "DEF");
    EXPECT_EQ(readError, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(written);
    EXPECT_EQ(writeError, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(locked);
    EXPECT_EQ(lockError, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(filtered::throughFilter, 0) << "opened through its tag";
    EXPECT_EQ(filtered::ownerLooks, 0) << "taken for a link";
    EXPECT_EQ(ReadBytes(swept.file), kBefore);
    EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
  }
  filtered::tag = IO_REPARSE_TAG_DEDUP;
}

// A path of 248 characters or more goes to the system in the \\?\ form,
// which it takes as it is: ".", "..", "/" and runs of separators are taken
// out first, and a relative path is taken from the current directory,
// which the system gives for "." alone. What GetFullPathNameW is given
// shows it; the file is then read as by its plain path.
TEST_F(WinProfile, ALongPathIsNormalisedBeforeItsLongForm) {
  ScratchDir dir;
  std::string name = std::string(240, 'f') + ".ini";
  std::string file = dir / name;
  WriteBytes(file, kBefore);
  std::string detour = std::string(200, 'a') + "\\..\\.\\";
  std::string padding = std::string(60, 'b') + "\\..";
  static std::vector<std::wstring> asked;
  wchar_t current[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, current), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.path().string().c_str()));
  const struct {
    std::string path;
    std::vector<std::wstring> asked;
  } kCases[] = {
      {dir.path().string() + "\\" + detour + padding + "//" + name,
       {L"\\\\?\\" + long_paths::Wide(file)}},
      {detour + padding + "\\" + name,
       {L".", L"\\\\?\\" + long_paths::Wide(file)}},
  };
  for (const auto &c : kCases) {
    ASSERT_GE(c.path.size(), 248u);
    asked.clear();
    win::sys.GetFullPathNameW = [](LPCWSTR name, DWORD size, LPWSTR buffer,
                                   LPWSTR *part) {
      asked.push_back(name);
      return ::GetFullPathNameW(name, size, buffer, part);
    };
    std::uint32_t error;
    std::string value = project::Read("A", "k", c.path, &error);
    win::sys = win::RealSystemCalls();
    // The read's second look is by the full path it found.
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(asked, c.asked) << c.path;
    EXPECT_EQ(value, "1") << c.path;
    EXPECT_EQ(error, 0u) << c.path;
  }
  SetCurrentDirectoryW(current);
}

// A read given up on at its deadline whose cancel never ends, through the
// table: the wait for the cancel is bounded (1 s), the read fails with
// ERROR_TIMEOUT, and what the system may still write into (the OVERLAPPED,
// its event and the buffer) is kept for the rest of the process: when the
// read does end later, its bytes land in memory that is still the
// backend's, and its event is still open.
TEST_F(WinProfile, AReadWhoseCancelNeverEndsKeepsWhatItReadsInto) {
  SweptFile swept = WithFile();
  std::wstring pipe =
      L"\\\\.\\pipe\\instreg-cancel-" + std::to_wstring(GetCurrentProcessId());
  blocked::server =
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                       PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(blocked::server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  blocked::Fake();
  static LPOVERLAPPED overlapped;
  static void *buffer;
  static std::vector<DWORD> waits;
  static int waitedForEver;
  overlapped = nullptr;
  buffer = nullptr;
  waits.clear();
  waitedForEver = 0;
  win::sys.ReadFile = [](HANDLE, LPVOID into, DWORD size, LPDWORD read,
                         LPOVERLAPPED given) -> BOOL {
    overlapped = given;
    buffer = into;
    return ::ReadFile(blocked::server, into, size, read, given);
  };
  win::sys.CancelIoEx = [](HANDLE, LPOVERLAPPED) -> BOOL { return TRUE; };
  win::sys.WaitForSingleObject = [](HANDLE object, DWORD milliseconds) {
    waits.push_back(milliseconds);
    return ::WaitForSingleObject(object, milliseconds);
  };
  win::sys.GetOverlappedResult = [](HANDLE, LPOVERLAPPED given, LPDWORD done,
                                    BOOL wait) -> BOOL {
    waitedForEver += wait != FALSE;
    return ::GetOverlappedResult(blocked::server, given, done, FALSE);
  };
  std::uint32_t error;
  std::string value = project::Read("A", "k", swept.file, &error);
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(value, "DEF");
  EXPECT_EQ(error, DWORD(ERROR_TIMEOUT));
  EXPECT_EQ(waits, (std::vector<DWORD>{0, 1000}));
  EXPECT_EQ(waitedForEver, 0);
  ASSERT_NE(overlapped, nullptr);
  // The read ends now, long after it was given up.
  DWORD sent = 0;
  ASSERT_TRUE(WriteFile(client, "late!", 5, &sent, nullptr));
  EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 5000), WAIT_OBJECT_0)
      << "its event was closed";
  HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  EXPECT_TRUE(HeapValidate(heap, 0, buffer)) << "its buffer was freed";
  EXPECT_TRUE(HeapValidate(heap, 0, overlapped)) << "its OVERLAPPED was freed";
  EXPECT_EQ(overlapped->InternalHigh, 5u);
  EXPECT_EQ(std::string(static_cast<char *>(buffer), 5), "late!");
  CloseHandle(client);
  CloseHandle(blocked::server);
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
}

// A rename refused, through the table: the configuration opened for
// deletion alone, sharing everything, tells who holds what. Refused for a
// sharing violation, the configuration is held: the hold is waited for
// (2 s of pauses, counted), then the file is written in place. Opened, it
// is not held, though the POSIX rename was refused (our own temporary
// file's hold, say): it is never written in place, and the write fails.
// Refused for access, this run may write it but not delete it: written in
// place at once. The byte-range lock of the write in place is waited for,
// taken on the second try here, or failing with 33 when it lasts: as long
// as the registration lock waits while one is held, and only then.
struct HeldCase {
  const char *name;
  DWORD probe;      // what the open for deletion answers
  int lockRefusals; // of LockFileEx; -1: every one
  DWORD error;      // of the write
  bool inPlace;
  DWORD paused; // in all, the registration lock's wait included
  DWORD locked; // the registration lock's wait, where one is held; else 0
  // The registration lock's LockFileEx refused so often first (10 ms a
  // time), as while another run holds it.
  int lockWaits = 0;
};

void PrintTo(const HeldCase &c, std::ostream *os) {
  *os << c.name;
}

class HeldRenames : public WinProfile,
                    public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldRenames, AreTheConfigurationsHoldOrNoHoldAtAll) {
  const HeldCase &c = GetParam();
  SweptFile swept = WithFile();
  static const HeldCase *current;
  static DWORD paused;
  static ULONGLONG now;
  static int lockRefusals, lockWaits, probes;
  current = &c;
  paused = 0;
  now = 9'000'000;
  lockRefusals = c.lockRefusals;
  lockWaits = c.lockWaits;
  probes = 0;
  // One clock from the registration lock's wait on: its deadline is the
  // commit's too.
  win::sys.Sleep = [](DWORD milliseconds) {
    paused += milliseconds;
    now += milliseconds;
  };
  win::sys.GetTickCount64 = [] { return now; };
  win::sys.LockFileEx = [](HANDLE file, DWORD flags, DWORD reserved, DWORD low,
                           DWORD high, LPOVERLAPPED range) {
    if (lockWaits > 0) {
      --lockWaits;
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
    return ::LockFileEx(file, flags, reserved, low, high, range);
  };
  std::uint32_t error;
  if (c.locked) {
    ASSERT_TRUE(project::Lock(swept.file, c.locked, &error)) << error;
  }
  ASSERT_EQ(lockWaits, 0);
  auto sleep = win::sys.Sleep;
  auto clock = win::sys.GetTickCount64;
  win::sys = counted::Table();
  win::sys.Sleep = sleep;
  win::sys.GetTickCount64 = clock;
  win::sys.SetFileInformationByHandle = [](HANDLE file,
                                           FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID information, DWORD size) {
    if (kind == FILE_INFO_BY_HANDLE_CLASS(22) || kind == FileRenameInfo) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    return ::SetFileInformationByHandle(file, kind, information, size);
  };
  win::sys.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share,
                            LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE templateFile) {
    if (access == DELETE) {
      ++probes;
      if (current->probe != ERROR_SUCCESS) {
        SetLastError(current->probe);
        return INVALID_HANDLE_VALUE;
      }
    }
    return ::CreateFileW(name, access, share, security, disposition, flags,
                         templateFile);
  };
  win::sys.LockFileEx = [](HANDLE file, DWORD flags, DWORD reserved, DWORD low,
                           DWORD high, LPOVERLAPPED range) {
    if (lockRefusals != 0) {
      lockRefusals -= lockRefusals > 0;
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
    return ::LockFileEx(file, flags, reserved, low, high, range);
  };
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  project::Unlock();
  EXPECT_EQ(written.error, c.error);
  EXPECT_GT(probes, 0);
  EXPECT_EQ(counted::calls["SetEndOfFile"], c.inPlace ? 1 : 0);
  EXPECT_EQ(paused, c.paused);
  EXPECT_EQ(ReadBytes(swept.file), c.error == ERROR_SUCCESS ? kAfter : kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()),
            c.locked ? ".t.ini.lck\nt.ini\n" : "t.ini\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replacement, HeldRenames,
    testing::Values(
        HeldCase{"ConfigurationHeld", ERROR_SHARING_VIOLATION, 0, ERROR_SUCCESS,
                 true, 2000, 0},
        HeldCase{"NothingHeld", ERROR_SUCCESS, 0, ERROR_SHARING_VIOLATION,
                 false, 2000, 0},
        HeldCase{"WritableNotDeletable", ERROR_ACCESS_DENIED, 0, ERROR_SUCCESS,
                 true, 0, 0},
        HeldCase{"RangeLockedForAMoment", ERROR_ACCESS_DENIED, 1, ERROR_SUCCESS,
                 true, 10, 0},
        HeldCase{"RangeLockedForGoodUnderTheLock", ERROR_ACCESS_DENIED, -1,
                 ERROR_LOCK_VIOLATION, false, 3000, 3000},
        // Unlocked, the wait for the range is the retries' 2 s,
        // also after a lock that waited longer.
        HeldCase{"RangeLockedForGood", ERROR_ACCESS_DENIED, -1,
                 ERROR_LOCK_VIOLATION, false, 2000, 0},
        // Under a lock that took 1 s of its 3 s to get, the
        // range is waited for the 2 s left; a held file's
        // retries get the 1.5 s left of another, and the write
        // in place, whose range is free, no wait.
        HeldCase{"RangeLockedForGoodAfterTheLocksWait", ERROR_ACCESS_DENIED, -1,
                 ERROR_LOCK_VIOLATION, false, 3000, 3000, 100},
        HeldCase{"ConfigurationHeldAfterTheLocksWait", ERROR_SHARING_VIOLATION,
                 0, ERROR_SUCCESS, true, 3000, 3000, 150}),
    [](const testing::TestParamInfo<HeldCase> &info) {
      return std::string(info.param.name);
    });

// The lock file's access, through the table: made with a protected list
// of its own, derived from the configuration's, whatever the directory
// gives new files: an entry that lets someone write the configuration lets
// them open the lock file for reading and writing (FILE_GENERIC_READ |
// FILE_GENERIC_WRITE, 0x12019f), one that denies writing denies that, and
// every other goes. One found is opened for its attributes alone, checked,
// and opened again for reading and writing by ReOpenFile; no list is made.
struct LockRuleCase {
  const char *name;
  security::List configuration;
  std::vector<std::string> given; // the lock file's entries
};

void PrintTo(const LockRuleCase &c, std::ostream *os) {
  *os << c.name;
}

class LockRules : public WinProfile,
                  public testing::WithParamInterface<LockRuleCase> {};

namespace lockrule {

bool made = false;
bool madeProtected = false;
std::string owner; // the owner it was made with; empty: none given
std::vector<std::string> entries;
std::vector<DWORD> opens; // the access of each open of the lock file
std::vector<DWORD> reopened;

void Fake() {
  made = madeProtected = false;
  owner.clear();
  entries.clear();
  opens.clear();
  reopened.clear();
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    OBJECT_ATTRIBUTES asked = *object;
    if (reparse::NameIn(object) == L".t.ini.lck") {
      opens.push_back(access);
      if (disposition == FILE_CREATE && object->SecurityDescriptor) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorDacl(object->SecurityDescriptor, &present, &dacl,
                                  &defaulted);
        GetSecurityDescriptorControl(object->SecurityDescriptor, &control,
                                     &revision);
        PSID sid = nullptr;
        GetSecurityDescriptorOwner(object->SecurityDescriptor, &sid,
                                   &defaulted);
        char *text = nullptr;
        if (sid && ConvertSidToStringSidA(sid, &text))
          owner = text;
        LocalFree(text);
        made = true;
        madeProtected = (control & SE_DACL_PROTECTED) != 0;
        entries = security::Texts(dacl);
        asked.SecurityDescriptor = nullptr;
      }
    }
    return ::NtCreateFile(file, access, &asked, status, size, attributes, share,
                          disposition, options, extended, extendedSize);
  };
  win::sys.ReOpenFile = [](HANDLE file, DWORD access, DWORD share,
                           DWORD flags) {
    reopened.push_back(access);
    return ::ReOpenFile(file, access, share, flags);
  };
}

// A protected list of entries as security::Text writes them.
security::List Parsed(const std::vector<std::string> &texts) {
  static std::vector<std::unique_ptr<std::string>> sids; // kept for Ace::sid
  security::List list;
  list.isProtected = true;
  for (const std::string &text : texts) {
    char type = 0;
    unsigned flags = 0;
    unsigned long mask = 0;
    char sid[128] = {};
    if (std::sscanf(text.c_str(), "%c %x %lx %127s", &type, &flags, &mask,
                    sid) != 4)
      continue;
    sids.push_back(std::make_unique<std::string>(sid));
    list.entries.push_back(
        {type, BYTE(flags), DWORD(mask), sids.back()->c_str()});
  }
  return list;
}

} // namespace lockrule

TEST_P(LockRules, GiveTheLockFileToThoseWhoMayWriteTheFile) {
  const LockRuleCase &c = GetParam();
  SweptFile swept = WithFile();
  security::Answers answers;
  answers.replaced = c.configuration;
  security::Fake(&answers);
  lockrule::Fake();
  std::uint32_t error;
  bool held = project::Lock(swept.file, 1000, &error);
  project::Unlock();
  bool made = lockrule::made, madeProtected = lockrule::madeProtected;
  std::vector<std::string> entries = lockrule::entries;
  // Found the second time, with the list it was made with.
  answers.asked = 0;
  answers.made = lockrule::Parsed(entries);
  lockrule::Fake();
  bool again = project::Lock(swept.file, 1000, &error);
  project::Unlock();
  win::sys = win::RealSystemCalls();
  EXPECT_TRUE(held);
  EXPECT_TRUE(made);
  EXPECT_TRUE(madeProtected);
  EXPECT_EQ(entries, c.given);
  EXPECT_TRUE(again) << error;
  EXPECT_FALSE(lockrule::made);
  EXPECT_EQ(lockrule::opens, std::vector<DWORD>{FILE_READ_ATTRIBUTES |
                                                READ_CONTROL | SYNCHRONIZE});
  EXPECT_EQ(lockrule::reopened,
            std::vector<DWORD>{GENERIC_READ | GENERIC_WRITE});
  EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lck\nt.ini\n");
}

constexpr DWORD kLockUse = 0x0012019f;
constexpr BYTE kInheritOnly = INHERIT_ONLY_ACE;

INSTANTIATE_TEST_SUITE_P(
    Lock, LockRules,
    testing::Values(
        LockRuleCase{"WritersAlone",
                     {{{'A', 0, kAll, kUser}, {'A', 0, kRead, kEveryone}}},
                     {security::Text('A', 0, kLockUse, kUser)}},
        LockRuleCase{"DenialsKept",
                     {{{'D', 0, kWrite, kOther}, {'A', 0, kAll, kEveryone}}},
                     {security::Text('D', 0, kLockUse, kOther),
                      security::Text('A', 0, kLockUse, kEveryone)}},
        // What the directory gave the file counts; what it passes on does
        // not.
        LockRuleCase{"InheritedAndInheritOnly",
                     {{{'A', kInherited, kAll, kUser},
                       {'A', kInheritOnly, kAll, kOther},
                       {'D', 0, kRead, kEveryone}}},
                     {security::Text('A', 0, kLockUse, kUser)}},
        LockRuleCase{"NoListAtAll",
                     {{}, false, true},
                     {security::Text('A', 0, kLockUse, kEveryone)}}),
    [](const testing::TestParamInfo<LockRuleCase> &info) {
      return std::string(info.param.name);
    });

// A lock file found is looked at through a handle that shares deletion,
// then opened for its use: moved away from its name in between, it is the
// lock of no run that finds the name, and it is refused.
TEST_F(WinProfile, AFoundLockFileMovedBeforeItIsOpenedForUseIsRefused) {
  SweptFile swept = WithFile();
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
  static std::string lockFile, movedTo;
  movedTo = (swept.dir->path() / "moved.lck").string();
  lockFile = LockName(swept);
  win::sys.ReOpenFile = [](HANDLE file, DWORD access, DWORD share,
                           DWORD flags) {
    MoveFileA(lockFile.c_str(), movedTo.c_str());
    HANDLE again = ::ReOpenFile(file, access, share, flags);
    // Windows opens the very file again; Wine looks its name up, which
    // leads nowhere now: the file moved is what Windows would give.
    if (again == INVALID_HANDLE_VALUE)
      again = CreateFileA(movedTo.c_str(), access, share, nullptr,
                          OPEN_EXISTING, flags, nullptr);
    return again;
  };
  bool held = project::Lock(swept.file, 1000, &error);
  project::Unlock();
  win::sys = win::RealSystemCalls();
  EXPECT_FALSE(held);
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "moved.lck\nt.ini\n");
}

// A lock file found is used only where nobody can have made it a way to
// hold every run off, or to be inside beside one: its owner is the running
// account, the Administrators group, SYSTEM or the configuration file's
// owner, and its list lets nobody lock it (read or write its data), or
// change who may, beyond the rule's list. The rights that do not matter
// for a lock file, and the right to change the list of those who could
// own it anyway, are not looked at. Otherwise the lock is refused with
// ERROR_ACCESS_DENIED before the lock file is opened for its use.
struct FoundLockCase {
  const char *name;
  const char *configurationOwner; // nullptr: the real owner
  security::List configuration;
  const char *lockOwner; // nullptr: the real owner, the running account
  security::List lock;
  DWORD error;
};

void PrintTo(const FoundLockCase &c, std::ostream *os) {
  *os << c.name;
}

class FoundLocks : public WinProfile,
                   public testing::WithParamInterface<FoundLockCase> {};

TEST_P(FoundLocks, AreUsedOnlyWhenTrustedAndNoWiderThanTheRule) {
  const FoundLockCase &c = GetParam();
  SweptFile swept = WithFile();
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
  security::Answers answers;
  answers.replaced = c.configuration;
  answers.replacedOwner = c.configurationOwner;
  answers.made = c.lock;
  answers.madeOwner = c.lockOwner;
  security::Fake(&answers);
  lockrule::Fake();
  bool held = project::Lock(swept.file, 1000, &error);
  bool free = LockIsFree(LockName(swept));
  project::Unlock();
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(answers.asked, 2) << "the configuration's list, then the lock's";
  EXPECT_EQ(held, c.error == ERROR_SUCCESS);
  EXPECT_EQ(free, !held);
  if (!held) {
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lockrule::reopened, std::vector<DWORD>{});
  }
  EXPECT_FALSE(lockrule::made);
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lck\nt.ini\n");
}

namespace foundlock {

using security::kAll;
using security::kEveryone;
using security::kOther;
using security::kRead;
using security::kUser;
using security::kWrite;
constexpr const char *kAdministrators = "S-1-5-32-544";
constexpr const char *kSystem = "S-1-5-18";
// The rule's list of a configuration that kUser may write and everyone
// read, and that SYSTEM may write as well.
const security::List kConfiguration{{{'A', 0, kAll, kUser},
                                     {'A', 0, kAll, kSystem},
                                     {'A', 0, kRead, kEveryone}}};
const security::List kRule{
    {{'A', 0, kLockUse, kUser}, {'A', 0, kLockUse, kSystem}}, true};

} // namespace foundlock

INSTANTIATE_TEST_SUITE_P(
    Lock, FoundLocks,
    testing::Values(
        FoundLockCase{"TheRulesOwn", nullptr, foundlock::kConfiguration,
                      nullptr, foundlock::kRule, ERROR_SUCCESS},
        FoundLockCase{"OwnedByTheAdministrators", nullptr,
                      foundlock::kConfiguration, foundlock::kAdministrators,
                      foundlock::kRule, ERROR_SUCCESS},
        FoundLockCase{"OwnedBySystem", nullptr, foundlock::kConfiguration,
                      foundlock::kSystem, foundlock::kRule, ERROR_SUCCESS},
        FoundLockCase{"OwnedByTheConfigurationsOwner", security::kOther,
                      foundlock::kConfiguration, security::kOther,
                      foundlock::kRule, ERROR_SUCCESS},
        FoundLockCase{"OwnedByAnotherUser", nullptr, foundlock::kConfiguration,
                      security::kOther, foundlock::kRule, ERROR_ACCESS_DENIED},
        FoundLockCase{"OwnedByNobody", nullptr, foundlock::kConfiguration,
                      "S-1-0-0", foundlock::kRule, ERROR_ACCESS_DENIED},
        // As Wine shows a lock file of the Linux build's, made 0600 for
        // the configuration's owner: everything for its owner and SYSTEM,
        // who may change its list anyway.
        FoundLockCase{"FullControlOfThoseWhoCouldOwnIt",
                      security::kUser,
                      foundlock::kConfiguration,
                      security::kUser,
                      {{{'A', 0, security::kAll, foundlock::kSystem},
                        {'A', 0, security::kAll, security::kUser}}},
                      ERROR_SUCCESS},
        FoundLockCase{"NarrowerThanTheRule",
                      nullptr,
                      foundlock::kConfiguration,
                      nullptr,
                      {{{'A', 0, security::kWrite, security::kUser}}},
                      ERROR_SUCCESS},
        FoundLockCase{"ReadableByEveryone",
                      nullptr,
                      foundlock::kConfiguration,
                      nullptr,
                      {{{'A', 0, kLockUse, security::kUser},
                        {'A', 0, kLockUse, foundlock::kSystem},
                        {'A', 0, security::kRead, security::kEveryone}}},
                      ERROR_ACCESS_DENIED},
        FoundLockCase{"WritableByAnother",
                      nullptr,
                      foundlock::kConfiguration,
                      nullptr,
                      {{{'A', 0, kLockUse, security::kUser},
                        {'A', 0, FILE_APPEND_DATA, security::kOther}}},
                      ERROR_ACCESS_DENIED},
        FoundLockCase{"ItsListChangeableByAnother",
                      nullptr,
                      foundlock::kConfiguration,
                      nullptr,
                      {{{'A', 0, kLockUse, security::kUser},
                        {'A', 0, WRITE_DAC, security::kOther}}},
                      ERROR_ACCESS_DENIED},
        // Rights that let nobody lock it or open it to others.
        FoundLockCase{
            "AttributesForAnother",
            nullptr,
            foundlock::kConfiguration,
            nullptr,
            {{{'A', 0, kLockUse, security::kUser},
              {'A', 0, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
               security::kEveryone}}},
            ERROR_SUCCESS},
        FoundLockCase{"NoListAtAll",
                      nullptr,
                      foundlock::kConfiguration,
                      nullptr,
                      {{}, false, true},
                      ERROR_ACCESS_DENIED},
        // The rule denies a writer of the configuration nothing less.
        FoundLockCase{"ADenialGone",
                      nullptr,
                      {{{'D', 0, security::kWrite, security::kOther},
                        {'A', 0, security::kAll, security::kEveryone}}},
                      nullptr,
                      {{{'A', 0, kLockUse, security::kEveryone}}},
                      ERROR_ACCESS_DENIED},
        FoundLockCase{"ADenialAfterAnAllowance",
                      nullptr,
                      {{{'D', 0, security::kWrite, security::kOther},
                        {'A', 0, security::kAll, security::kEveryone}}},
                      nullptr,
                      {{{'A', 0, kLockUse, security::kEveryone},
                        {'D', 0, kLockUse, security::kOther}}},
                      ERROR_ACCESS_DENIED},
        // A file's own entries come before those it inherits, an
        // allowance before a denial: the lock this build made by such a
        // rule has them in that order too, and is the rule's own.
        FoundLockCase{"MadeByTheRuleWithADenialAfterAnAllowance",
                      nullptr,
                      {{{'A', 0, security::kAll, security::kEveryone},
                        {'D', kInherited, security::kWrite, security::kOther}}},
                      nullptr,
                      {{{'A', 0, kLockUse, security::kEveryone},
                        {'D', 0, kLockUse, security::kOther}}},
                      ERROR_SUCCESS},
        FoundLockCase{"InTheRulesOrderButWider",
                      nullptr,
                      {{{'A', 0, security::kAll, security::kEveryone},
                        {'D', kInherited, security::kWrite, security::kOther}}},
                      nullptr,
                      {{{'A', 0, kLockUse | WRITE_DAC, security::kEveryone},
                        {'D', 0, kLockUse, security::kOther}}},
                      ERROR_ACCESS_DENIED},
        FoundLockCase{"ADenialKept",
                      nullptr,
                      {{{'D', 0, security::kWrite, security::kOther},
                        {'A', 0, security::kAll, security::kEveryone}}},
                      nullptr,
                      {{{'D', 0, kLockUse, security::kOther},
                        {'A', 0, kLockUse, security::kEveryone}}},
                      ERROR_SUCCESS}),
    [](const testing::TestParamInfo<FoundLockCase> &info) {
      return std::string(info.param.name);
    });

// Who may make the lock file where none stands: only a run whose lock file
// every run that trusts the configuration's owner trusts. The owner, SYSTEM
// and an account with the Administrators group enabled in its token, which
// gives the lock file that group as its owner, so that another
// administrator's run trusts it too (OwnedByTheAdministrators above). A
// writer who is none of them would shut the owner out with a lock file of
// its own: it is refused, and nothing is made. One found there that the
// rule trusts is used by any writer. Through the table: the running
// account and its token's answer are the case's; the configuration is
// kOther's, kUser may write it.
namespace lockmakers {

// What the token answers for the Administrators group.
enum Token { kNotAdministrator, kAdministrator, kUnanswered, kReal };

const char *user = nullptr; // the running account's SID
Token token = kReal;

void Fake() {
  win::sys.GetTokenInformation = [](HANDLE handle, TOKEN_INFORMATION_CLASS kind,
                                    LPVOID information, DWORD size,
                                    PDWORD needed) -> BOOL {
    if (!::GetTokenInformation(handle, kind, information, size, needed))
      return FALSE;
    if (kind == TokenUser) {
      PSID sid = nullptr;
      ConvertStringSidToSidA(user, &sid);
      auto *answer = static_cast<TOKEN_USER *>(information);
      PSID room = static_cast<BYTE *>(information) + sizeof(TOKEN_USER);
      CopySid(size - DWORD(sizeof(TOKEN_USER)), room, sid);
      answer->User.Sid = room;
      LocalFree(sid);
    }
    return TRUE;
  };
  if (token == kReal)
    return;
  win::sys.CheckTokenMembership = [](HANDLE handle, PSID sid,
                                     PBOOL member) -> BOOL {
    if (token == kUnanswered) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    PSID administrators = nullptr;
    ConvertStringSidToSidA("S-1-5-32-544", &administrators);
    *member = token == kAdministrator && handle == nullptr &&
              EqualSid(sid, administrators);
    LocalFree(administrators);
    return TRUE;
  };
}

} // namespace lockmakers

struct LockMakerCase {
  const char *name;
  const char *user; // the running account
  lockmakers::Token token;
  bool found; // a lock file of the Administrators group stands there
  DWORD error;
  const char *owner; // given the lock file made ("": none); nullptr: none made
};

void PrintTo(const LockMakerCase &c, std::ostream *os) {
  *os << c.name;
}

class LockMakers : public WinProfile,
                   public testing::WithParamInterface<LockMakerCase> {};

TEST_P(LockMakers, AreThoseWhoseLockFileEveryRunTrusts) {
  const LockMakerCase &c = GetParam();
  SweptFile swept = WithFile();
  std::uint32_t error;
  if (c.found) {
    ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
    project::Unlock();
  }
  security::Answers answers;
  answers.replaced = foundlock::kConfiguration;
  answers.replacedOwner = security::kOther;
  answers.made = foundlock::kRule;
  answers.madeOwner = foundlock::kAdministrators;
  security::Fake(&answers);
  lockrule::Fake();
  lockmakers::user = c.user;
  lockmakers::token = c.token;
  lockmakers::Fake();
  bool held = project::Lock(swept.file, 1000, &error);
  bool free = LockIsFree(LockName(swept));
  project::Unlock();
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(held, c.error == ERROR_SUCCESS);
  EXPECT_EQ(free, !held);
  if (!held) {
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(lockrule::made, c.owner != nullptr);
  if (c.owner) {
    EXPECT_EQ(lockrule::owner, c.owner);
  }
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()),
            held || c.found ? ".t.ini.lck\nt.ini\n" : "t.ini\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lock, LockMakers,
    testing::Values(
        LockMakerCase{"TheConfigurationsOwner", security::kOther,
                      lockmakers::kNotAdministrator, false, ERROR_SUCCESS, ""},
        LockMakerCase{"System", foundlock::kSystem,
                      lockmakers::kNotAdministrator, false, ERROR_SUCCESS, ""},
        LockMakerCase{"AnAdministrator", security::kUser,
                      lockmakers::kAdministrator, false, ERROR_SUCCESS,
                      foundlock::kAdministrators},
        // Wine's token has the Administrators group enabled: every run
        // under Wine may make the lock file.
        LockMakerCase{"AnAdministratorAsWineAnswers", security::kUser,
                      lockmakers::kReal, false, ERROR_SUCCESS,
                      foundlock::kAdministrators},
        LockMakerCase{"AWriterWhoIsNeither", security::kUser,
                      lockmakers::kNotAdministrator, false, ERROR_ACCESS_DENIED,
                      nullptr},
        // Not knowing is no answer: the run fails with the token's error.
        LockMakerCase{"ATokenThatDoesNotAnswer", security::kUser,
                      lockmakers::kUnanswered, false, ERROR_INVALID_HANDLE,
                      nullptr},
        LockMakerCase{"AWriterWhoIsNeitherFindsATrustedLock", security::kUser,
                      lockmakers::kNotAdministrator, true, ERROR_SUCCESS,
                      nullptr}),
    [](const testing::TestParamInfo<LockMakerCase> &info) {
      return std::string(info.param.name);
    });

// On a volume that keeps no security (FAT, exFAT) neither the
// configuration file nor a lock file has a list or an owner: anyone may
// write the file there, so any writer may make the lock file, and the next
// run uses one found so. Beside a file that has an owner, a lock file
// without one stays refused.
TEST_F(WinProfile,
       ALockFileBesideAFileWithoutSecurityIsAnyWritersToMakeAndUse) {
  const security::List kNone{{}, false, true};
  for (const char *configurationOwner : {"", security::kOther}) {
    SCOPED_TRACE(*configurationOwner ? "the file has an owner" : "no owner");
    SweptFile swept = WithFile();
    security::Answers answers;
    answers.replaced = kNone;
    answers.replacedOwner = configurationOwner;
    answers.made = kNone;
    answers.madeOwner = "";
    security::Fake(&answers);
    lockrule::Fake();
    lockmakers::user = security::kUser;
    lockmakers::token = lockmakers::kNotAdministrator;
    lockmakers::Fake();
    std::uint32_t error = 0;
    bool held = project::Lock(swept.file, 1000, &error);
    project::Unlock();
    bool made = lockrule::made;
    std::string given = lockrule::owner;
    std::uint32_t madeError = error;
    if (!held) { // made by a run that may make it
      win::sys = win::RealSystemCalls();
      ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
      project::Unlock();
    }
    security::Fake(&answers);
    answers.asked = 0;
    lockrule::Fake();
    lockmakers::Fake();
    bool again = project::Lock(swept.file, 1000, &error);
    project::Unlock();
    win::sys = win::RealSystemCalls();
    if (*configurationOwner == '\0') {
      EXPECT_TRUE(held) << madeError;
      EXPECT_TRUE(made);
      EXPECT_EQ(given, "");
      EXPECT_TRUE(again) << error;
    } else {
      EXPECT_FALSE(held);
      EXPECT_EQ(madeError, DWORD(ERROR_ACCESS_DENIED));
      EXPECT_FALSE(made);
      EXPECT_FALSE(again);
      EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(lockrule::made);
    EXPECT_EQ(ReadBytes(swept.file), kBefore);
    EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lck\nt.ini\n");
  }
}

// The undo's record: made with a protected list of its own, whatever the
// directory gives new files, and owned by the account that runs, which,
// with SYSTEM and the Administrators group, may do everything with it but
// run it; nobody else anything. Read back, a file of another owner or one
// with a second name is no record of this account's, and where the file
// made reads back with another owner (a file system without owners), none
// is made.
namespace ownfile {

bool made = false;
bool madeProtected = false;
std::string owner;
std::vector<std::string> entries;

std::string SidText(PSID sid) {
  char *text = nullptr;
  std::string named = sid && ConvertSidToStringSidA(sid, &text)
                          ? std::string(text)
                          : std::string("<none>");
  LocalFree(text);
  return named;
}

std::string RunningUser() {
  HANDLE token = nullptr;
  union {
    TOKEN_USER user;
    unsigned char room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } information;
  DWORD needed = 0;
  std::string named = "<unknown>";
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenUser, &information, sizeof information,
                          &needed))
    named = SidText(information.user.User.Sid);
  CloseHandle(token);
  return named;
}

// Notes the descriptor a temporary file beside u.txt is made with.
void Fake() {
  made = madeProtected = false;
  owner.clear();
  entries.clear();
  win::sys.NtCreateFile = [](PHANDLE file, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             PLARGE_INTEGER size, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, PVOID extended,
                             ULONG extendedSize) -> NTSTATUS {
    if (reparse::NameIn(object).rfind(L".u.txt.tmp", 0) == 0 &&
        disposition == FILE_CREATE && object->SecurityDescriptor) {
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      PSID sid = nullptr;
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorDacl(object->SecurityDescriptor, &present, &dacl,
                                &defaulted);
      GetSecurityDescriptorOwner(object->SecurityDescriptor, &sid, &defaulted);
      GetSecurityDescriptorControl(object->SecurityDescriptor, &control,
                                   &revision);
      made = true;
      madeProtected = (control & SE_DACL_PROTECTED) != 0;
      owner = SidText(sid);
      entries = security::Texts(dacl);
    }
    return ::NtCreateFile(file, access, object, status, size, attributes, share,
                          disposition, options, extended, extendedSize);
  };
}

} // namespace ownfile

TEST_F(WinProfile, AWholeFileIsTheRunningAccountsAlone) {
  ScratchDir dir;
  std::string file = (dir.path() / "u.txt").string();
  ownfile::Fake();
  instreg::SetLastError(0xdeadbeef);
  BOOL made = instreg::WriteNewFile(file.c_str(), "rec", 3);
  DWORD error = instreg::GetLastError();
  win::sys = win::RealSystemCalls();
  ASSERT_TRUE(made) << error;
  std::string user = ownfile::RunningUser();
  EXPECT_TRUE(ownfile::made);
  EXPECT_TRUE(ownfile::madeProtected);
  EXPECT_EQ(ownfile::owner, user);
  EXPECT_EQ(ownfile::entries,
            (std::vector<std::string>{
                security::Text('A', 0, security::kAllButRun, user),
                security::Text('A', 0, security::kAllButRun, "S-1-5-18"),
                security::Text('A', 0, security::kAllButRun, "S-1-5-32-544")}));
  char buffer[8] = {};
  EXPECT_EQ(instreg::ReadWholeFile(file.c_str(), buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer), "rec");
  EXPECT_EQ(ListDirectory(dir.path()), "u.txt\n");

  // A second name: no record of the account's, through either name.
  std::string second = (dir.path() / "v.txt").string();
  ASSERT_TRUE(CreateHardLinkA(second.c_str(), file.c_str(), nullptr));
  for (const std::string &name : {file, second}) {
    instreg::SetLastError(0xdeadbeef);
    EXPECT_EQ(instreg::ReadWholeFile(name.c_str(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(instreg::GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << name;
  }
  ASSERT_TRUE(DeleteFileA(second.c_str()));

  // Another owner, as the system answers it.
  security::Answers answers;
  answers.replacedOwner = security::kOther;
  security::Fake(&answers);
  instreg::SetLastError(0xdeadbeef);
  EXPECT_EQ(instreg::ReadWholeFile(file.c_str(), buffer, sizeof buffer), 0u);
  EXPECT_EQ(instreg::GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The same for the file made: it is not made.
  answers = security::Answers();
  answers.replacedOwner = security::kOther;
  std::string another = (dir.path() / "w.txt").string();
  instreg::SetLastError(0xdeadbeef);
  EXPECT_FALSE(instreg::WriteNewFile(another.c_str(), "rec", 3));
  EXPECT_EQ(instreg::GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(ListDirectory(dir.path()), "u.txt\n");
}

// NTFS names are the same whatever their letter case: a configuration
// renamed DURIVOR.INI by an editor is still the one whose lock file is
// .durivor.ini.lck, and a lock taken on either spelling is that lock.
TEST_F(WinProfile, ANameInOtherLettersIsTheSameName) {
  SweptFile swept = WithFile();
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
  std::string upper = *swept.dir / "T.INI";
  // Through another name: Wine renames nothing to the same name in other
  // letters.
  std::string aside = *swept.dir / "aside.ini";
  ASSERT_TRUE(MoveFileA(swept.file.c_str(), aside.c_str()));
  ASSERT_TRUE(MoveFileA(aside.c_str(), upper.c_str()));
  for (const std::string &path : {swept.file, upper}) {
    EXPECT_TRUE(project::Lock(path, 1000, &error)) << path << ": " << error;
    EXPECT_TRUE(project::Write("A", "k", "2", path, &error))
        << path << ": " << error;
    project::Unlock();
  }
  EXPECT_EQ(ReadBytes(upper), kAfter);
  EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lck\nT.INI\n");
}

// A failed write removes its temporary file whatever attributes it was
// given: here the read-only attribute (as Wine gives one whose list lets
// its owner only read), which refuses a removal by disposition or by name;
// the attribute is cleared through the same handle first.
TEST_F(WinProfile, AFailedWriteRemovesAReadOnlyTemporaryFile) {
  SweptFile swept = WithFile();
  win::sys.SetFileInformationByHandle = [](HANDLE file,
                                           FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID information, DWORD size) {
    FILE_BASIC_INFO basic;
    if (kind == FileBasicInfo &&
        static_cast<FILE_BASIC_INFO *>(information)->FileAttributes !=
            FILE_ATTRIBUTE_NORMAL) {
      basic = *static_cast<FILE_BASIC_INFO *>(information);
      basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
      information = &basic;
    }
    return ::SetFileInformationByHandle(file, kind, information, size);
  };
  win::sys.FlushFileBuffers = [](HANDLE) -> BOOL {
    SetLastError(kInjected);
    return FALSE;
  };
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, kInjected);
  EXPECT_EQ(ReadBytes(swept.file), kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

} // namespace
