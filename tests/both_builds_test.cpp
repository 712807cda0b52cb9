// The Linux build and the Windows build under Wine on one host, registering
// into one configuration: each run's lock holds the other build's run off,
// so neither registration is lost. One run is held by strace while it has
// the lock (between its write and its commit), the other starts meanwhile.
//
//   both_builds_test --tool=PATH --windows-tool=PATH --launcher=PATH
//                    --strace=PATH
//
// The hold only widens the window in which the second run would otherwise
// commit first; nothing here is timed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/framework_root.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Ran;
using testing_support::ReadBytes;
using testing_support::Started;
using testing_support::WriteBytes;

using testing_support::toolPath;
std::string windowsToolPath;
std::string launcherPath;
std::string stracePath;

const std::string kConfiguration = "[INSTR1]\r\nModelCode=KV1010\r\n"
                                   "[DEFINES]\r\nNumOfInstr=1\r\n";

// The same file's path as Wine's Windows programs name it.
std::string WindowsPath(const fs::path &path) {
  std::string windows = "Z:" + path.string();
  for (char &c : windows)
    if (c == '/')
      c = '\\';
  return windows;
}

// The framework root's description is the Linux run's; beside it the
// Windows run's.
struct Host : testing_support::FrameworkRoot {
  fs::path windowsDescription = dir.path() / "windows.ini";

  Host() {
    Write(kConfiguration, "[INSTR]\r\nModelCode=LINUX\r\n");
    WriteBytes(windowsDescription, "[INSTR]\r\nModelCode=WINDOWS\r\n");
  }

  // A run of either build, behind the prefix given.
  Started Start(bool windows, std::vector<std::string> prefix,
                const std::string &output) {
    testing_support::Run run;
    run.argv = std::move(prefix);
    if (windows) {
      run.argv.push_back(launcherPath);
      run.argv.push_back(windowsToolPath);
      run.argv.push_back(WindowsPath(windowsDescription));
      run.root = WindowsPath(root) + "\\";
    } else {
      run.argv.push_back(toolPath);
      run.argv.push_back(description.string());
      run.root = Variable();
    }
    fs::path scratch = dir.path() / output;
    fs::create_directory(scratch);
    return testing_support::Start(run, scratch);
  }
};

// Which build holds the lock first.
struct Order {
  const char *name;
  bool windowsFirst;
};

void PrintTo(const Order &order, std::ostream *os) {
  *os << order.name;
}

class BothBuilds : public testing::TestWithParam<Order> {};

TEST_P(BothBuilds, ARunHoldingTheLockHoldsTheOtherBuildsRunOff) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  const Order &order = GetParam();
  Host host;
  // The first run is held for 5 s, within the second one's 10 s deadline,
  // once its new file is flushed: at its first fsync, which under Wine is
  // FlushFileBuffers in the client (the commit's rename is the Wine
  // server's). The Linux build's second one flushes its directory after the
  // commit and is not held.
  fs::path log = host.dir.path() / "strace.log";
  Started first =
      host.Start(order.windowsFirst,
                 {stracePath, "-f", "-o", log.string(), "-e", "trace=fsync",
                  "-e", "inject=fsync:delay_exit=5000000:when=1"},
                 "first");
  bool held = false;
  for (int waited = 0; waited < 30000 && !held; ++waited) {
    held = ReadBytes(log).value_or("").find("fsync(") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Started second = host.Start(!order.windowsFirst, {}, "second");
  Ran firstRan = testing_support::Wait(first);
  Ran secondRan = testing_support::Wait(second);
  ASSERT_TRUE(held) << "the first run was never held";
  EXPECT_EQ(firstRan.status, 0) << firstRan.output;
  EXPECT_EQ(secondRan.status, 0) << secondRan.output;
  // The second run waited for the first one's commit, and registered after
  // it.
  std::string firstModel = order.windowsFirst ? "WINDOWS" : "LINUX";
  std::string secondModel = order.windowsFirst ? "LINUX" : "WINDOWS";
  EXPECT_EQ(ReadBytes(host.configuration), "[INSTR1]\r\nModelCode=KV1010\r\n"
                                           "[DEFINES]\r\nNumOfInstr=3\r\n"
                                           "[INSTR2]\r\nModelCode=" +
                                               firstModel +
                                               "\r\n"
                                               "[INSTR3]\r\nModelCode=" +
                                               secondModel + "\r\n");
}

const Order kOrders[] = {
    {"LinuxFirst", false},
    {"WindowsFirst", true},
};

INSTANTIATE_TEST_SUITE_P(Lock, BothBuilds, testing::ValuesIn(kOrders),
                         [](const auto &info) { return info.param.name; });

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"windows-tool", &windowsToolPath},
           {"launcher", &launcherPath},
           {"strace", &stracePath}},
          "--windows-tool=PATH --launcher=PATH [--strace=PATH]",
          [] { return !windowsToolPath.empty() && !launcherPath.empty(); }};
}
