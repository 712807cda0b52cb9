// A transaction of the profile layer: each file is read once, the writes
// change it in memory, and the commit replaces it once, only while it is
// still the version that was read. "Another program" here is the test
// itself, changing the file between the read and the commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "posix/system_calls.h"
#include "support/files.h"
#include "support/profile_read.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ListDirectory;
using testing_support::Read;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const std::string kSlots = "[INSTR1]\r\nModelCode=A\r\n"
                           "[INSTR2]\r\nModelCode=B\r\n";
const std::string kRegistered = "[INSTR1]\r\nModelCode=A\r\n"
                                "[INSTR2]\r\nModelCode=B\r\n"
                                "[INSTR3]\r\nModelCode=C\r\nDriver=c.dll\r\n"
                                "[DEFINES]\r\nNumOfInstr=3\r\n";

bool Register(const std::string &file) {
  return WritePrivateProfileStringA("INSTR3", "ModelCode", "C", file.c_str()) &&
         WritePrivateProfileStringA("INSTR3", "Driver", "c.dll",
                                    file.c_str()) &&
         WritePrivateProfileStringA("DEFINES", "NumOfInstr", "3", file.c_str());
}

// A clock an hour ahead: every file's times look old enough to tell its
// versions apart, as they do for a file not written in the last seconds.
posix::SystemCalls LaterClock(posix::SystemCalls calls) {
  calls.clock_gettime = [](clockid_t clock, struct timespec *now) {
    int result = ::clock_gettime(clock, now);
    now->tv_sec += 3600;
    return result;
  };
  return calls;
}

int opens = 0;   // of files, not directories or names looked up (O_PATH)
int renames = 0; // of the temporary file over the file

posix::SystemCalls Counting() {
  posix::SystemCalls calls = LaterClock(posix::RealSystemCalls());
  calls.openat = [](int directory, const char *path, int flags, mode_t mode) {
    if (!(flags & (O_DIRECTORY | O_PATH)))
      ++opens;
    return ::openat(directory, path, flags, mode);
  };
  calls.renameat = [](int from, const char *a, int to, const char *b) {
    ++renames;
    return ::renameat(from, a, to, b);
  };
  return calls;
}

// A file system whose times never move (as whole seconds do not within a
// second): every file was modified and changed at 1000 s, and the clock
// says 1001 s, so the times cannot tell anything.
void Stamp(struct stat *st) {
  if (S_ISREG(st->st_mode))
    st->st_mtim = st->st_ctim = {1000, 0};
}

posix::SystemCalls TimesThatNeverMove() {
  posix::SystemCalls calls = posix::RealSystemCalls();
  calls.fstat = [](int fd, struct stat *st) {
    int result = ::fstat(fd, st);
    Stamp(st);
    return result;
  };
  calls.fstatat = [](int directory, const char *path, struct stat *st,
                     int flags) {
    int result = ::fstatat(directory, path, st, flags);
    Stamp(st);
    return result;
  };
  calls.clock_gettime = [](clockid_t, struct timespec *now) {
    *now = {1001, 0};
    return 0;
  };
  return calls;
}

class Transaction : public testing::Test {
protected:
  void SetUp() override { opens = renames = 0; }
  void TearDown() override {
    posix::sys = posix::RealSystemCalls();
    EndProfileTransaction();
  }

  ScratchDir dir;
  std::string file = dir / "durivor.ini";
};

TEST_F(Transaction, ReadsTheFileOnceAndReplacesItOnce) {
  WriteBytes(file, kSlots);
  posix::sys = Counting();
  BeginProfileTransaction();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(Read(file, i % 2 ? "INSTR1" : "INSTR2", "ModelCode"),
              i % 2 ? "A" : "B");
  EXPECT_EQ(opens, 1);
  ASSERT_TRUE(Register(file));
  // The writes are seen by the transaction's reads, and nowhere else yet.
  EXPECT_EQ(Read(file, "INSTR3", "Driver"), "c.dll");
  EXPECT_EQ(ReadBytes(file), kSlots);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(renames, 0);

  ASSERT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(ReadBytes(file), kRegistered);
  EXPECT_EQ(opens, 2); // and the temporary file
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(ListDirectory(dir.path()), "durivor.ini\n");
}

TEST_F(Transaction, WritesNothingUnlessCommitted) {
  WriteBytes(file, kSlots);
  BeginProfileTransaction();
  ASSERT_TRUE(Register(file));
  EndProfileTransaction();
  EXPECT_EQ(ReadBytes(file), kSlots);
  EXPECT_EQ(Read(file, "INSTR3", "ModelCode"), "DEF");
  // Nor does a new transaction remember the last one's writes.
  BeginProfileTransaction();
  EXPECT_EQ(Read(file, "INSTR3", "ModelCode"), "DEF");
  EXPECT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(ReadBytes(file), kSlots);
  EXPECT_EQ(ListDirectory(dir.path()), "durivor.ini\n");
}

TEST_F(Transaction, WritingWhatTheFileHoldsReplacesNothing) {
  WriteBytes(file, kRegistered);
  posix::sys = Counting();
  BeginProfileTransaction();
  ASSERT_TRUE(Register(file));
  ASSERT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(ReadBytes(file), kRegistered);
}

// What another program does to the file between the read and the commit,
// and what it leaves at the name: the commit must leave exactly that.
struct Change {
  const char *name;
  void (*make)(const std::string &file);
  std::optional<std::string> left; // nullopt: nothing at the name
};

void PrintTo(const Change &change, std::ostream *os) {
  *os << change.name;
}

const std::string kEdited = kSlots + "[INSTR3]\r\nModelCode=OTHER\r\n";

const Change kChanges[] = {
    {"EditedInPlace", [](const std::string &f) { WriteBytes(f, kEdited); },
     kEdited},
    {"Emptied", [](const std::string &f) { WriteBytes(f, ""); }, ""},
    {"CutShort", [](const std::string &f) { WriteBytes(f, "[INSTR1]\r\n"); },
     "[INSTR1]\r\n"},
    {"Removed", [](const std::string &f) { fs::remove(f); }, std::nullopt},
    {"MovedAside", [](const std::string &f) { fs::rename(f, f + ".saved"); },
     std::nullopt},
    // The same bytes in another file: a version the run did not read.
    {"MovedAsideAndMadeAnew",
     [](const std::string &f) {
       fs::rename(f, f + ".saved");
       WriteBytes(f, kSlots);
     },
     kSlots},
};

class ChangedFile : public Transaction,
                    public testing::WithParamInterface<Change> {};

TEST_P(ChangedFile, IsNotReplaced) {
  for (bool timesTell : {true, false}) {
    SCOPED_TRACE(timesTell ? "times tell" : "times never move");
    fs::remove(file + ".saved");
    WriteBytes(file, kSlots);
    posix::sys =
        timesTell ? LaterClock(posix::RealSystemCalls()) : TimesThatNeverMove();
    BeginProfileTransaction();
    ASSERT_EQ(Read(file, "INSTR1", "ModelCode"), "A");
    ASSERT_TRUE(Register(file));
    GetParam().make(file);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CommitProfileTransaction(), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadBytes(file), GetParam().left);
    if (fs::exists(file + ".saved")) {
      EXPECT_EQ(ReadBytes(file + ".saved"), kSlots);
    }
    posix::sys = posix::RealSystemCalls();
    for (const auto &entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "durivor.ini" || name == "durivor.ini.saved") << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AnotherProgram, ChangedFile,
                         testing::ValuesIn(kChanges),
                         [](const auto &info) { return info.param.name; });

// Where the times cannot tell, the bytes do: the same bytes written back (as
// an editor saves an unchanged file) are the version read.
TEST_F(Transaction, SameBytesWrittenBackAreTheVersionRead) {
  WriteBytes(file, kSlots);
  posix::sys = TimesThatNeverMove();
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "INSTR1", "ModelCode"), "A");
  ASSERT_TRUE(Register(file));
  WriteBytes(file, kSlots);
  ASSERT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(ReadBytes(file), kRegistered);
}

// A file of many times the memory the comparisons read it into at a time,
// with the count of slots before them, which a registration rewrites in
// place: NumOfInstr=count, the slots, then many sections of key=value.
std::string Large(char count, char value) {
  std::string text = std::string("[DEFINES]\r\nNumOfInstr=") + count + "\r\n";
  text += kSlots;
  for (int n = 0; n < 20000; ++n)
    text += "[F" + std::to_string(n) + "]\r\nk=" + value + "\r\n";
  return text;
}

std::string Registered(std::string large) {
  large.replace(large.find("NumOfInstr=") + 11, 1, "3");
  return large + "[INSTR3]\r\nModelCode=C\r\nDriver=c.dll\r\n";
}

// Where the times cannot tell, the commit compares the file with the bytes
// the run read, which its edits have partly overwritten in memory: one byte
// changed anywhere is another version, the bytes the run's own edit puts in
// place of the count included.
TEST_F(Transaction, TheCommitComparesWithTheBytesRead) {
  const std::string kOriginal = Large('2', 'v');
  std::string middle = kOriginal;
  middle[middle.size() / 2 + 1] ^= 1;
  std::string last = kOriginal;
  last[last.size() - 3] = 'w';
  struct {
    const char *name;
    std::string written; // in place by another program, the same size
    std::string left;
  } cases[] = {
      {"TheSameBytes", kOriginal, Registered(kOriginal)},
      {"TheCountTheRunWrites", Large('3', 'v'), Large('3', 'v')},
      {"AByteInTheMiddle", middle, middle},
      {"TheLastKeyValue", last, last},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.written.size(), kOriginal.size());
    posix::sys = posix::RealSystemCalls();
    WriteBytes(file, kOriginal);
    posix::sys = TimesThatNeverMove();
    BeginProfileTransaction();
    ASSERT_EQ(Read(file, "DEFINES", "NumOfInstr"), "2");
    ASSERT_TRUE(Register(file));
    WriteBytes(file, c.written);
    bool committed = CommitProfileTransaction() != 0;
    EXPECT_EQ(committed, c.left == Registered(kOriginal));
    EXPECT_EQ(ReadBytes(file), c.left);
  }
}

// The lock's read compares a piece at a time, and goes on reading from the
// first difference: the version it then works on is the whole file as it
// is, the bytes before the difference and after it.
TEST_F(Transaction, UnderTheLockAChangeFarIntoTheFileIsRead) {
  posix::sys = TimesThatNeverMove();
  const std::string kOriginal = Large('2', 'v');
  std::string edited = kOriginal;
  std::size_t at = edited.find("[F12345]\r\nk=v") + 12;
  edited[at] = 'x';
  WriteBytes(file, kOriginal);
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "F12345", "k"), "v");
  WriteBytes(file, edited);
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  EXPECT_EQ(Read(file, "F12345", "k"), "x");
  EXPECT_EQ(Read(file, "F19999", "k"), "v");
  ASSERT_TRUE(Register(file));
  EXPECT_NE(CommitProfileTransaction(), 0);
  ReleaseRegistrationLock();
  EXPECT_EQ(ReadBytes(file), Registered(edited));
}

// A file cut short while the lock's read compares it is the file as it is
// then: what it still holds is read, and nothing reads as missing that is
// there.
std::string cutShort; // the file the next read cuts to 10 bytes

TEST_F(Transaction, UnderTheLockAFileCutShortWhileComparedIsReadAsItIs) {
  WriteBytes(file, "[A]\r\nk=1\r\n[B]\r\nx=2\r\n");
  posix::sys = TimesThatNeverMove();
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "A", "k"), "1");
  cutShort = file;
  posix::sys.read = [](int fd, void *buffer, size_t size) {
    posix::sys.read = ::read;
    if (::truncate(cutShort.c_str(), 10) != 0)
      return ssize_t(-1);
    return ::read(fd, buffer, size);
  };
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=1\r\n");
  SetLastError(0xdeadbeef);
  EXPECT_EQ(Read(file, "A", "k"), "1");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Read(file, "B", "x"), "DEF");
  ReleaseRegistrationLock();
}

// Outside a transaction every call reads the file as it is, also when its
// times cannot tell that it changed.
TEST_F(Transaction, OutsideOneEveryCallSeesTheFileAsItIsNow) {
  posix::sys = TimesThatNeverMove();
  WriteBytes(file, "[A]\r\nk=1\r\n");
  ASSERT_EQ(Read(file, "A", "k"), "1");
  WriteBytes(file, "[A]\r\nk=2\r\n");
  EXPECT_EQ(Read(file, "A", "k"), "2");
  ASSERT_NE(WritePrivateProfileStringA("A", "j", "3", file.c_str()), 0);
  WriteBytes(file, "[A]\r\nk=4\r\nj=3\r\n"); // same size as what was written
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "5", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=5\r\nj=3\r\n");
}

// The lock starts the transaction's part on the configuration: what was
// read before it is read again once it is held.
TEST_F(Transaction, TheLockReadsTheFileAgain) {
  WriteBytes(file, kSlots);
  posix::sys = LaterClock(posix::RealSystemCalls());
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "INSTR3", "ModelCode"), "DEF");
  WriteBytes(file, kEdited); // another run's registration
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  EXPECT_EQ(Read(file, "INSTR3", "ModelCode"), "OTHER");
  ASSERT_NE(
      WritePrivateProfileStringA("INSTR4", "ModelCode", "C", file.c_str()), 0);
  ASSERT_NE(CommitProfileTransaction(), 0);
  ReleaseRegistrationLock();
  EXPECT_EQ(ReadBytes(file), kEdited + "[INSTR4]\r\nModelCode=C\r\n");
}

// Where the times cannot tell, the lock's read compares bytes: an edit in
// place of the same size before the lock is seen, and the same bytes are
// the version the commit is then held to.
TEST_F(Transaction, UnderTheLockTheBytesTellWhereTheTimesCannot) {
  posix::sys = TimesThatNeverMove();
  WriteBytes(file, "[A]\r\nk=1\r\n");
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "A", "k"), "1");
  WriteBytes(file, "[A]\r\nk=2\r\n");
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  EXPECT_EQ(Read(file, "A", "k"), "2");
  ASSERT_NE(WritePrivateProfileStringA("A", "j", "3", file.c_str()), 0);
  WriteBytes(file, "[A]\r\nk=4\r\n");
  EXPECT_EQ(CommitProfileTransaction(), 0);
  ReleaseRegistrationLock();
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=4\r\n");

  WriteBytes(file, "[A]\r\nk=1\r\n");
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "A", "k"), "1");
  WriteBytes(file, "[A]\r\nk=1\r\n"); // saved again unchanged
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  ASSERT_NE(WritePrivateProfileStringA("A", "j", "3", file.c_str()), 0);
  EXPECT_NE(CommitProfileTransaction(), 0);
  ReleaseRegistrationLock();
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=1\r\nj=3\r\n");
}

// Reads of one version in file order, as the slot search makes them, still
// find the first section of a name and no later one.
TEST_F(Transaction, ReadsInFileOrderFindTheFirstSectionOfAName) {
  WriteBytes(file, "[A]\r\nk=1\r\n[B]\r\nk=2\r\n[a]\r\nk=3\r\n"
                   " [C]\r\nk=4\r\nx=[D]\r\n[D]\r\nk=5\r\n[b]\r\nk=6\r\n");
  BeginProfileTransaction();
  const struct {
    const char *section;
    const char *value;
  } reads[] = {{"A", "1"}, {"B", "2"}, {"a", "1"}, {"C", "4"},
               {"D", "5"}, {"B", "2"}, {"b", "2"}, {"E", "DEF"}};
  for (const auto &read : reads)
    EXPECT_EQ(Read(file, read.section, "k"), read.value) << read.section;
}

TEST_F(Transaction, AFileMissingUnderTheLockReadsAsMissing) {
  WriteBytes(file, kSlots);
  BeginProfileTransaction();
  ASSERT_EQ(Read(file, "INSTR1", "ModelCode"), "A");
  fs::rename(file, file + ".saved");
  AcquireRegistrationLock(file.c_str(), 1000);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(Read(file, "INSTR1", "ModelCode"), "DEF");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ReleaseRegistrationLock();
}

// Under the lock the file is looked at again in the directory the lock was
// taken in, not by its path: a link put at its name meanwhile, even one of
// this user's, is not followed to a file elsewhere, which another run may
// hold the lock of; nothing is read or written through it.
TEST_F(Transaction, UnderTheLockALinkPutAtTheNameIsNotFollowed) {
  ScratchDir elsewhere;
  std::string other = elsewhere / "durivor.ini";
  WriteBytes(file, kSlots);
  WriteBytes(other, kSlots);
  BeginProfileTransaction();
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  fs::rename(file, file + ".saved");
  fs::create_symlink(other, file);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(Read(file, "INSTR1", "ModelCode"), "DEF");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(Register(file));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CommitProfileTransaction();
  ReleaseRegistrationLock();
  EXPECT_EQ(ReadBytes(other), kSlots);
  EXPECT_EQ(ListDirectory(elsewhere.path()), "durivor.ini\n");
  EXPECT_EQ(ReadBytes(file + ".saved"), kSlots);
}

// A read that failed is not retried within the transaction: every later
// call reports the same failure, and nothing is written.
TEST_F(Transaction, AFailedReadStaysFailed) {
  WriteBytes(file, kSlots);
  posix::sys.read = [](int, void *, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  BeginProfileTransaction();
  SetLastError(0xdeadbeef);
  EXPECT_EQ(Read(file, "INSTR1", "ModelCode"), "DEF");
  DWORD error = GetLastError();
  EXPECT_NE(error, DWORD(ERROR_SUCCESS));
  EXPECT_NE(error, DWORD(ERROR_FILE_NOT_FOUND));
  posix::sys = posix::RealSystemCalls();
  EXPECT_EQ(Read(file, "INSTR1", "ModelCode"), "DEF");
  EXPECT_EQ(GetLastError(), error);
  EXPECT_EQ(
      WritePrivateProfileStringA("INSTR3", "ModelCode", "C", file.c_str()), 0);
  EXPECT_EQ(GetLastError(), error);
  EXPECT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(ReadBytes(file), kSlots);
}

// The transaction and the lock are parts of one state, which neither ends
// for the other: the transaction begun again, abandoned, committed or
// failed leaves the lock held, and the lock let go leaves the transaction
// open. The lock file is closed once for each lock taken, by its release
// or by the next lock, and never twice.
int lockFile = -1; // its descriptor while open
int lockCloses = 0;
int badCloses = 0; // of descriptors not open

posix::SystemCalls WatchingTheLockFile() {
  posix::SystemCalls calls = posix::RealSystemCalls();
  // Opened by its name, or made whole without one (O_TMPFILE, which only
  // a lock file is made with) and named after.
  calls.openat = [](int directory, const char *path, int flags, mode_t mode) {
    int fd = ::openat(directory, path, flags, mode);
    if (fd >= 0 && (std::string(path).find(".lck") != std::string::npos ||
                    (flags & O_TMPFILE) == O_TMPFILE))
      lockFile = fd;
    return fd;
  };
  calls.close = [](int fd) {
    if (fd == lockFile) {
      ++lockCloses;
      lockFile = -1;
    }
    int result = ::close(fd);
    if (result != 0 && errno == EBADF)
      ++badCloses;
    return result;
  };
  return calls;
}

// Whether another run could take the lock of file now; a lock file gone
// is a failure of its own, not a lock held.
bool LockIsFree(const std::string &file) {
  fs::path lock = fs::path(file).parent_path() /
                  ("." + fs::path(file).filename().string() + ".lck");
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "no lock file at " << lock;
    return false;
  }
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The descriptors this process has open on file.
int OpenOn(const std::string &file) {
  int count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == fs::canonical(file))
      ++count;
  }
  return count;
}

TEST_F(Transaction, NeitherTheLockNorTheTransactionEndsTheOther) {
  std::string second = dir / "second.ini";
  WriteBytes(file, kSlots);
  WriteBytes(second, kSlots);
  lockFile = -1;
  lockCloses = badCloses = 0;
  posix::sys = WatchingTheLockFile();
  ASSERT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);

  // Begun again, the first transaction is abandoned whole: its writes are
  // gone and its file is closed.
  BeginProfileTransaction();
  ASSERT_TRUE(Register(file));
  BeginProfileTransaction();
  EXPECT_EQ(OpenOn(file), 0);
  EXPECT_FALSE(LockIsFree(file));
  EXPECT_EQ(Read(file, "INSTR3", "ModelCode"), "DEF");
  ASSERT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(ReadBytes(file), kSlots);
  EXPECT_FALSE(LockIsFree(file));
  BeginProfileTransaction();
  ASSERT_TRUE(Register(file));
  EndProfileTransaction();
  EXPECT_FALSE(LockIsFree(file));

  // A failed commit ends its transaction too: the next write goes to the
  // file at once.
  BeginProfileTransaction();
  ASSERT_TRUE(Register(file));
  WriteBytes(file, kEdited); // another program's, of another size
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CommitProfileTransaction(), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(LockIsFree(file));
  ASSERT_NE(
      WritePrivateProfileStringA("INSTR4", "ModelCode", "D", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), kEdited + "[INSTR4]\r\nModelCode=D\r\n");
  EXPECT_EQ(lockCloses, 0);

  // The lock of another file lets this one's go, once; its release leaves
  // the transaction, which still commits.
  BeginProfileTransaction();
  ASSERT_TRUE(Register(second));
  ASSERT_NE(AcquireRegistrationLock(second.c_str(), 1000), 0);
  EXPECT_EQ(lockCloses, 1);
  EXPECT_TRUE(LockIsFree(file));
  EXPECT_FALSE(LockIsFree(second));
  ReleaseRegistrationLock();
  ReleaseRegistrationLock();
  EXPECT_TRUE(LockIsFree(second));
  EXPECT_EQ(lockCloses, 2);
  ASSERT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(ReadBytes(second), kRegistered);
  EXPECT_EQ(lockCloses, 2);
  EXPECT_EQ(badCloses, 0);
}

} // namespace
