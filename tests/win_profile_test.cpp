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

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
           name != "GetCurrentProcessId";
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
      return INVALID_HANDLE_VALUE;
    } else if constexpr (std::is_same_v<Result, NTSTATUS>) {
      SetLastError(ERROR_SUCCESS);
      return kInjectedStatus;
    } else if constexpr (std::is_same_v<Result, DWORD>) {
      if (name == "GetFileAttributesW")
        return INVALID_FILE_ATTRIBUTES;
      if (name == "GetSecurityInfo" || name == "SetSecurityInfo")
        return kInjected; // these return the error itself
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
  // without following a link. Refused, the commit tries again for about 2 s.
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
  EXPECT_EQ(error, std::uint32_t(ERROR_SHARING_VIOLATION));
  project::End();
  EXPECT_EQ(ReadBytes(swept.file), GetParam().left);
  ExpectNothingButTheFileAndItsSavedCopy(swept);
}

INSTANTIATE_TEST_SUITE_P(AnotherProgram, LateChangedFile,
                         testing::ValuesIn(kLateChanges),
                         [](const auto &info) { return info.param.name; });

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
  return *swept.dir / ".t.ini.lock";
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
          // nor does one whose name cannot be converted.
          bool removalFailed = what.rfind("DeleteFileW", 0) == 0 ||
                               what.rfind("MultiByteToWideChar", 0) == 0 ||
                               what.rfind("WideCharToMultiByte", 0) == 0;
          EXPECT_EQ(listing,
                    removalFailed
                        ? ".t.ini.lock\n" + std::string(kLeftover) + "\nt.ini\n"
                        : ".t.ini.lock\nt.ini\n")
              << what;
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
  static std::string file;
  held = CreateFileA(swept.file.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  file = swept.file;
  static bool changed;
  changed = false;
  win::sys.MoveFileExW = [](LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!std::exchange(changed, true)) {
      FILETIME time = WriteTimeOf(file);
      DWORD written = 0;
      SetFilePointer(held, 0, nullptr, FILE_BEGIN);
      WriteFile(held, "[A]\r\nk=9\r\n", 10, &written, nullptr);
      FlushFileBuffers(held);
      SetWriteTime(file, time);
    }
    return ::MoveFileExW(from, to, flags);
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

// The rename with POSIX semantics, through the temporary file's handle, and
// what the write does with each answer of the system: where it renames,
// MoveFileExW is never asked; where it has no such rename (87 on older
// systems, other file systems and Wine; 50 from some redirectors),
// MoveFileExW is; any other failure fails the write. Wine answers 87, so
// "Renamed" renames with FileRenameInfo, which it has.
struct PosixRename {
  const char *name;
  DWORD answer; // ERROR_SUCCESS: renamed
  bool written;
  int moves;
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
  static DWORD flags;
  static std::wstring target;
  answer = c.answer;
  flags = 0;
  target.clear();
  win::sys = counted::Table();
  win::sys.SetFileInformationByHandle = [](HANDLE file,
                                           FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID information, DWORD size) {
    if (kind != FILE_INFO_BY_HANDLE_CLASS(22)) // FileRenameInfoEx
      return ::SetFileInformationByHandle(file, kind, information, size);
    auto *rename = static_cast<FILE_RENAME_INFO *>(information);
    flags = rename->Flags;
    target.assign(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    if (answer != ERROR_SUCCESS) {
      SetLastError(answer);
      return FALSE;
    }
    rename->ReplaceIfExists = TRUE;
    return ::SetFileInformationByHandle(file, FileRenameInfo, information,
                                        size);
  };
  Outcome written = WriteTwo(swept);
  win::sys = win::RealSystemCalls();
  EXPECT_EQ(flags, DWORD(FILE_RENAME_FLAG_REPLACE_IF_EXISTS |
                         FILE_RENAME_FLAG_POSIX_SEMANTICS));
  EXPECT_EQ(target, std::wstring(swept.file.begin(), swept.file.end()));
  EXPECT_EQ(written.ok, c.written) << written.error;
  EXPECT_EQ(written.error, c.written ? ERROR_SUCCESS : c.answer);
  EXPECT_EQ(counted::calls["MoveFileExW"], c.moves);
  EXPECT_EQ(counted::calls["SetEndOfFile"], 0) << "written in place";
  EXPECT_EQ(ReadBytes(swept.file), c.written ? kAfter : kBefore);
  EXPECT_EQ(ListDirectory(swept.dir->path()), "t.ini\n");
}

const PosixRename kPosixRenames[] = {
    {"Renamed", ERROR_SUCCESS, true, 0},
    {"InvalidParameter", ERROR_INVALID_PARAMETER, true, 1},
    {"NotSupported", ERROR_NOT_SUPPORTED, true, 1},
    {"Failed", kInjected, false, 0},
};

INSTANTIATE_TEST_SUITE_P(System, PosixRenames, testing::ValuesIn(kPosixRenames),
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
  win::sys.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share,
                            LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE templateFile) {
    if (access == GENERIC_READ && opens > 0) {
      --opens;
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(name, access, share, security, disposition, flags,
                         templateFile);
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
      EXPECT_EQ(Listed(directory), "." + name + ".lock\n" + name + "\n")
          << length;
      DeleteFileW(Prefixed(file).c_str());
      DeleteFileW(Prefixed(directory + "\\." + name + ".lock").c_str());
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
              c.file.rfind(drive, 0) == 0 ? ".t.ini.lock\nsub\nt.ini\n"
                                          : ".t.ini.lock\nt.ini\n")
        << c.path;
    fs::remove(c.file);
    fs::remove(fs::path(c.file).parent_path() / ".t.ini.lock");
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

// The bytes of the file's access control list.
std::string AccessControlList(const std::string &file) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return "<unreadable>";
  std::string bytes =
      list ? std::string(reinterpret_cast<const char *>(list), list->AclSize)
           : "<none>";
  LocalFree(descriptor);
  return bytes;
}

// A list of its own, kept apart from the directory's: the replacing file
// has exactly that list, and a list that cannot be given fails the write.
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
  std::string before = AccessControlList(swept.file);
  ASSERT_NE(before, "<unreadable>");

  Outcome written = WriteTwo(swept);
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_EQ(ReadBytes(swept.file), kAfter);
  EXPECT_EQ(Escaped(AccessControlList(swept.file)), Escaped(before));

  win::sys.SetSecurityInfo = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION,
                                PSID, PSID, PACL,
                                PACL) -> DWORD { return ERROR_ACCESS_DENIED; };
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
  std::uint32_t error;
  ASSERT_TRUE(project::Lock(swept.file, 1000, &error)) << error;
  project::Unlock();
  EXPECT_EQ(ListDirectory(swept.dir->path()), ".t.ini.lock\n"
                                              ".t.ini.tmp0123456789abcde\n"
                                              ".t.ini.tmp0123456789abcdefa\n"
                                              ".t.ini.tmp0123456789abcdeg\n"
                                              ".t.ini.tmpaaaaaaaaaaaaaaaa\n"
                                              ".u.ini.tmp0123456789abcdef\n"
                                              "t.ini\n"
                                              "t.ini.tmp0123456789abcdef\n");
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
  win::sys.CreateFileW = [](LPCWSTR name, DWORD access, DWORD share,
                            LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE templateFile) {
    std::wstring_view named(name);
    bool lockFile = named.size() >= 5 && named.substr(named.size() - 5) ==
                                             std::wstring_view(L".lock");
    if (lockFile && refusals != 0) {
      refusals -= refusals > 0;
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(name, access, share, security, disposition, flags,
                         templateFile);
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
// fails rather than write that file, whose lock it does not hold. (Windows
// keeps the locked directory itself from being moved at all, as the lock
// holds it without sharing it for deletion; Wine lets a directory be moved
// all the same.)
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
  EXPECT_EQ(ListDirectory(swept.dir->path()),
            ".t.ini.lock\nother.ini\nt.ini\n");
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

} // namespace
