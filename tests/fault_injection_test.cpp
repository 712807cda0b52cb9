// The configuration file survives whatever happens to a run: a kill at any
// system call, I/O errors, odd permissions and links, runs at the same
// moment, and hostile input. Each case checks one invariant afterwards.
//
//   fault_injection_test --tool=PATH [--strace=PATH] [--no-memory-bounds]
//
// Without --strace the crash and I/O error cases are skipped (CTest runs
// them as a test of their own: tests/CMakeLists.txt lists their suites);
// --no-memory-bounds drops the memory checks, for sanitizer builds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Escaped;
using testing_support::ListDirectory;
using testing_support::Output;
using testing_support::Ran;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

std::string toolPath;
std::string stracePath;
bool memoryBounds = true;

constexpr uid_t kNobody = 65534;

const std::string kConfiguration = "; Instruments of this host.\r\n"
                                   "[INSTR1]\r\nModelCode=KV1010\r\n"
                                   "Driver=kv1010.dll\r\n\r\n"
                                   "[INSTR2]\r\nModelCode=KV2200\r\n"
                                   "Driver=kv2200.dll\r\n\r\n"
                                   "[DEFINES]\r\nNumOfInstr=2\r\n";
const std::string kUnchangingHead =
    kConfiguration.substr(0, kConfiguration.find("[DEFINES]"));

const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"ModelCode", "KV3320"},  {"Description", "KV-3320 multimeter"},
    {"Driver", "kv3320.dll"}, {"Interface", "GPIB,USB"},
    {"Firmware", "2.1"},      {"Vendor", "Korveld"}};

std::string
Description(const std::vector<std::pair<std::string, std::string>> &keys) {
  std::string text = "[INSTR]\r\n";
  for (const auto &[key, value] : keys)
    text.append(key).append("=").append(value).append("\r\n");
  return text;
}

// A framework root in a scratch directory, with the configuration and a
// description beside it.
struct Host {
  ScratchDir dir;
  ScratchDir outputs;
  fs::path korveld = dir.path() / "vxipnp/WINNT/KORVELD";
  fs::path configuration = korveld / "durivor.ini";
  fs::path description = dir.path() / "instr.ini";
  std::string root = (dir.path() / "vxipnp").string() + "/";

  explicit Host(const std::string &before = kConfiguration,
                const std::string &describes = Description(kKeys)) {
    fs::create_directories(korveld);
    WriteBytes(configuration, before);
    WriteBytes(description, describes);
  }

  Ran Register(const std::vector<std::string> &prefix = {},
               Output output = Output::kCaptured) {
    testing_support::Run run;
    run.argv = prefix;
    run.argv.push_back(toolPath);
    run.argv.push_back(description.string());
    run.root = root;
    run.output = output;
    return RunProgram(run, outputs.path());
  }

  std::string CannotWrite() const {
    return "Can't write to file \"" + configuration.string() + "\"\n";
  }
  std::string CannotAccess() const {
    return "Can't access file \"" + configuration.string() + "\"\n";
  }

  // Hands the whole tree to the unprivileged user.
  void GiveToNobody() {
    for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
      lchown(entry.path().c_str(), kNobody, kNobody);
    chown(dir.path().c_str(), kNobody, kNobody);
    chown(outputs.path().c_str(), kNobody, kNobody);
  }
};

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                            "--regid=65534", "--clear-groups"};

bool IsRoot() {
  return geteuid() == 0;
}

// Every state the file passes through in a registration of kKeys: each
// write is atomic, so these are the only ones a crash may leave.
std::vector<std::string> States() {
  ScratchDir dir;
  std::string file = dir / "durivor.ini";
  WriteBytes(file, kConfiguration);
  std::vector<std::string> states = {kConfiguration};
  for (const auto &[key, value] : kKeys) {
    WritePrivateProfileStringA("INSTR3", key.c_str(), value.c_str(),
                               file.c_str());
    states.push_back(ReadBytes(file).value());
  }
  WritePrivateProfileStringA("DEFINES", "NumOfInstr", "3", file.c_str());
  states.push_back(ReadBytes(file).value());
  return states;
}

// The invariant: the file is one of the states; a clean run then completes
// the registration and leaves nothing but the file behind.
void ExpectRecoverable(Host &host, const std::vector<std::string> &states,
                       const std::string &what) {
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(host.configuration)))
      << what;
  std::string now = ReadBytes(host.configuration).value_or("<unreadable>");
  EXPECT_NE(std::find(states.begin(), states.end(), now), states.end())
      << what << ": " << Escaped(now);
  Ran rerun = host.Register();
  EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.output;
  EXPECT_EQ(ReadBytes(host.configuration), states.back()) << what;
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n") << what;
}

class Crash : public testing::TestWithParam<const char *> {};

// Kills the tool at the first, second, ... call of the system call, until
// a run gets through without meeting the kill.
TEST_P(Crash, AtEveryCallLeavesARecoverableFile) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  const std::string syscall = GetParam();
  const std::vector<std::string> states = States();
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the run never completed";
    Host host;
    std::string inject =
        "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n);
    Ran ran =
        host.Register({stracePath, "-f", "-o", "/dev/null", "-e", inject});
    std::string what = syscall + " #" + std::to_string(n);
    if (ran.status == 0) {
      EXPECT_EQ(ReadBytes(host.configuration), states.back()) << what;
      EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n") << what;
      break;
    }
    EXPECT_EQ(ran.status, 128 + SIGKILL) << what << ": " << ran.output;
    ExpectRecoverable(host, states, what);
    if (testing::Test::HasFailure())
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, Crash,
                         testing::Values("openat", "write", "fsync", "fchmod",
                                         "close", "rename", "flock", "unlink",
                                         "newfstatat"));

struct IoErrorCase {
  const char *name;
  const char *inject;
};

void PrintTo(const IoErrorCase &c, std::ostream *os) {
  *os << c.name;
}

class IoError : public testing::TestWithParam<IoErrorCase> {};

TEST_P(IoError, FailsWithTheFileUntouched) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  Ran ran = host.Register(
      {stracePath, "-f", "-o", "/dev/null", "-e", GetParam().inject});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotWrite());
  EXPECT_EQ(ran.errors, "");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
}

const IoErrorCase kIoErrors[] = {
    {"DiskFull", "inject=write:error=ENOSPC:when=1"},
    {"SyncFails", "inject=fsync:error=EIO"},
    {"RenameAcrossDevices", "inject=rename:error=EXDEV"},
    {"RenameDenied", "inject=rename:error=EACCES"},
    {"RenameBusy", "inject=rename:error=EBUSY"},
};

INSTANTIATE_TEST_SUITE_P(FaultInjection, IoError, testing::ValuesIn(kIoErrors),
                         [](const auto &info) { return info.param.name; });

TEST(Permissions, ReadOnlyFileIsKeptForEveryUser) {
  for (bool asNobody : {false, true}) {
    if (asNobody && !IsRoot())
      continue;
    Host host;
    fs::permissions(host.configuration, fs::perms::owner_read |
                                            fs::perms::group_read |
                                            fs::perms::others_read);
    if (asNobody)
      host.GiveToNobody();
    Ran ran = host.Register(asNobody ? kAsNobody : std::vector<std::string>{});
    EXPECT_EQ(ran.status, 2) << asNobody;
    EXPECT_EQ(ran.output, host.CannotWrite()) << asNobody;
    EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
    EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
  }
}

TEST(Permissions, ReadOnlyDirectoryStopsAnOrdinaryUser) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to set up the other user";
  Host host;
  host.GiveToNobody();
  fs::permissions(host.configuration, fs::perms(0666));
  fs::permissions(host.korveld, fs::perms(0555));
  Ran ran = host.Register(kAsNobody);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotWrite());
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
}

TEST(Permissions, OwnerGroupAndModeOfAnotherUsersFileAreKept) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to give the file away";
  Host host;
  ASSERT_EQ(chown(host.configuration.c_str(), 4242, 4343), 0);
  ASSERT_EQ(chmod(host.configuration.c_str(), 0600), 0);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  struct stat st;
  ASSERT_EQ(stat(host.configuration.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadBytes(host.configuration), States().back());
}

TEST(Links, AreFollowedAndKept) {
  const std::string registered = States().back();
  for (int hops : {1, 2}) {
    Host host;
    fs::path real = host.dir.path() / "real";
    fs::create_directory(real);
    fs::rename(host.configuration, real / "durivor.ini");
    if (hops == 1) {
      fs::create_symlink("../../../real/durivor.ini", host.configuration);
    } else {
      fs::create_symlink("durivor.ini", real / "middle.ini");
      fs::create_symlink(real / "middle.ini", host.configuration);
    }
    Ran ran = host.Register();
    EXPECT_EQ(ran.status, 0) << hops << ": " << ran.output;
    EXPECT_TRUE(fs::is_symlink(host.configuration)) << hops;
    EXPECT_EQ(ReadBytes(real / "durivor.ini"), registered) << hops;
    EXPECT_EQ(ListDirectory(real),
              hops == 1 ? "durivor.ini\n" : "durivor.ini\nmiddle.ini\n");
  }
}

TEST(Links, DanglingOneIsLeftAlone) {
  Host host;
  fs::remove(host.configuration);
  fs::create_symlink("missing.ini", host.configuration);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  EXPECT_TRUE(fs::is_symlink(host.configuration));
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
}

// Slots by model code, each with its keys, read with the profile layer.
std::map<std::string, std::vector<int>> SlotsByModel(const std::string &file,
                                                     int upTo) {
  std::map<std::string, std::vector<int>> slots;
  for (int n = 1; n <= upTo; ++n) {
    char code[256];
    std::string section = "INSTR" + std::to_string(n);
    GetPrivateProfileStringA(section.c_str(), "ModelCode", "", code,
                             sizeof code, file.c_str());
    if (code[0])
      slots[code].push_back(n);
  }
  return slots;
}

// Twelve models registered at the same moment each get a slot of their
// own, while a reader never sees a file cut short.
TEST(Concurrency, SimultaneousRegistrationsAllLand) {
  constexpr int kModels = 12;
  for (int round = 0; round < 5; ++round) {
    Host host;
    std::vector<std::string> descriptions;
    for (int m = 0; m < kModels; ++m) {
      std::string code = "MODEL" + std::to_string(m);
      descriptions.push_back(host.dir / (code + ".ini"));
      WriteBytes(descriptions.back(), Description({{"ModelCode", code},
                                                   {"Driver", code + ".dll"},
                                                   {"Interface", "USB"}}));
    }

    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
      while (!done) {
        std::string now = ReadBytes(host.configuration).value_or("");
        if (now.compare(0, kUnchangingHead.size(), kUnchangingHead) != 0 ||
            now.size() < 2 || now.compare(now.size() - 2, 2, "\r\n") != 0)
          ++partial;
      }
    });

    std::vector<pid_t> children;
    for (int m = 0; m < kModels; ++m) {
      pid_t child = fork();
      if (child == 0) {
        setenv("VXIPNPPATH", host.root.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(toolPath.c_str(), toolPath.c_str(), descriptions[m].c_str(),
              nullptr);
        _exit(127);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0) << "a reader saw a partial file";

    std::string file = host.configuration.string();
    auto slots = SlotsByModel(file, kModels + 4);
    EXPECT_EQ(slots.size(), std::size_t(kModels + 2));
    for (int m = 0; m < kModels; ++m) {
      std::string code = "MODEL" + std::to_string(m);
      ASSERT_EQ(slots[code].size(), 1u) << code << " in round " << round;
      std::string section = "INSTR" + std::to_string(slots[code][0]);
      char value[256];
      GetPrivateProfileStringA(section.c_str(), "Driver", "", value,
                               sizeof value, file.c_str());
      EXPECT_EQ(std::string(value), code + ".dll");
      char names[1024] = {};
      GetPrivateProfileStringA(section.c_str(), nullptr, "", names,
                               sizeof names, file.c_str());
      EXPECT_EQ(std::string(names, 28),
                std::string("ModelCode\0Driver\0Interface\0\0", 28));
    }
    EXPECT_EQ(ReadBytes(host.configuration)
                  ->compare(0, kUnchangingHead.size(), kUnchangingHead),
              0);
    EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
  }
}

enum class Where { kDescription, kConfiguration };

struct BadInputCase {
  const char *name;
  Where where;
  std::string (*make)(const fs::path &at); // writes or makes the thing
  int status;
  bool accessLine; // the configuration's line rather than the source's
  int code;        // for the source's line
};

void PrintTo(const BadInputCase &c, std::ostream *os) {
  *os << c.name;
}

std::string Bytes(const fs::path &at, const std::string &bytes) {
  WriteBytes(at, bytes);
  return at.string();
}

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) {
    c = char(random());
    if (c == '[')
      c = ']';
  }
  return bytes;
}

std::string ManyKeys(std::size_t keys, std::size_t valueSize) {
  std::string text = "[INSTR]\r\nModelCode=BIG\r\n";
  std::string value(valueSize, 'v');
  for (std::size_t i = 0; i < keys; ++i)
    text += "Key" + std::to_string(i) + "=" + value + "\r\n";
  return text;
}

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GetsOneLineAndLeavesTheConfigurationAlone) {
  const BadInputCase &c = GetParam();
  Host host;
  fs::path at =
      c.where == Where::kDescription ? host.description : host.configuration;
  fs::remove(at);
  c.make(at);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, c.status);
  std::string line = c.accessLine ? host.CannotAccess()
                                  : "Error reading source file \"" +
                                        host.description.string() + "\" (" +
                                        std::to_string(c.code) + ")\n";
  EXPECT_EQ(ran.output, line);
  EXPECT_EQ(ran.errors, "");
  if (c.where == Where::kDescription) {
    EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  }
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
  // Bounded memory: the file at most a few times over.
  std::uintmax_t size = fs::is_regular_file(at) ? fs::file_size(at) : 0;
  if (memoryBounds) {
    EXPECT_LT(std::uintmax_t(ran.peakKiB) * 1024, 4 * size + (16u << 20));
  }
}

const BadInputCase kBadInputs[] = {
    {"BinaryDescription", Where::kDescription,
     [](const fs::path &at) { return Bytes(at, Random(100000, 1)); }, 1, false,
     2},
    {"HugeDescription", Where::kDescription,
     [](const fs::path &at) { return Bytes(at, ManyKeys(500000, 90)); }, 1,
     false, 234},
    {"FiveThousandKeys", Where::kDescription,
     [](const fs::path &at) { return Bytes(at, ManyKeys(5000, 8)); }, 1, false,
     234},
    {"NulInKeyName", Where::kDescription,
     [](const fs::path &at) {
       return Bytes(at, std::string("[INSTR]\r\nModel\0Code=X\r\n", 23));
     },
     1, false, 2},
    {"NulStartsTheModelCode", Where::kDescription,
     [](const fs::path &at) {
       return Bytes(at, std::string("[INSTR]\r\nModelCode=\0X\r\n", 23));
     },
     1, false, 0},
    {"DescriptionIsADirectory", Where::kDescription,
     [](const fs::path &at) {
       fs::create_directory(at);
       return at.string();
     },
     1, false, 5},
    {"DescriptionIsAFifo", Where::kDescription,
     [](const fs::path &at) {
       mkfifo(at.c_str(), 0644);
       return at.string();
     },
     1, false, 5},
    {"DescriptionIsDevZero", Where::kDescription,
     [](const fs::path &at) {
       fs::create_symlink("/dev/zero", at);
       return at.string();
     },
     1, false, 5},
    {"ConfigurationIsADirectory", Where::kConfiguration,
     [](const fs::path &at) {
       fs::create_directory(at);
       return at.string();
     },
     2, true, 0},
    {"ConfigurationIsAFifo", Where::kConfiguration,
     [](const fs::path &at) {
       mkfifo(at.c_str(), 0644);
       return at.string();
     },
     2, true, 0},
    {"ConfigurationIsDevZero", Where::kConfiguration,
     [](const fs::path &at) {
       fs::create_symlink("/dev/zero", at);
       return at.string();
     },
     2, true, 0},
    {"ConfigurationIsGarbage", Where::kConfiguration,
     [](const fs::path &at) { return Bytes(at, Random(100000, 2)); }, 2, true,
     0},
};

INSTANTIATE_TEST_SUITE_P(FaultInjection, BadInput,
                         testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return info.param.name; });

TEST(BadInput, GarbageConfigurationIsNotChanged) {
  Host host(Random(100000, 3));
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ReadBytes(host.configuration), Random(100000, 3));
}

// Where the line cannot be printed, the status still tells.
TEST(BadOutput, StatusIsRightWhateverStandardOutputIs) {
  for (Output output : {Output::kClosed, Output::kFull}) {
    Host missing;
    fs::remove(missing.description);
    EXPECT_EQ(missing.Register({}, output).status, 1);

    Host unusable;
    fs::remove(unusable.configuration);
    EXPECT_EQ(unusable.Register({}, output).status, 2);

    Host good;
    EXPECT_EQ(good.Register({}, output).status, 0);
    EXPECT_EQ(ReadBytes(good.configuration), States().back());
  }
}

TEST(Lock, ARunThatCannotGetItWritesNothing) {
  Host host;
  int directory = open(host.korveld.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(flock(directory, LOCK_EX), 0);
  Ran ran = host.Register();
  close(directory);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotWrite());
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
}

TEST(Lock, LeftoverTemporaryFilesAreRemoved) {
  Host host;
  WriteBytes(host.korveld / ".durivor.ini.tmp999999.0", "[half");
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ReadBytes(host.configuration), States().back());
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--tool=", 0) == 0)
      toolPath = fs::absolute(arg.substr(7)).string();
    else if (arg.rfind("--strace=", 0) == 0)
      stracePath = arg.substr(9);
    else if (arg == "--no-memory-bounds")
      memoryBounds = false;
  }
  if (toolPath.empty()) {
    std::fprintf(stderr, "usage: %s --tool=PATH [--strace=PATH]\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
