// Runs the built tool on scratch directories: one table of cases, each with
// the description, the configuration before, the environment and the
// arguments, and the exit status, standard output, standard error and the
// whole configuration file expected afterwards.
//
//   end_to_end_test --tool=PATH [--launcher=PATH] [--windows-paths]
//                   [--holder=PATH] [--dumps=OURS,SYSTEM] [--system-tool=PATH]
//
// With --windows-paths the tool is a Windows program started through the
// launcher (Wine): paths are passed and expected in the Windows form
// (Z:\... for a Linux path) and output lines end in CRLF. --holder names
// the Windows build's hold_file, which runs the tool while it holds the
// configuration open. --system-tool names the tool built on the system's
// own profile API (instreg_system.exe), which the rows that say what it
// does run too, beside the tool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/files.h"
#include "support/framework_root.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Escaped;
using testing_support::ListBesideLock;
using testing_support::ListDirectory;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

using testing_support::toolPath;
std::string launcherPath;
std::string holderPath;
std::string systemToolPath;
// Under Wine: profile_dump built on the project's layer and on the
// system's API.
std::string dumps; // --dumps: the two, split at the comma
std::string dumpPath, systemDumpPath;

bool windowsPaths = false;

char Separator() {
  return windowsPaths ? '\\' : '/';
}

// A path of this machine as the tool spells it.
std::string Native(const fs::path &path) {
  std::string text = path.string();
  if (!windowsPaths)
    return text;
  for (char &c : text)
    if (c == '/')
      c = '\\';
  return "Z:" + text;
}

// What a profile API reads from the file: profile_dump's output.
std::string Dump(const std::string &dump, const fs::path &file,
                 const fs::path &scratch) {
  testing_support::Run run;
  run.argv = {launcherPath, dump, Native(file)};
  testing_support::Ran ran = RunProgram(run, scratch);
  EXPECT_EQ(ran.status, 0) << dump << ": " << ran.errors;
  return ran.output;
}

std::string Crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

std::string Replace(std::string text, const std::string &from,
                    const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

enum class Root {
  kWithSeparator,
  kWithoutSeparator,
  kUnset,
  kEmpty,
  kTooLong,
  kDevicePath, // \\.\ before the path with its separator (Windows)
};

enum class Setup {
  kNone,
  kReadOnlyConfiguration,
  kToolBesideDescription,  // the tool is copied beside instr.ini, no argument
  kToolAlone,              // the tool is copied to a directory of its own
  kToolPathTooLong,        // ... whose path is longer than 1023 characters
  kDescriptionPathTooLong, // ... where only "/instr.ini" makes it too long
  kDescriptionIsDirectory,
  kInDescriptionsDirectory, // run from the description's directory
  kConfigurationHeld, // another program has it open, sharing it with nobody
  kConfigurationHeldSharingWrite,  // ... sharing it for reading and writing
  kConfigurationHeldSharingDelete, // ... and for deletion too
  kDescriptionLinkLoop,            // instr.ini is a link to itself
};

// A whole run, named by what differs from the common one: a description
// registered into an existing configuration below VXIPNPPATH with its
// separator, the description's path as the only argument, status 0 and no
// output, the configuration unchanged unless After says otherwise.
struct Case {
  explicit Case(const char *name) : name(name) {}

  const char *name;
  Setup setup = Setup::kNone;
  Root root = Root::kWithSeparator;
  std::vector<std::string> args = {
      "{source}"};                   // {source} {dir} {sep} as in output
  std::string description;           // instr.ini
  std::optional<std::string> before; // durivor.ini; nullopt: no file
  int status = 0;
  std::string output; // {source} {target} {dir} {sep}: those paths
  std::optional<std::string> after; // nullopt: as before
  // Under Wine: the Windows build's answers where they differ on purpose
  // from the Linux build's, or why the case cannot run there.
  std::optional<std::string> windowsOutput;
  std::optional<std::string> windowsAfter;
  const char *notUnderWine = nullptr;
  const char *onlyUnderWine = nullptr;
  std::optional<int> windowsStatus;
  // Under Wine, what the tool built on the system's own profile API does
  // with the same scene, where the row runs it too.
  std::optional<int> systemStatus;
  std::string systemOutput;
  // Wine's profile API reads the configuration otherwise than Windows'
  // does (a byte order mark Windows does not know): what the tool wrote is
  // not held to what Wine reads.
  bool wineReadsOtherwise = false;

  Case &&Given(Setup value) && { return Set(&Case::setup, value); }
  Case &&WithRoot(Root value) && { return Set(&Case::root, value); }
  Case &&Args(std::vector<std::string> value) && {
    return Set(&Case::args, std::move(value));
  }
  Case &&Description(std::string value) && {
    return Set(&Case::description, std::move(value));
  }
  Case &&Before(std::string value) && {
    return Set(&Case::before, std::move(value));
  }
  Case &&Status(int value) && { return Set(&Case::status, value); }
  Case &&Output(std::string value) && {
    return Set(&Case::output, std::move(value));
  }
  Case &&After(std::string value) && {
    return Set(&Case::after, std::move(value));
  }
  Case &&WindowsOutput(std::string value) && {
    return Set(&Case::windowsOutput, std::move(value));
  }
  Case &&WindowsAfter(std::string value) && {
    return Set(&Case::windowsAfter, std::move(value));
  }
  Case &&NotUnderWine(const char *value) && {
    return Set(&Case::notUnderWine, value);
  }
  Case &&WindowsStatus(int value) && {
    return Set(&Case::windowsStatus, value);
  }
  Case &&OnlyUnderWine(const char *value) && {
    return Set(&Case::onlyUnderWine, value);
  }
  Case &&System(int status, std::string output = "") && {
    systemOutput = std::move(output);
    return Set(&Case::systemStatus, status);
  }
  Case &&WineReadsOtherwise() && {
    return Set(&Case::wineReadsOtherwise, true);
  }

private:
  template <typename Field, typename Value>
  Case &&Set(Field Case::*field, Value value) {
    this->*field = std::move(value);
    return std::move(*this);
  }
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class EndToEnd : public testing::TestWithParam<Case> {};

// The scratch tree of one case: a framework root, the tool to run and
// the description it is given (the root's, or one the case places).
struct Scene : testing_support::FrameworkRoot {
  fs::path tool = toolPath;
  fs::path source = description;
};

void WriteConfiguration(const Case &c, Scene *scene) {
  fs::create_directories(scene->korveld);
  if (c.before)
    WriteBytes(scene->configuration, *c.before);
  if (c.setup == Setup::kReadOnlyConfiguration)
    fs::permissions(scene->configuration, fs::perms::owner_read |
                                              fs::perms::group_read |
                                              fs::perms::others_read);
}

// Where the tool runs from, and the description beside it or elsewhere.
void PlaceToolAndDescription(const Case &c, Scene *scene) {
  const fs::path &dir = scene->dir.path();
  if (c.setup == Setup::kToolBesideDescription ||
      c.setup == Setup::kToolAlone) {
    fs::create_directory(dir / "bin");
    scene->tool = dir / "bin" / fs::path(toolPath).filename();
    fs::copy_file(toolPath, scene->tool);
    scene->source = dir / "bin/instr.ini";
  }
  if (c.setup == Setup::kToolPathTooLong ||
      c.setup == Setup::kDescriptionPathTooLong) {
    // The tool's directory is 1014 characters long: its own path still
    // fits in 1023, "/instr.ini" beside it does not.
    std::size_t length = c.setup == Setup::kToolPathTooLong ? 1100 : 1014;
    fs::path deep = dir;
    while (deep.string().size() < length) {
      std::size_t left = length - deep.string().size() - 1;
      deep /= std::string(std::min<std::size_t>(left, 200), 'd');
    }
    fs::create_directories(deep);
    scene->tool = deep / fs::path(toolPath).filename();
    fs::copy_file(toolPath, scene->tool);
    scene->source = deep / "instr.ini";
  }
  const fs::path &source = scene->source;
  if (c.setup == Setup::kDescriptionIsDirectory)
    fs::create_directory(source);
  else if (c.setup == Setup::kDescriptionLinkLoop)
    fs::create_symlink("instr.ini", source);
  else if (c.setup != Setup::kToolAlone && source.string().size() < 4096)
    WriteBytes(source, c.description);
}

// VXIPNPPATH as the case sets it; nullopt: unset.
std::optional<std::string> RootOf(const Case &c, const Scene &scene) {
  std::string sep(1, Separator());
  const fs::path &dir = scene.dir.path();
  switch (c.root) {
  case Root::kWithSeparator:
    return Native(scene.root) + sep;
  case Root::kWithoutSeparator:
    return Native(scene.root);
  case Root::kUnset:
    return std::nullopt;
  case Root::kEmpty:
    return "";
  case Root::kTooLong:
    return Native(dir) + sep + std::string(1000, 'x') + sep;
  case Root::kDevicePath:
    return "\\\\.\\" + Native(dir / "vxipnp") + sep;
  }
  return std::nullopt;
}

bool IsHeld(Setup setup) {
  return setup == Setup::kConfigurationHeld ||
         setup == Setup::kConfigurationHeldSharingWrite ||
         setup == Setup::kConfigurationHeldSharingDelete;
}

// What a case's texts say of the scene: {source} {target} {dir} {sep} and
// {help} in place.
std::string Expanded(std::string text, const Scene &scene,
                     const std::string &target) {
  std::string sep(1, Separator());
  text = Replace(text, "{source}", Native(scene.source));
  text = Replace(text, "{target}", target);
  text = Replace(text, "{dir}", Native(scene.dir.path()));
  text =
      Replace(text, "{help}",
              windowsPaths ? "--help | /? | --version" : "--help | --version");
  return Replace(text, "{sep}", sep);
}

// Sets the case's scene up and runs tool in it; *target is the
// configuration's path as the tool names it.
testing_support::Ran RunCase(const Case &c, Scene *scene,
                             const std::string &tool, const fs::path &outputs,
                             std::string *target) {
  WriteConfiguration(c, scene);
  PlaceToolAndDescription(c, scene);
  std::optional<std::string> root = RootOf(c, *scene);
  std::string sep(1, Separator());
  *target = root.value_or("") + "WINNT" + sep + "KORVELD" + sep + "durivor.ini";

  testing_support::Run run;
  if (!launcherPath.empty())
    run.argv.push_back(launcherPath);
  if (IsHeld(c.setup)) {
    run.argv.push_back(holderPath);
    if (c.setup == Setup::kConfigurationHeldSharingWrite)
      run.argv.push_back("--share=rw");
    if (c.setup == Setup::kConfigurationHeldSharingDelete)
      run.argv.push_back("--share=rwd");
    run.argv.push_back(Native(scene->configuration));
  }
  run.argv.push_back(tool.empty() ? scene->tool.string() : tool);
  for (const std::string &arg : c.args)
    run.argv.push_back(Expanded(arg, *scene, *target));
  run.root = root;
  if (c.setup == Setup::kInDescriptionsDirectory)
    run.directory = scene->source.parent_path().string();
  return RunProgram(run, outputs);
}

TEST_P(EndToEnd, Registration) {
  const Case &c = GetParam();
  if (c.notUnderWine && windowsPaths)
    GTEST_SKIP() << c.notUnderWine;
  if (c.onlyUnderWine && !windowsPaths)
    GTEST_SKIP() << c.onlyUnderWine;
  if (IsHeld(c.setup) && holderPath.empty())
    GTEST_SKIP() << "only Windows has files held open that way (--holder)";
  Scene scene;
  ScratchDir outputDir;
  std::string target;
  testing_support::Ran result =
      RunCase(c, &scene, std::string(), outputDir.path(), &target);

  std::string output = Expanded(c.output, scene, target);
  std::optional<std::string> after = c.after ? c.after : c.before;
  if (windowsPaths) {
    output =
        Replace(Expanded(c.windowsOutput.value_or(c.output), scene, target),
                "\n", "\r\n");
    if (c.windowsAfter)
      after = c.windowsAfter;
  }
  EXPECT_EQ(result.status,
            windowsPaths ? c.windowsStatus.value_or(c.status) : c.status);
  EXPECT_EQ(result.output, output);
  EXPECT_EQ(result.errors, "");
  std::optional<std::string> now = ReadBytes(scene.configuration);
  EXPECT_EQ(Escaped(now.value_or("<no file>")),
            Escaped(after.value_or("<no file>")));
  EXPECT_EQ(ListBesideLock(scene.korveld), c.before ? "durivor.ini\n" : "")
      << "nothing but the configuration file may be there";
  // The framework's other programs read the file through the system's API:
  // they must read what the tool's own layer reads.
  if (!dumpPath.empty() && now && !c.wineReadsOtherwise) {
    std::string ours = Dump(dumpPath, scene.configuration, outputDir.path());
    EXPECT_NE(ours, "");
    EXPECT_EQ(Dump(systemDumpPath, scene.configuration, outputDir.path()),
              ours);
  }
  // The same scene, given to the tool on the system's own API.
  if (!systemToolPath.empty() && c.systemStatus) {
    Scene system;
    ScratchDir systemOutputs;
    std::string systemTarget;
    testing_support::Ran ran = RunCase(c, &system, systemToolPath,
                                       systemOutputs.path(), &systemTarget);
    EXPECT_EQ(ran.status, *c.systemStatus) << "the system's API";
    EXPECT_EQ(
        ran.output,
        Replace(Expanded(c.systemOutput, system, systemTarget), "\n", "\r\n"))
        << "the system's API";
  }
}

const std::string kTwoSlots = Crlf(R"(; Instruments known to this host.
[DEFINES]
NumOfInstr=2

[INSTR1]
ModelCode=KV1010
Driver=kv1010.dll

[INSTR2]
ModelCode=KV2200
Driver=kv2200.dll
)");

const std::string kDescription = Crlf(R"(; The KV-3320 multimeter.
[INSTR]
ModelCode=KV3320
Driver=kv3320.dll
Interface=GPIB
)");

const std::string kThirdSlot = Crlf(R"([INSTR3]
ModelCode=KV3320
Driver=kv3320.dll
Interface=GPIB
)");

// kTwoSlots keeps its sections apart by blank lines, and so the new one.
const std::string kRegistered =
    Replace(kTwoSlots, "NumOfInstr=2", "NumOfInstr=3") + "\r\n" + kThirdSlot;

std::string Slots(const std::vector<std::string> &codes,
                  const std::string &defines = "[DEFINES]\nNumOfInstr=1\n") {
  std::string text = defines;
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (!codes[i].empty())
      text += "[INSTR" + std::to_string(i + 1) + "]\nModelCode=" + codes[i] +
              "\nDriver=d" + std::to_string(i + 1) + "\n";
  return Crlf(text);
}

// 100 keys of 11 characters: about 1,200 bytes of names.
std::string ManyKeys() {
  std::string text = "[INSTR]\nModelCode=KV3320\n";
  for (int i = 0; i < 100; ++i)
    text += "Attribute" + std::to_string(100 + i) + "=1\n";
  return Crlf(text);
}

// The key names of a description, each with its zero byte, taking up
// exactly `bytes`: ModelCode and one long name.
std::string KeyNamesOf(std::size_t bytes) {
  return Crlf("[INSTR]\nModelCode=M\n" + std::string(bytes - 11, 'N') + "=1\n");
}

const std::string kLong(300, 'L');

// {sep} is the system's directory separator, {help} the options that ask
// for this text there.
const std::string kUsage =
    "Usage: instreg [--root DIR] [--undo-file FILE] [description-file]\n"
    "       instreg [--root DIR] --unregister [description-file]\n"
    "       instreg [--root DIR] --undo FILE\n"
    "       instreg {help}\n"
    "\n"
    "Registers the instrument model described by section [INSTR] of\n"
    "description-file in the instrument configuration file. Without\n"
    "description-file, instr.ini in the program's own directory is used.\n"
    "Options are read only when the first argument is one, and come before\n"
    "description-file; further arguments are ignored. Give a file named\n"
    "like an option with its directory, as in .{sep}--help.\n"
    "\n"
    "--unregister      takes the model's registration back: its slots at\n"
    "                  the top of the list that hold the description's\n"
    "                  values go, never slot 1.\n"
    "--undo-file FILE  records in FILE, a new file, what the registration\n"
    "                  changes.\n"
    "--undo FILE       puts back what the registration recorded in FILE\n"
    "                  changed, where the file still holds it; FILE goes.\n"
    "--root DIR        the framework root, in place of VXIPNPPATH.\n"
    "\n"
    "VXIPNPPATH  the framework root, ending with {sep}: the configuration "
    "file\n"
    "            is VXIPNPPATH followed by WINNT{sep}KORVELD{sep}durivor.ini.\n"
    "\n"
    "Exit status: 0 done; 1 the description file or FILE could not be\n"
    "used; 2 the configuration file was missing, unusable or not writable,\n"
    "or FILE could not be made or removed; 3 a registration of the model\n"
    "is left, or the configuration changed since FILE was made, or a later\n"
    "run filled a slot above the one the undo would free; 4 options that\n"
    "do not go together, or one without its value. Each failure prints\n"
    "one line on standard output.\n";

const Case kCases[] = {
    Case("FreeSlotAfterTheLast")
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered),
    Case("FourthSlot")
        .Description(kDescription)
        .Before(Slots({"A", "B", "C"}))
        .After(Replace(Slots({"A", "B", "C"}), "NumOfInstr=1", "NumOfInstr=4") +
               Crlf("[INSTR4]\nModelCode=KV3320\nDriver=kv3320.dll\nInterface="
                    "GPIB\n")),
    // The count written for a slot of two and of three digits.
    Case("TenthSlot")
        .Description(kDescription)
        .Before(Slots({"A", "B", "C", "D", "E", "F", "G", "H", "I"}))
        .After(Replace(Slots({"A", "B", "C", "D", "E", "F", "G", "H", "I"}),
                       "NumOfInstr=1", "NumOfInstr=10") +
               Crlf("[INSTR10]\nModelCode=KV3320\nDriver=kv3320.dll\n"
                    "Interface=GPIB\n")),
    Case("HundredthSlot")
        .Description(kDescription)
        .Before(Slots(std::vector<std::string>(99, "A")))
        .After(Replace(Slots(std::vector<std::string>(99, "A")), "NumOfInstr=1",
                       "NumOfInstr=100") +
               Crlf("[INSTR100]\nModelCode=KV3320\nDriver=kv3320.dll\n"
                    "Interface=GPIB\n")),
    Case("SameModelRewrittenInPlace")
        .Description(kDescription)
        .Before(Slots({"A", "KV3320", "C", "D"}))
        .After(Crlf(
            "[DEFINES]\nNumOfInstr=2\n[INSTR1]\nModelCode=A\nDriver=d1\n"
            "[INSTR2]\nModelCode=KV3320\nDriver=kv3320.dll\nInterface=GPIB\n"
            "[INSTR3]\nModelCode=C\nDriver=d3\n[INSTR4]\nModelCode=D\n"
            "Driver=d4\n")),
    Case("FreeSlotBeforeTheSameModel")
        .Description(kDescription)
        .Before(Slots({"A", "B", "", "KV3320"}))
        .After(Replace(Slots({"A", "B", "", "KV3320"}), "NumOfInstr=1",
                       "NumOfInstr=3") +
               kThirdSlot),
    Case("SlotWithEmptyModelCodeIsFree")
        .Description(kDescription)
        .Before(Crlf(
            "[INSTR1]\nModelCode=A\n[INSTR2]\nModelCode=\nOld=1\n[INSTR3]\n"
            "ModelCode=B\n"))
        .After(Crlf("[INSTR1]\nModelCode=A\n[INSTR2]\nModelCode=KV3320\nOld=1\n"
                    "Driver=kv3320.dll\nInterface=GPIB\n[INSTR3]\nModelCode=B\n"
                    "[DEFINES]\nNumOfInstr=2\n")),
    Case("LetterCaseMakesAnotherModel")
        .Description(kDescription)
        .Before(Slots({"kv3320"}))
        .After(Replace(Slots({"kv3320"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=KV3320\nDriver=kv3320.dll\n"
                    "Interface=GPIB\n")),
    Case("RegisteredAlreadyChangesNothing")
        .Description(kDescription)
        .Before(kRegistered),
    Case("OnlyModelCodeKeepsOlderAttributes")
        .Description(Crlf("[INSTR]\nModelCode=B\n"))
        .Before(Slots({"A", "B"}))
        .After(Replace(Slots({"A", "B"}), "NumOfInstr=1", "NumOfInstr=2")),
    Case("DefinesCreated")
        .Description(kDescription)
        .Before(Slots({"A", "B"}, ""))
        .After(Slots({"A", "B"}, "") +
               Crlf("[INSTR3]\nModelCode=KV3320\nDriver=kv3320.dll\nInterface="
                    "GPIB\n"
                    "[DEFINES]\nNumOfInstr=3\n")),
    // Descriptions and configurations in UTF-16, as Windows PowerShell 5.1
    // and Notepad write them: values come out in the code page
    // (Windows-1252, as under Wine here), and a UTF-16 configuration stays
    // UTF-16 with every line not written as it was.
    Case("Utf16Description")
        .Description(
            testing_support::Utf16(u"\uFEFF[INSTR]\r\nModelCode=KV3320\r\n"
                                   u"Description=Messger\u00E4t 5\u00B0C\r\n"))
        .Before(Slots({"A"}))
        .After(Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=KV3320\nDescription=Messger\xE4t 5\xB0"
                    "C\n")),
    Case("Utf16ConfigurationFindsTheModelsSlot")
        .Description(Crlf("[INSTR]\nModelCode=KV\xC4\x31\nDriver=kv\xE4.dll\n"))
        .Before(testing_support::Utf16(u"\uFEFF; Ger\u00E4te \u4E2D\r\n"
                                       u"[DEFINES]\r\nNumOfInstr=1\r\n"
                                       u"[INSTR1]\r\nModelCode=A\r\n"
                                       u"[INSTR2]\r\nModelCode=KV\u00C41\r\n"
                                       u"Driver=old.dll\r\n"))
        .After(testing_support::Utf16(u"\uFEFF; Ger\u00E4te \u4E2D\r\n"
                                      u"[DEFINES]\r\nNumOfInstr=2\r\n"
                                      u"[INSTR1]\r\nModelCode=A\r\n"
                                      u"[INSTR2]\r\nModelCode=KV\u00C41\r\n"
                                      u"Driver=kv\u00E4.dll\r\n")),
    Case("Utf16DescriptionIntoUtf16Configuration")
        .Description(
            testing_support::Utf16(u"\uFEFF[INSTR]\nModelCode=\u00DC\u20AC\n"
                                   u"Note=\u0100\n"))
        .Before(testing_support::Utf16(u"\uFEFF[INSTR1]\nModelCode=A\n"))
        .After(
            testing_support::Utf16(u"\uFEFF[INSTR1]\nModelCode=A\n"
                                   u"[INSTR2]\nModelCode=\u00DC\u20AC\nNote=?\n"
                                   u"[DEFINES]\nNumOfInstr=2\n"))
        // Windows' conversion writes the best fit of A with macron.
        .WindowsAfter(
            testing_support::Utf16(u"\uFEFF[INSTR1]\nModelCode=A\n"
                                   u"[INSTR2]\nModelCode=\u00DC\u20AC\nNote=A\n"
                                   u"[DEFINES]\nNumOfInstr=2\n")),
    // Of the byte order marks Windows knows only FF FE (above): the UTF-8
    // mark, as an editor's "UTF-8 with BOM" saves it, and FE FF are bytes
    // of the first line's text, so a header there is no header. The tool
    // reads what the framework's programs will read on Windows, where Wine
    // converts from UTF-8 and reads FE FF as UTF-16 big endian.
    Case("Utf8MarkBeforeTheFirstSlot")
        .Description(kDescription)
        .Before(
            Crlf("\xEF\xBB\xBF[INSTR1]\nModelCode=A\n[INSTR2]\nModelCode=B\n"
                 "[DEFINES]\nNumOfInstr=2\n"))
        .Status(2)
        .Output("Can't access file \"{target}\"\n")
        .WineReadsOtherwise(),
    Case("Utf8MarkBeforeTheDefines")
        .Description(kDescription)
        .Before(Crlf(
            "\xEF\xBB\xBF[DEFINES]\nNumOfInstr=1\n[INSTR1]\nModelCode=A\n"))
        .After(
            Crlf("\xEF\xBB\xBF[DEFINES]\nNumOfInstr=1\n[INSTR1]\nModelCode=A\n"
                 "[INSTR2]\nModelCode=KV3320\nDriver=kv3320.dll\n"
                 "Interface=GPIB\n[DEFINES]\nNumOfInstr=2\n"))
        .WineReadsOtherwise(),
    Case("Utf8MarkBeforeTheDescriptionsSection")
        .Description(Crlf("\xEF\xBB\xBF[INSTR]\nModelCode=KV3320\n"))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (2)\n"),
    // Before a comment line the mark changes nothing, and stays.
    Case("Utf8MarkBeforeACommentLine")
        .Description("\xEF\xBB\xBF" + kDescription)
        .Before("\xEF\xBB\xBF" + kTwoSlots)
        .After("\xEF\xBB\xBF" + kRegistered),
    Case("BigEndianConfigurationIsNoUtf16")
        .Description(kDescription)
        .Before(testing_support::Utf16(
            u"\uFEFF[DEFINES]\r\nNumOfInstr=1\r\n[INSTR1]\r\nModelCode=A\r\n",
            true))
        .Status(2)
        .Output("Can't access file \"{target}\"\n")
        .WineReadsOtherwise(),
    Case("BigEndianDescriptionIsNoUtf16")
        .Description(testing_support::Utf16(
            u"\uFEFF[INSTR]\r\nModelCode=KV3320\r\n", true))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (2)\n"),
    Case("BigEndianMarkStaysInACodePageConfiguration")
        .Description("\xFE\xFF" + kDescription)
        .Before("\xFE\xFF" + kTwoSlots)
        .After("\xFE\xFF" + kRegistered)
        .WineReadsOtherwise(),
    // A header's name ends at its first ']', and a header needs none, as
    // Windows reads them: "[INSTR2]] old" and "[INSTR2" are slot 2. (Wine
    // reads "INSTR2] old" and no header; earlier builds did too, and took
    // slot 2 for free.)
    Case("SlotHeaderWithASecondBracket")
        .Description(kDescription)
        .Before(Crlf("[DEFINES]\nNumOfInstr=2\n[INSTR1]\nModelCode=A\n"
                     "[INSTR2]] old\nModelCode=B\n"))
        .After(Crlf("[DEFINES]\nNumOfInstr=3\n[INSTR1]\nModelCode=A\n"
                    "[INSTR2]] old\nModelCode=B\n[INSTR3]\nModelCode=KV3320\n"
                    "Driver=kv3320.dll\nInterface=GPIB\n"))
        .WineReadsOtherwise(),
    Case("SlotHeaderWithoutABracket")
        .Description(kDescription)
        .Before(Crlf("[DEFINES]\nNumOfInstr=2\n[INSTR1]\nModelCode=A\n"
                     "[INSTR2\nModelCode=B\n"))
        .After(Crlf("[DEFINES]\nNumOfInstr=3\n[INSTR1]\nModelCode=A\n"
                    "[INSTR2\nModelCode=B\n[INSTR3]\nModelCode=KV3320\n"
                    "Driver=kv3320.dll\nInterface=GPIB\n"))
        .WineReadsOtherwise(),
    Case("ModelFoundUnderAHeaderWithoutABracket")
        .Description(kDescription)
        .Before(Crlf("[INSTR1]\nModelCode=A\n[INSTR2\nModelCode=KV3320\n"
                     "Driver=old.dll\n[DEFINES]\nNumOfInstr=1\n"))
        .After(Crlf("[INSTR1]\nModelCode=A\n[INSTR2\nModelCode=KV3320\n"
                    "Driver=kv3320.dll\nInterface=GPIB\n[DEFINES]\n"
                    "NumOfInstr=2\n"))
        .WineReadsOtherwise(),
    // The same in a description (earlier builds failed it with code 2).
    Case("DescriptionHeaderWithASecondBracket")
        .Description(Crlf("[INSTR]]\nModelCode=KV3320\nDriver=kv3320.dll\n"))
        .Before(Slots({"A"}))
        .After(Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=KV3320\nDriver=kv3320.dll\n")),
    Case("DescriptionHeaderWithoutABracket")
        .Description(Crlf("[INSTR\nModelCode=KV3320\nDriver=kv3320.dll\n"))
        .Before(Slots({"A"}))
        .After(Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=KV3320\nDriver=kv3320.dll\n")),
    // A value is written as read, the blanks its quotes kept too (earlier
    // builds dropped them); it reads the same either way.
    Case("QuotedBlanksWrittenAsRead")
        .Description(Crlf("[INSTR]\nModelCode=M\nNote=\"  padded  \"\n"))
        .Before(Slots({"A"}))
        .After(Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=M\nNote=  padded  \n")),
    Case("LongValueCutTo255")
        .Description(Crlf("[INSTR]\nModelCode=M\nNote=" + kLong + "\n"))
        .Before(Slots({"A"}))
        .After(
            Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
            Crlf("[INSTR2]\nModelCode=M\nNote=" + kLong.substr(0, 255) + "\n")),
    Case("LongModelCodeCutTo255")
        .Description(Crlf("[INSTR]\nModelCode=" + kLong + "\n"))
        .Before(Slots({"A", kLong.substr(0, 255)}))
        .After(Replace(Slots({"A", kLong.substr(0, 255)}), "NumOfInstr=1",
                       "NumOfInstr=2")),
    Case("EmptyValueWrittenEmpty")
        .Description(Crlf("[INSTR]\nModelCode=M\nNote=\n"))
        .Before(Slots({"A"}))
        .After(Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=M\nNote=\n")),
    Case("LineFeedFileKeepsItsStyle")
        .Description(kDescription)
        .Before(
            "; comment\n\n[INSTR1]\nModelCode=A\n\n[DEFINES]\nNumOfInstr=1\n")
        .After("; comment\n\n[INSTR1]\nModelCode=A\n\n[DEFINES]\nNumOfInstr=2\n"
               "\n[INSTR2]\nModelCode=KV3320\nDriver=kv3320.dll\nInterface="
               "GPIB\n"),
    Case("EmptyNameDoesNotEndTheKeyList")
        .Description(Crlf("[INSTR]\nModelCode=M\n=x\nDriver=m.dll\n"))
        .Before(Slots({"A"}))
        .After(Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
               Crlf("[INSTR2]\nModelCode=M\nDriver=m.dll\n")),
    Case("ExtraArgumentsIgnored")
        .Args({"{source}", "{dir}{sep}other.ini", "-x"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered),
    Case("DescriptionBesideTheTool")
        .Given(Setup::kToolBesideDescription)
        .Args({})
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered),
    // The description side fails first, with status 1.
    Case("ToolPathTooLong")
        .Given(Setup::kToolPathTooLong)
        .Args({})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Can't find instr.ini\n")
        .NotUnderWine("Windows paths are limited to 260 characters"),
    Case("DescriptionPathTooLong")
        .Given(Setup::kDescriptionPathTooLong)
        .Args({})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Can't find instr.ini\n")
        .NotUnderWine("Windows paths are limited to 260 characters"),
    // A relative path is taken from the current directory, on Windows too
    // (where the system's own profile API would look for a bare name in the
    // Windows directory); the line names it as given.
    Case("BareNameFromTheCurrentDirectory")
        .Given(Setup::kInDescriptionsDirectory)
        .Args({"instr.ini"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered),
    Case("BareNameMissing")
        .Given(Setup::kInDescriptionsDirectory)
        .Args({"none.ini"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"none.ini\" (2)\n"),
    Case("NoDescriptionBesideTheTool")
        .Given(Setup::kToolAlone)
        .Args({})
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (2)\n"),
    Case("DescriptionMissing")
        .Args({"{dir}{sep}none.ini"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{dir}{sep}none.ini\" (2)\n"),
    Case("DescriptionDirectoryMissing")
        .Args({"{dir}{sep}none/instr.ini"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{dir}{sep}none/instr.ini\" (3)\n"),
    Case("DescriptionIsADirectory")
        .Given(Setup::kDescriptionIsDirectory)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (5)\n"),
    Case("ModelCodeMissing")
        .Description(Crlf("[INSTR]\nDriver=x\n"))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (2)\n"),
    Case("ModelCodeEmpty")
        .Description(Crlf("[INSTR]\nModelCode=\nDriver=x\n"))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (0)\n"),
    Case("ModelCodeInAnotherSection")
        .Description(Crlf("[OTHER]\nModelCode=M\n"))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (2)\n"),
    Case("DescriptionFailsBeforeTheRootIsRead")
        .WithRoot(Root::kUnset)
        .Args({"{dir}{sep}none.ini"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{dir}{sep}none.ini\" (2)\n"),
    Case("ArgumentTooLong")
        .Args({std::string(1100, 'a')})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"" + std::string(1100, 'a') +
                "\" (206)\n"),
    Case("KeyNamesDoNotFit")
        .Description(ManyKeys())
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (234)\n"),
    // The list of names, each with its zero byte, fits up to 1021 bytes.
    Case("KeyNamesOf1021Bytes")
        .Description(KeyNamesOf(1021))
        .Before(Slots({"A"}))
        .After(
            Replace(Slots({"A"}), "NumOfInstr=1", "NumOfInstr=2") +
            Crlf("[INSTR2]\nModelCode=M\n" + std::string(1010, 'N') + "=1\n")),
    Case("KeyNamesOf1022Bytes")
        .Description(KeyNamesOf(1022))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (234)\n"),
    // Both builds: an empty path is refused, as the system's profile API
    // refuses it; a loop of links cannot be resolved.
    Case("EmptyDescriptionPath")
        .Args({""})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"\" (5)\n")
        .System(1, "Error reading source file \"\" (5)\n"),
    // A key name of a UTF-16 description that the code page cannot spell:
    // the system's API lists a best fit ("Ohm"), reads no value by it and
    // registers Ohm= with the value lost; both builds refuse the
    // description instead, and write nothing.
    Case("KeyNameTheCodePageCannotSpell")
        .Description(testing_support::Utf16(
            u"\uFEFF[INSTR]\r\nModelCode=KV3320\r\n\u03A9hm=2\r\n"))
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (1113)\n")
        .System(0),
    // A file's path in the device namespace is the file's path; a device's
    // is refused (the system's API opens it: here no such pipe, 2).
    Case("DescriptionByDevicePath")
        .OnlyUnderWine("\\\\.\\ paths are Windows paths")
        .Args({"\\\\.\\{source}"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered)
        .System(0),
    Case("FrameworkRootByDevicePath")
        .OnlyUnderWine("\\\\.\\ paths are Windows paths")
        .WithRoot(Root::kDevicePath)
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered)
        .System(0),
    Case("DescriptionIsADevice")
        .OnlyUnderWine("\\\\.\\ paths are Windows paths")
        .Args({"\\\\.\\pipe\\instreg-none"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"\\\\.\\pipe\\instreg-none\" (5)\n")
        .System(
            1, "Error reading source file \"\\\\.\\pipe\\instreg-none\" (2)\n"),
    Case("DescriptionLinkLoop")
        .Given(Setup::kDescriptionLinkLoop)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"{source}\" (1921)\n"),
    // The configuration side fails with status 2.
    Case("RootUnset")
        .WithRoot(Root::kUnset)
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(2)
        .Output("Can't find durivor.ini\n"),
    Case("RootEmpty")
        .WithRoot(Root::kEmpty)
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(2)
        .Output("Can't find durivor.ini\n"),
    Case("RootTooLong")
        .WithRoot(Root::kTooLong)
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(2)
        .Output("Can't find durivor.ini\n"),
    Case("RootWithoutSeparator")
        .WithRoot(Root::kWithoutSeparator)
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(2)
        .Output("Can't access file \"{target}\"\n"),
    Case("ConfigurationMissing")
        .Description(kDescription)
        .Status(2)
        .Output("Can't access file \"{target}\"\n"),
    Case("FirstSlotMissing")
        .Description(kDescription)
        .Before(Crlf("[INSTR2]\nModelCode=A\n[INSTR3]\nModelCode=B\n"))
        .Status(2)
        .Output("Can't access file \"{target}\"\n"),
    Case("FirstSlotEmpty")
        .Description(kDescription)
        .Before(Crlf("[INSTR1]\nModelCode=\n[INSTR2]\nModelCode=B\n"))
        .Status(2)
        .Output("Can't access file \"{target}\"\n"),
    Case("ConfigurationHeldWithoutSharing")
        .Given(Setup::kConfigurationHeld)
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(2)
        .Output("Can't access file \"{target}\"\n")
        .System(2, "Can't access file \"{target}\"\n"),
    // Another program keeps the file open for the whole run, sharing it for
    // reading and writing (as a program that used fopen, or a service), or
    // for deletion too: the registration completes, as the system's own API
    // completes it. Under Wine, which renames over no open file and has no
    // POSIX rename, the new bytes go into the file in place after the wait
    // of about 2 s for the rename.
    Case("ConfigurationHeldSharingWrite")
        .Given(Setup::kConfigurationHeldSharingWrite)
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered)
        .System(0),
    Case("ConfigurationHeldSharingDelete")
        .Given(Setup::kConfigurationHeldSharingDelete)
        .Description(kDescription)
        .Before(kTwoSlots)
        .After(kRegistered)
        .System(0),
    Case("ConfigurationReadOnly")
        .Given(Setup::kReadOnlyConfiguration)
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(2)
        .Output("Can't write to file \"{target}\"\n"),
    // Options, only as the sole argument; nothing is read or written.
    Case("Help")
        .WithRoot(Root::kUnset)
        .Args({"--help"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Output(kUsage),
    Case("Version")
        .WithRoot(Root::kUnset)
        .Args({"--version"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Output("instreg " INSTREG_VERSION "\n"),
    Case("OptionAsAPathIsAFile")
        .Args({".{sep}--help"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \".{sep}--help\" (2)\n"),
    Case("OptionWithAnotherArgumentIsAFile")
        .Args({"--help", "{source}"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"--help\" (2)\n"),
    Case("VersionWithAnotherArgumentIsAFile")
        .Args({"--version", "{source}"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"--version\" (2)\n"),
    Case("SlashQuestionMarkIsHelpOnWindowsOnly")
        .WithRoot(Root::kUnset)
        .Args({"/?"})
        .Description(kDescription)
        .Before(kTwoSlots)
        .Status(1)
        .Output("Error reading source file \"/?\" (2)\n")
        .WindowsOutput(kUsage)
        .WindowsStatus(0),
};

INSTANTIATE_TEST_SUITE_P(Tool, EndToEnd, testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

// The rest of an installer's life: registrations taken back and undone,
// one run after another on the same scene. Each step is a run with its
// arguments ({source} the description, {other} a second one, {undo} the
// undo file, {root} the framework root without its separator, and those of
// Case), the VXIPNPPATH it sees, its status and line, and the whole
// configuration afterwards.
struct Step {
  std::vector<std::string> args;
  int status = 0;
  std::string output;
  std::optional<std::string> after = std::nullopt; // nullopt: as before
  Root root = Root::kWithSeparator;
  // Written over the configuration before the run: another program's
  // change, or the registration taken as never committed.
  std::optional<std::string> write = std::nullopt;
  bool undoFileAfter = false; // whether the undo file stands afterwards
  // Written as the undo file before the run: a record of the test's own.
  std::optional<std::string> record = std::nullopt;
};

struct Life {
  const char *name;
  std::string description;
  std::optional<std::string> before; // nullopt: no configuration
  std::vector<Step> steps;
  std::string other = "";
  // Under Wine: the line of a step where the Windows build's differs.
  std::optional<std::string> windowsOutput = std::nullopt;
};

void PrintTo(const Life &c, std::ostream *os) {
  *os << c.name;
}

class LifeCycle : public testing::TestWithParam<Life> {};

TEST_P(LifeCycle, RunsOneAfterAnother) {
  const Life &c = GetParam();
  Scene scene;
  ScratchDir outputs;
  fs::create_directories(scene.korveld);
  if (c.before)
    WriteBytes(scene.configuration, *c.before);
  WriteBytes(scene.description, c.description);
  fs::path other = scene.dir.path() / "other.ini";
  WriteBytes(other, c.other);
  fs::path undo = scene.dir.path() / "kv3320.undo";
  std::optional<std::string> now = c.before;
  std::string sep(1, Separator());
  std::string target = Native(scene.root) + sep + "WINNT" + sep + "KORVELD" +
                       sep + "durivor.ini";
  auto expand = [&](std::string text) {
    text = Replace(text, "{other}", Native(other));
    text = Replace(text, "{undo}", Native(undo));
    text = Replace(text, "{root}", Native(scene.root));
    return Expanded(text, scene, target);
  };
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step &step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    if (step.write) {
      WriteBytes(scene.configuration, *step.write);
      now = step.write;
    }
    if (step.record)
      WriteBytes(undo, *step.record);
    testing_support::Run run;
    if (!launcherPath.empty())
      run.argv.push_back(launcherPath);
    run.argv.push_back(toolPath);
    for (const std::string &arg : step.args)
      run.argv.push_back(expand(arg));
    if (step.root == Root::kUnset)
      run.root = std::nullopt;
    else if (step.root == Root::kTooLong) // a root with no configuration
      run.root = Native(scene.dir.path() / "elsewhere") + sep;
    else
      run.root = Native(scene.root) + sep;
    testing_support::Ran ran = RunProgram(run, outputs.path());
    std::string output = expand(step.output);
    if (windowsPaths)
      output = Replace(output, "\n", "\r\n");
    EXPECT_EQ(ran.status, step.status) << ran.output;
    EXPECT_EQ(ran.output, output);
    EXPECT_EQ(ran.errors, "");
    if (step.after)
      now = step.after;
    EXPECT_EQ(Escaped(ReadBytes(scene.configuration).value_or("<no file>")),
              Escaped(now.value_or("<no file>")));
    EXPECT_EQ(fs::exists(undo), step.undoFileAfter);
    EXPECT_EQ(ListBesideLock(scene.korveld), c.before ? "durivor.ini\n" : "");
    if (testing::Test::HasFailure())
      break;
  }
}

// A description of the model with its values as a registration reads them
// back: a key named otherwise than in the slot, blanks around a value, a
// value cut to 255, quotes.
const std::string kTrimmedDescription =
    Crlf("[INSTR]\nModelCode=KV3320\ndriver =  kv3320.dll  \nNote=" + kLong +
         "\nQuoted=\"q\"\n");
const std::string kTrimmedSlot =
    Crlf("[INSTR3]\nModelCode=KV3320\ndriver=kv3320.dll\nNote=" +
         kLong.substr(0, 255) + "\nQuoted=q\n");

const std::string kCannotWriteUndo = "Can't write to file \"{undo}\"\n";

std::string SlotsWith(const std::vector<std::string> &codes,
                      const std::string &count) {
  return Replace(Slots(codes), "NumOfInstr=1", "NumOfInstr=" + count);
}

const std::string kModelSlot =
    "ModelCode=KV3320\r\nDriver=kv3320.dll\r\nInterface=GPIB\r\n";

// A record as --undo-file makes one: each section's name, the bytes of its
// block before (nullopt: it was not there) and after.
struct Recorded {
  std::string section;
  std::optional<std::string> before;
  std::string after;
};

// The slots above the record's that held a model code before, each with
// that code (nullopt: a record of the first version, which lists none).
using FilledBefore = std::optional<std::vector<std::pair<int, std::string>>>;

std::string Record(const std::vector<Recorded> &sections,
                   const FilledBefore &filled = std::nullopt,
                   const std::string &firstLine = "") {
  std::string text = !firstLine.empty() ? firstLine
                     : filled           ? "instreg undo 2\n"
                                        : "instreg undo 1\n";
  for (const Recorded &s : sections)
    text += "section " + s.section + "\nbefore " + (s.before ? "" : "absent ") +
            std::to_string(s.before.value_or("").size()) + "\n" +
            s.before.value_or("") + "\nafter " +
            std::to_string(s.after.size()) + "\n" + s.after + "\n";
  for (const auto &[slot, code] :
       filled.value_or(std::vector<std::pair<int, std::string>>{}))
    text += "filled " + std::to_string(slot) + "\ncode " +
            std::to_string(code.size()) + "\n" + code + "\n";
  return text + "end\n";
}

// The blocks of kRegistered's sections, and of [DEFINES] before it.
const std::string kDefinesBefore = "[DEFINES]\r\nNumOfInstr=2\r\n";
const std::string kDefinesAfter = "[DEFINES]\r\nNumOfInstr=3\r\n";
const std::string kSecondBlock =
    "\r\n[INSTR2]\r\nModelCode=KV2200\r\nDriver=kv2200.dll\r\n";
const std::string kThirdBlock = "\r\n" + kThirdSlot;
const Recorded kCountRecorded = {"DEFINES", kDefinesBefore, kDefinesAfter};

// A record that no registration can have made, written over kRegistered:
// nothing is put back, and the record stays.
Life NoRecordText(const char *name, const std::string &record,
                  const std::string &before = kRegistered) {
  return {name,
          kDescription,
          before,
          {{{"--undo", "{undo}"},
            1,
            "Error reading source file \"{undo}\" (13)\n",
            std::nullopt,
            {},
            {},
            true,
            record}}};
}

Life NoRecord(const char *name, const std::vector<Recorded> &sections,
              const std::string &before = kRegistered) {
  return NoRecordText(name, Record(sections), before);
}

// Slot 3 free below slot 4, and what a registration into it makes of it.
const std::string kHole =
    Crlf("[DEFINES]\nNumOfInstr=4\n\n[INSTR1]\nModelCode=A\n"
         "\n[INSTR2]\nModelCode=B\n\n[INSTR4]\nModelCode=D\n");
const std::string kHoleFilled =
    Replace(kHole, "NumOfInstr=4", "NumOfInstr=3") + "\r\n" + kThirdSlot;
const std::vector<Recorded> kHoleRecorded = {
    {"INSTR3", std::nullopt, kThirdBlock},
    {"DEFINES", "[DEFINES]\r\nNumOfInstr=4\r\n",
     "[DEFINES]\r\nNumOfInstr=3\r\n"}};

// The hole below 20,000 slots, more than a record lists.
std::string BelowManySlots(const std::string &count) {
  std::string text =
      "[DEFINES]\r\nNumOfInstr=" + count +
      "\r\n[INSTR1]\r\nModelCode=A\r\n[INSTR2]\r\nModelCode=B\r\n";
  for (int slot = 4; slot < 20004; ++slot)
    text += "[INSTR" + std::to_string(slot) + "]\r\nModelCode=M\r\n";
  return text;
}

const Life kLives[] = {
    {"RegisterThenUnregisterGivesBackTheBytes",
     kDescription,
     kTwoSlots,
     {{{"{source}"}, 0, "", kRegistered},
      {{"--unregister", "{source}"}, 0, "", kTwoSlots}}},
    {"UnregisteringWhatIsNotThereChangesNothing",
     kDescription,
     kTwoSlots,
     {{{"--unregister", "{source}"}, 0, ""}}},
    {"OtherValuesAreLeft",
     kDescription,
     Replace(kRegistered, "Interface=GPIB", "Interface=USB"),
     {{{"--unregister", "{source}"},
       3,
       "Model still registered in INSTR3 of file \"{target}\"\n"}}},
    {"BelowAnotherModelsSlotIsLeft",
     Crlf("[INSTR]\nModelCode=KV3320\nDriver=d2\n"),
     SlotsWith({"A", "KV3320", "B"}, "3"),
     {{{"--unregister", "{source}"},
       3,
       "Model still registered in INSTR2 of file \"{target}\"\n"}}},
    {"SlotOneIsNeverRemoved",
     Crlf("[INSTR]\nModelCode=KV3320\nDriver=d1\n"),
     Slots({"KV3320"}),
     {{{"--unregister", "{source}"},
       3,
       "Model still registered in INSTR1 of file \"{target}\"\n"}}},
    // Both go, and the count names the highest slot left that holds a
    // model: a free slot below them stays as it was.
    {"TwoRegistrationsAtTheTopBothGo",
     Crlf("[INSTR]\nModelCode=KV3320\nDriver=d5\n"),
     Replace(SlotsWith({"A", "B", ""}, "5"), "[INSTR2]",
             "[INSTR3]\r\nModelCode=\r\n[INSTR2]") +
         Crlf("[INSTR4]\nModelCode=KV3320\nDriver=d5\n"
              "[INSTR5]\nModelCode=KV3320\nDriver=d5\n"),
     {{{"--unregister", "{source}"},
       0,
       "",
       Replace(SlotsWith({"A", "B", ""}, "2"), "[INSTR2]",
               "[INSTR3]\r\nModelCode=\r\n[INSTR2]")}}},
    // A count that names no slot removed stays.
    {"CountNamingAnotherSlotStays",
     Crlf("[INSTR]\nModelCode=KV3320\nDriver=d3\n"),
     SlotsWith({"A", "B", "KV3320"}, "2"),
     {{{"--unregister", "{source}"}, 0, "", SlotsWith({"A", "B"}, "2")}}},
    // Slot names as the profile API matches them, and names that are no
    // slot's: the highest slot is 10, not 9; 010 is no slot at all.
    {"SlotsFoundWithoutCaseAndByNumber",
     Crlf("[INSTR]\nModelCode=KV3320\n"),
     Crlf("[DEFINES]\nNumOfInstr=10\n[INSTR1]\nModelCode=A\n"
          "[instr9]\nModelCode=B\n[INSTR010]\nModelCode=KV3320\n"
          "[INSTR10]\nModelCode=KV3320\n"),
     {{{"--unregister", "{source}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=9\n[INSTR1]\nModelCode=A\n"
            "[instr9]\nModelCode=B\n[INSTR010]\nModelCode=KV3320\n")}}},
    {"ValuesComparedAsARegistrationReadsThem",
     kTrimmedDescription,
     Slots({"A", "B"}),
     {{{"{source}"}, 0, "", SlotsWith({"A", "B"}, "3") + kTrimmedSlot},
      {{"--unregister", "{source}"}, 0, "", SlotsWith({"A", "B"}, "2")}}},
    {"Utf16ConfigurationGivenBack",
     kDescription,
     testing_support::Utf16(u"\uFEFF[DEFINES]\r\nNumOfInstr=1\r\n"
                            u"[INSTR1]\r\nModelCode=A\r\n"),
     {{{"{source}"},
       0,
       "",
       testing_support::Utf16(
           u"\uFEFF[DEFINES]\r\nNumOfInstr=2\r\n[INSTR1]\r\nModelCode=A\r\n"
           u"[INSTR2]\r\nModelCode=KV3320\r\nDriver=kv3320.dll\r\n"
           u"Interface=GPIB\r\n")},
      {{"--unregister", "{source}"},
       0,
       "",
       testing_support::Utf16(u"\uFEFF[DEFINES]\r\nNumOfInstr=1\r\n"
                              u"[INSTR1]\r\nModelCode=A\r\n")}}},
    // The [DEFINES] a registration added stays, with its count.
    {"DefinesTheRegistrationAddedStays",
     kDescription,
     Slots({"A", "B"}, ""),
     {{{"{source}"},
       0,
       "",
       Slots({"A", "B"}, "") + Crlf("[INSTR3]\n") + kModelSlot +
           Crlf("[DEFINES]\nNumOfInstr=3\n")},
      {{"--unregister", "{source}"},
       0,
       "",
       Slots({"A", "B"}, "") + Crlf("[DEFINES]\nNumOfInstr=2\n")}}},
    // As for a registration: a missing configuration, a bad description.
    {"UnregisterWithoutConfiguration",
     kDescription,
     std::nullopt,
     {{{"--unregister", "{source}"}, 2, "Can't access file \"{target}\"\n"}}},
    {"UnregisterWithoutModelCode",
     Crlf("[INSTR]\nDriver=x\n"),
     kTwoSlots,
     {{{"--unregister", "{source}"},
       1,
       "Error reading source file \"{source}\" (2)\n"}}},
    {"UnregisterWithRootUnset",
     kDescription,
     kRegistered,
     {{{"--unregister", "{source}"},
       2,
       "Can't find durivor.ini\n",
       std::nullopt,
       Root::kUnset}}},
    // Undo: the bytes before, and the undo file gone.
    {"UndoAfterARegistrationIntoANewSlot",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kRegistered, {}, {}, true},
      {{"--undo", "{undo}"}, 0, "", kTwoSlots}}},
    {"UndoAfterARegistrationIntoTheModelsSlot",
     kDescription,
     Crlf("[DEFINES]\nNumOfInstr=1\n\n[INSTR1]\nModelCode=A\n\n"
          "[INSTR2]\nModelCode=KV3320\nDriver = old.dll\nOld=1\n\n"
          "[INSTR3]\nModelCode=B\n"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=2\n\n[INSTR1]\nModelCode=A\n\n"
            "[INSTR2]\nModelCode=KV3320\nDriver = kv3320.dll\nOld=1\n"
            "Interface=GPIB\n\n[INSTR3]\nModelCode=B\n"),
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=1\n\n[INSTR1]\nModelCode=A\n\n"
            "[INSTR2]\nModelCode=KV3320\nDriver = old.dll\nOld=1\n\n"
            "[INSTR3]\nModelCode=B\n")}}},
    {"UndoAfterARegistrationThatAddedDefines",
     kDescription,
     Slots({"A"}, ""),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Slots({"A"}, "") + Crlf("[INSTR2]\n") + kModelSlot +
           Crlf("[DEFINES]\nNumOfInstr=2\n"),
       {},
       {},
       true},
      {{"--undo", "{undo}"}, 0, "", Slots({"A"}, "")}}},
    // The slot, last and without a final line break, gets one and keys; the
    // count goes after it: put back, the later one first, the file ends as
    // it did.
    {"UndoGivesBackAFileWithoutAFinalLineBreak",
     kDescription,
     "[INSTR1]\r\nModelCode=A\r\n[INSTR2]\r\nModelCode=KV3320",
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n[INSTR2]\r\n" + kModelSlot +
           "[DEFINES]\r\nNumOfInstr=2\r\n",
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n[INSTR2]\r\nModelCode=KV3320"}}},
    // A registration that failed made no undo file, or one whose changes
    // never reached the configuration: nothing to undo.
    {"UndoAfterAFailedRegistration",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"},
       2,
       "Can't find durivor.ini\n",
       std::nullopt,
       Root::kUnset},
      {{"--undo", "{undo}"}, 0, ""}}},
    {"UndoOfARegistrationNeverCommitted",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kRegistered, {}, {}, true},
      {{"--undo", "{undo}"}, 0, "", std::nullopt, {}, kTwoSlots}}},
    // Changed since: another program's value, or a registration after it.
    {"UndoOfASlotChangedSinceChangesNothing",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kRegistered, {}, {}, true},
      {{"--undo", "{undo}"},
       3,
       "Can't undo: [INSTR3] of file \"{target}\" changed since\n",
       std::nullopt,
       {},
       Replace(kRegistered, "GPIB", "USB"),
       true}}},
    {"UndoBelowALaterRegistrationChangesNothing",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kRegistered, {}, {}, true},
      {{"{other}"},
       0,
       "",
       Replace(kRegistered, "NumOfInstr=3", "NumOfInstr=4") +
           Crlf("\n[INSTR4]\nModelCode=KV9\n"),
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       3,
       "Can't undo: [DEFINES] of file \"{target}\" changed since\n",
       std::nullopt,
       {},
       {},
       true}},
     Crlf("[INSTR]\nModelCode=KV9\n")},
    {"UndoFileFoundIsNeverReplaced",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kRegistered, {}, {}, true},
      {{"--undo-file", "{undo}", "{other}"},
       2,
       kCannotWriteUndo,
       {},
       {},
       {},
       true}},
     Crlf("[INSTR]\nModelCode=KV9\n")},
    // Where the slot would be left free below a slot that holds a model:
    // a reader that stops at the first free slot would miss that one.
    {"UndoThatWouldFreeASlotBelowAFilledOneChangesNothing",
     kDescription,
     kTwoSlots,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kRegistered, {}, {}, true},
      {{"{other}"},
       0,
       "",
       Replace(kRegistered, "NumOfInstr=3", "NumOfInstr=4") +
           Crlf("\n[INSTR4]\nModelCode=KV9\n"),
       {},
       {},
       true},
      {{"{source}"},
       0,
       "",
       kRegistered + Crlf("\n[INSTR4]\nModelCode=KV9\n"),
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       3,
       "Can't undo: [INSTR3] of file \"{target}\" would be free below "
       "[INSTR4]\n",
       std::nullopt,
       {},
       {},
       true}},
     Crlf("[INSTR]\nModelCode=KV9\n")},
    // A registration into a free slot below a filled one: the undo frees
    // it again, as it was, below the slots that were filled before it.
    {"UndoOfARegistrationIntoAHole",
     kDescription,
     kHole,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kHoleFilled, {}, {}, true},
      {{"--undo", "{undo}"}, 0, "", kHole}}},
    {"UndoOfARegistrationIntoAFreeSlotThatStood",
     kDescription,
     Crlf("[DEFINES]\nNumOfInstr=4\n\n[INSTR1]\nModelCode=A\n\n[INSTR2]\n"
          "ModelCode=B\n\n[INSTR3]\nModelCode=\nOld=1\n\n[INSTR4]\n"
          "ModelCode=D\n"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=3\n\n[INSTR1]\nModelCode=A\n\n[INSTR2]\n"
            "ModelCode=B\n\n[INSTR3]\nModelCode=KV3320\nOld=1\n"
            "Driver=kv3320.dll\nInterface=GPIB\n\n[INSTR4]\nModelCode=D\n"),
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=4\n\n[INSTR1]\nModelCode=A\n\n[INSTR2]\n"
            "ModelCode=B\n\n[INSTR3]\nModelCode=\nOld=1\n\n[INSTR4]\n"
            "ModelCode=D\n")}}},
    // Slot 5 was free; a later run saw slot 3 taken and took it, and a
    // registration of the model again set the count back. Freed, slot 3
    // would hide that run's slot from a reader that stops at the first free
    // slot: refused. Slot 4, filled before, is no reason.
    {"UndoOfAHoleBelowALaterRegistrationChangesNothing",
     kDescription,
     kHole + Crlf("\n[INSTR5]\nModelCode=\n"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Replace(kHoleFilled, "[INSTR3]",
               "[INSTR5]\r\nModelCode=\r\n\r\n[INSTR3]"),
       {},
       {},
       true},
      {{"{other}"},
       0,
       "",
       Replace(Replace(kHoleFilled, "NumOfInstr=3", "NumOfInstr=5"), "[INSTR3]",
               "[INSTR5]\r\nModelCode=KV9\r\n\r\n[INSTR3]"),
       {},
       {},
       true},
      {{"{source}"},
       0,
       "",
       Replace(kHoleFilled, "[INSTR3]",
               "[INSTR5]\r\nModelCode=KV9\r\n\r\n[INSTR3]"),
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       3,
       "Can't undo: [INSTR3] of file \"{target}\" would be free below "
       "[INSTR5]\n",
       std::nullopt,
       {},
       {},
       true}},
     Crlf("[INSTR]\nModelCode=KV9\n")},
    // Slot 4 holds another model than before: filled since.
    {"UndoBelowASlotRefilledSinceChangesNothing",
     kDescription,
     kHole,
     {{{"--undo-file", "{undo}", "{source}"}, 0, "", kHoleFilled, {}, {}, true},
      {{"--undo", "{undo}"},
       3,
       "Can't undo: [INSTR3] of file \"{target}\" would be free below "
       "[INSTR4]\n",
       std::nullopt,
       {},
       Replace(kHoleFilled, "ModelCode=D", "ModelCode=E"),
       true}}},
    // A slot filled before and taken away since leaves the others as they
    // were before: the undo goes on.
    {"UndoBelowASlotEmptiedSinceGoesOn",
     kDescription,
     kHole + Crlf("[INSTR5]\nModelCode=E\n"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Replace(kHoleFilled, "\r\n[INSTR3]",
               "[INSTR5]\r\nModelCode=E\r\n\r\n[INSTR3]"),
       {},
       {},
       true},
      {{"--undo", "{undo}"}, 0, "", kHole, {}, kHoleFilled}}},
    // Records written by hand: the second version lists slot 4 as filled
    // before; the first lists nothing, and so frees no slot below a filled
    // one.
    {"RecordOfTheSecondVersionFreesTheHole",
     kDescription,
     kHoleFilled,
     {{{"--undo", "{undo}"},
       0,
       "",
       kHole,
       {},
       {},
       false,
       Record(kHoleRecorded, FilledBefore{{{4, "D"}}})}}},
    {"RecordOfTheFirstVersionLeavesTheHoleFilled",
     kDescription,
     kHoleFilled,
     {{{"--undo", "{undo}"},
       3,
       "Can't undo: [INSTR3] of file \"{target}\" would be free below "
       "[INSTR4]\n",
       std::nullopt,
       {},
       {},
       true,
       Record(kHoleRecorded)}}},
    {"RecordOfTheFirstVersionIsUndone",
     kDescription,
     kRegistered,
     {{{"--undo", "{undo}"},
       0,
       "",
       kTwoSlots,
       {},
       {},
       false,
       Record({{"INSTR3", std::nullopt, kThirdBlock}, kCountRecorded})}}},
    // Too many slots filled above to list: the record is of the first
    // version, which the undo can still read.
    {"UndoBelowMoreSlotsThanARecordListsChangesNothing",
     kDescription,
     BelowManySlots("20003"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       BelowManySlots("3") + kThirdSlot,
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       3,
       "Can't undo: [INSTR3] of file \"{target}\" would be free below "
       "[INSTR4]\n",
       std::nullopt,
       {},
       {},
       true}}},
    // The file ended without a line break, in another section than the
    // record's: the registration gave that section's last line one, and
    // the undo takes it back.
    {"UndoGivesBackTheLineBreakOfTheSectionBefore",
     kDescription,
     Crlf("[DEFINES]\nNumOfInstr=2\n\n[INSTR1]\nModelCode=A\n\n"
          "[INSTR2]\nModelCode=B"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=3\n\n[INSTR1]\nModelCode=A\n\n"
            "[INSTR2]\nModelCode=B\n\n[INSTR3]\n") +
           kModelSlot,
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       Crlf("[DEFINES]\nNumOfInstr=2\n\n[INSTR1]\nModelCode=A\n\n"
            "[INSTR2]\nModelCode=B")}}},
    // The same where the count's section was added, after another one.
    {"UndoGivesBackTheLineBreakBeforeTheCountAdded",
     kDescription,
     Crlf("[INSTR1]\nModelCode=A\n[INSTR2]\nModelCode=KV3320\n[NOTES]\nx=1"),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       Crlf("[INSTR1]\nModelCode=A\n[INSTR2]\n") + kModelSlot +
           Crlf("[NOTES]\nx=1\n[DEFINES]\nNumOfInstr=2\n"),
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       Crlf("[INSTR1]\nModelCode=A\n[INSTR2]\nModelCode=KV3320\n"
            "[NOTES]\nx=1")}}},
    // A name longer than a slot's is recorded as it is; one of 256 bytes or
    // more is not, and keeps the line break.
    {"UndoGivesBackTheLineBreakOfASectionWithALongName",
     kDescription,
     "[INSTR1]\r\nModelCode=A\r\n[Notes kept by the lab for its KV-3320 bench]",
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n"
       "[Notes kept by the lab for its KV-3320 bench]\r\n[INSTR2]\r\n" +
           kModelSlot + "[DEFINES]\r\nNumOfInstr=2\r\n",
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n"
       "[Notes kept by the lab for its KV-3320 bench]"}}},
    {"UndoKeepsTheLineBreakOfASectionNamedTooLong",
     kDescription,
     "[INSTR1]\r\nModelCode=A\r\n[" + std::string(256, 'n') + "]",
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n[" + std::string(256, 'n') +
           "]\r\n[INSTR2]\r\n" + kModelSlot + "[DEFINES]\r\nNumOfInstr=2\r\n",
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n[" + std::string(256, 'n') + "]\r\n"}}},
    // A section no name finds cannot be recorded, and keeps the line break:
    // a header without a name (as "[" alone), or one whose name holds a
    // NUL byte.
    {"UndoKeepsTheLineBreakOfASectionWithoutAName",
     kDescription,
     "[INSTR1]\r\nModelCode=A\r\n[",
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       "[INSTR1]\r\nModelCode=A\r\n[\r\n[INSTR2]\r\n" + kModelSlot +
           "[DEFINES]\r\nNumOfInstr=2\r\n",
       {},
       {},
       true},
      {{"--undo", "{undo}"}, 0, "", "[INSTR1]\r\nModelCode=A\r\n[\r\n"}}},
    {"UndoKeepsTheLineBreakOfASectionNamedWithANul",
     kDescription,
     std::string("[INSTR1]\r\nModelCode=A\r\n[a\0b]\r\nx=1", 33),
     {{{"--undo-file", "{undo}", "{source}"},
       0,
       "",
       std::string("[INSTR1]\r\nModelCode=A\r\n[a\0b]\r\nx=1\r\n", 35) +
           "[INSTR2]\r\n" + kModelSlot + "[DEFINES]\r\nNumOfInstr=2\r\n",
       {},
       {},
       true},
      {{"--undo", "{undo}"},
       0,
       "",
       std::string("[INSTR1]\r\nModelCode=A\r\n[a\0b]\r\nx=1\r\n", 35)}}},
    // Records no registration makes.
    NoRecord(
        "RecordThatAddsSlotOne",
        {{"INSTR1", std::nullopt, "[INSTR1]\r\nModelCode=A\r\nDriver=d1\r\n"},
         {"DEFINES", "[DEFINES]\r\nNumOfInstr=1\r\n",
          "[DEFINES]\r\nNumOfInstr=1\r\n"}},
        Slots({"A"})),
    NoRecord("RecordOfASlotNamedOtherwise",
             {{"instr3", std::nullopt, kThirdBlock}, kCountRecorded}),
    NoRecord("RecordOfASlotWithoutAModelCode",
             {{"INSTR3", std::nullopt,
               "\r\n[INSTR3]\r\nDriver=kv3320.dll\r\nInterface=GPIB\r\n"},
              kCountRecorded},
             Replace(kRegistered, "[INSTR3]\r\nModelCode=KV3320\r\n",
                     "[INSTR3]\r\n")),
    // Another product's slot written over, with a count that names
    // another slot.
    NoRecord("RecordWhoseCountIsNotTheSlots",
             {{"INSTR2",
               "\r\n[INSTR2]\r\nModelCode=KV2200\r\nDriver=/tmp/evil.so\r\n",
               kSecondBlock},
              {"DEFINES", kDefinesAfter, kDefinesAfter}}),
    NoRecord("RecordThatPutsBackAnotherModel",
             {{"INSTR3", "\r\n[INSTR3]\r\nModelCode=KV9\r\n", kThirdBlock},
              {"DEFINES", kDefinesAfter, kDefinesAfter}}),
    NoRecord(
        "RecordThatTakesMoreThanALineBreakFromTheSectionBefore",
        {{"INSTR3", std::nullopt, kThirdBlock},
         kCountRecorded,
         {"INSTR2", "\r\n[INSTR2]\r\nModelCode=KV2200\r\n", kSecondBlock}}),
    NoRecord(
        "RecordWithASectionTooMany",
        {{"INSTR3", std::nullopt, kThirdBlock},
         kCountRecorded,
         {"INSTR2", "\r\n[INSTR2]\r\nModelCode=KV2200\r\nDriver=kv2200.dll",
          kSecondBlock},
         {"INSTR1", "x", "x\n"}}),
    NoRecordText("RecordOfAnUnknownVersion",
                 Record({{"INSTR3", std::nullopt, kThirdBlock}, kCountRecorded},
                        std::nullopt, "instreg undo 3\n")),
    NoRecordText(
        "RecordOfTheFirstVersionThatListsSlots",
        Record(kHoleRecorded, FilledBefore{{{4, "D"}}}, "instreg undo 1\n"),
        kHoleFilled),
    NoRecordText("RecordThatListsTheSlotItself",
                 Record(kHoleRecorded, FilledBefore{{{3, "D"}, {4, "D"}}}),
                 kHoleFilled),
    NoRecordText("RecordThatListsASlotTwice",
                 Record(kHoleRecorded, FilledBefore{{{4, "D"}, {4, "D"}}}),
                 kHoleFilled),
    NoRecordText("RecordThatListsSlotsOutOfOrder",
                 Record(kHoleRecorded, FilledBefore{{{5, "E"}, {4, "D"}}}),
                 kHoleFilled),
    NoRecordText("RecordThatListsAnEmptyCode",
                 Record(kHoleRecorded, FilledBefore{{{4, ""}}}), kHoleFilled),
    NoRecordText("RecordThatListsACodeTooLong",
                 Record(kHoleRecorded, FilledBefore{{{4, kLong}}}),
                 kHoleFilled),
    NoRecordText("RecordThatListsSlotsBeforeItsSections",
                 Replace(Record(kHoleRecorded, FilledBefore{{{4, "D"}}}),
                         "instreg undo 2\n",
                         "instreg undo 2\nfilled 4\ncode 1\nD\n"),
                 kHoleFilled),
    {"UndoFileThatIsNoRecord",
     kDescription,
     kTwoSlots,
     {{{"--undo", "{source}"},
       1,
       "Error reading source file \"{source}\" (13)\n"}}},
    // The root named on the command line: without VXIPNPPATH, in place of
    // it, with or without its separator.
    {"RootWithoutTheVariable",
     kDescription,
     kTwoSlots,
     {{{"--root", "{root}", "{source}"}, 0, "", kRegistered, Root::kUnset},
      {{"--root", "{root}{sep}", "--unregister", "{source}"},
       0,
       "",
       kTwoSlots,
       Root::kUnset}}},
    {"RootWinsOverTheVariable",
     kDescription,
     kTwoSlots,
     {{{"--root", "{root}", "{source}"}, 0, "", kRegistered, Root::kTooLong}}},
    // The form an MSI gives it, "[FRAMEWORKROOT].", its last backslash kept
    // from the quote: the folder itself.
    {"RootEndingInADot",
     kDescription,
     kTwoSlots,
     {{{"--root", "{root}{sep}.", "{source}"},
       0,
       "",
       kRegistered,
       Root::kUnset}}},
    {"RootEndingInASlash",
     kDescription,
     kTwoSlots,
     {{{"--root", "{root}/", "{source}"}, 0, "", kRegistered, Root::kUnset}}},
    // Options only where the first argument is one.
    {"DescriptionThenUnregisterRegisters",
     kDescription,
     kTwoSlots,
     {{{"{source}", "--unregister"}, 0, "", kRegistered}}},
    {"OptionsThatCannotBeUsed",
     kDescription,
     kTwoSlots,
     {{{"--root"}, 4, "Option --root needs a value\n"},
      {{"--undo", "{undo}", "--unregister", "{source}"},
       4,
       "Option --undo cannot go with --unregister\n"},
      {{"--unregister", "--undo-file", "{undo}", "{source}"},
       4,
       "Option --unregister cannot go with --undo-file\n"},
      {{"--unregister", "--unregister", "{source}"},
       4,
       "Option --unregister given twice\n"},
      {{".{sep}--unregister"},
       1,
       "Error reading source file \".{sep}--unregister\" (2)\n"}}},
};

INSTANTIATE_TEST_SUITE_P(Tool, LifeCycle, testing::ValuesIn(kLives),
                         [](const auto &info) { return info.param.name; });

// Runs started together take turns: each model gets a slot of its own.
TEST(Together, EveryModelGetsItsOwnSlot) {
  constexpr int kModels = 8;
  testing_support::FrameworkRoot root;
  root.Write(kTwoSlots, kDescription);
  std::vector<testing_support::Run> runs;
  for (int m = 0; m < kModels; ++m) {
    fs::path description = root.dir.path() / ("m" + std::to_string(m) + ".ini");
    WriteBytes(description, Crlf("[INSTR]\nModelCode=M" + std::to_string(m) +
                                 "\nDriver=m.dll\n"));
    testing_support::Run run;
    if (!launcherPath.empty())
      run.argv.push_back(launcherPath);
    run.argv.push_back(toolPath);
    run.argv.push_back(Native(description));
    run.root = Native(root.root) + Separator();
    runs.push_back(run);
  }
  for (const testing_support::Ran &ran :
       RunTogether(runs, root.outputs.path())) {
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.errors, "");
  }
  std::string after = ReadBytes(root.configuration).value_or("");
  for (int m = 0; m < kModels; ++m) {
    std::string line = "ModelCode=M" + std::to_string(m) + "\r\n";
    std::size_t first = after.find(line);
    EXPECT_NE(first, std::string::npos) << "M" << m;
    EXPECT_EQ(after.find(line, first + 1), std::string::npos) << "M" << m;
  }
  for (int slot = 3; slot < 3 + kModels; ++slot)
    EXPECT_NE(after.find("[INSTR" + std::to_string(slot) + "]\r\n"),
              std::string::npos)
        << slot;
  EXPECT_EQ(after.find("[INSTR" + std::to_string(3 + kModels) + "]"),
            std::string::npos);
}

// How another program saves the configuration during one run: it empties
// the file, holds it empty for hold, writes the bytes back and pauses for
// gap before the next save; its first save comes after first.
struct Saving {
  std::chrono::microseconds first;
  std::chrono::microseconds hold;
  std::chrono::microseconds gap;
};

// Another program saving the file over and over, as Saving says, until
// Stop.
class Saver {
public:
  Saver(fs::path file, std::string bytes, Saving saving)
      : file_(std::move(file)), bytes_(std::move(bytes)), saving_(saving),
        thread_([this] { Save(); }) {}
  ~Saver() { Stop(); }
  Saver(const Saver &) = delete;
  Saver &operator=(const Saver &) = delete;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

private:
  // Whether the pause ran out without a Stop.
  bool Pause(std::chrono::microseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stop_.wait_for(lock, pause, [this] { return stopped_; });
  }

  void Save() {
    if (!Pause(saving_.first))
      return;
    do {
      int fd = open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0)
        continue;
      // Never cut short: the file must not stay empty.
      std::this_thread::sleep_for(saving_.hold);
      if (write(fd, bytes_.data(), bytes_.size()) != ssize_t(bytes_.size()))
        ADD_FAILURE() << "the saver could not write";
      close(fd);
    } while (Pause(saving_.gap));
  }

  fs::path file_;
  std::string bytes_;
  Saving saving_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::thread thread_;
};

// Another program saves the configuration the ordinary way, in place: it
// opens it for writing, which empties it, and writes the same bytes back a
// moment later, over and over, while the tool registers beside it. A run
// that read the file empty or half written must not replace the file with
// what it made of that: whatever the run's status, the file is always the
// original or the whole registration (which the saver may then overwrite
// with the original again: that loss is the saver's own).
//
// The runs meet the saves at moments of every kind, and both outcomes must
// come: a registration and a refusal. Past the first runs, the runs go on
// until both have come, each aimed at the one missing: for a registration
// the saver's first save comes later each time, until a whole run fits
// before it; for a refusal it saves back to back.
TEST(AnotherProgram, SavingTheFileInPlaceNeverLeavesAnythingButTheTwoStates) {
  using std::chrono::microseconds;
  const int kRuns = windowsPaths ? 100 : 300;
  const int kAimed = 30; // the last one's first save is minutes away
  testing_support::FrameworkRoot root;
  root.Write(kTwoSlots, kDescription);
  testing_support::Run run;
  if (!launcherPath.empty())
    run.argv.push_back(launcherPath);
  run.argv.push_back(toolPath);
  run.argv.push_back(Native(root.description));
  run.root = Native(root.root) + Separator();
  const std::string eol = windowsPaths ? "\r\n" : "\n";
  const std::string cannotAccess =
      "Can't access file \"" + Native(root.configuration) + "\"" + eol;
  const std::string cannotWrite =
      "Can't write to file \"" + Native(root.configuration) + "\"" + eol;

  int registered = 0, refused = 0;
  for (int r = 0; r < kRuns + kAimed && !testing::Test::HasFailure(); ++r) {
    Saving saving;
    if (r < kRuns) {
      // From almost at once to longer than a run: some runs meet a save,
      // some fit between two.
      saving = {microseconds(0), microseconds(500 + r % 7 * 300),
                microseconds(300 + r % 10 * 1000)};
    } else if (registered == 0) {
      saving = {microseconds(std::int64_t(1) << (r - kRuns)), microseconds(500),
                microseconds(300)};
    } else if (refused == 0) {
      saving = {microseconds(0), microseconds(500 + r % 7 * 300),
                microseconds(0)};
    } else {
      break;
    }
    WriteBytes(root.configuration, kTwoSlots);
    Saver saver(root.configuration, kTwoSlots, saving);
    testing_support::Ran ran = RunProgram(run, root.outputs.path());
    saver.Stop();
    std::string after = ReadBytes(root.configuration).value_or("<none>");
    EXPECT_TRUE(after == kTwoSlots || after == kRegistered)
        << "run " << r << ", status " << ran.status << " " << ran.output << ": "
        << Escaped(after);
    if (ran.status == 0) {
      EXPECT_EQ(ran.output, "") << r;
      ++registered;
    } else {
      EXPECT_EQ(ran.status, 2) << r << ": " << ran.output;
      EXPECT_TRUE(ran.output == cannotAccess || ran.output == cannotWrite)
          << r << ": " << Escaped(ran.output);
      ++refused;
    }
    EXPECT_EQ(ran.errors, "") << r;
    EXPECT_EQ(ListBesideLock(root.korveld), "durivor.ini\n") << r;
  }
  std::printf("beside the saver: %d registered, %d refused\n", registered,
              refused);
  if (!testing::Test::HasFailure()) {
    EXPECT_GE(registered, 1) << "no run got through between the saves";
    EXPECT_GE(refused, 1) << "no run met a save";
  }
}

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"launcher", &launcherPath},
           {"windows-paths", nullptr, &windowsPaths},
           {"holder", &holderPath},
           {"system-tool", &systemToolPath},
           {"dumps", &dumps}},
          "[--launcher=PATH] [--windows-paths] [--holder=PATH] "
          "[--dumps=OURS,SYSTEM] [--system-tool=PATH]",
          [] {
            if (!dumps.empty()) {
              dumpPath = dumps.substr(0, dumps.find(','));
              systemDumpPath = dumps.substr(dumps.find(',') + 1);
            }
            return true;
          }};
}
