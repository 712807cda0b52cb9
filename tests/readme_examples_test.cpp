// The README's examples, taken from README.md and run as a reader would
// run them: the registration whose before and after it shows, the Debian
// package's prerm, and, under Wine (--launcher), the installer's batch
// file, which the zip's README.txt and the manual show too. A block is
// found by its fence's words ("```sh prerm"): an edit that breaks an
// example, or drops its words, fails here.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::RunProgram;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

namespace {

std::string sourceDir;
std::string launcherPath;

std::string Source(const std::string &name) {
  std::optional<std::string> bytes = ReadBytes(fs::path(sourceDir) / name);
  if (!bytes)
    ADD_FAILURE() << "cannot read " << name << " in " << sourceDir;
  return bytes.value_or("");
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The lines of the README's block whose fence reads "```" + words.
std::string Block(const std::string &words) {
  std::string block;
  bool inside = false;
  for (const std::string &line : Lines(Source("README.md"))) {
    if (inside && line == "```")
      return block;
    if (inside)
      block += line + "\n";
    inside = inside || line == "```" + words;
  }
  ADD_FAILURE() << "README.md has no whole block ```" << words;
  return "";
}

std::string WithCrlf(const std::string &text) {
  std::string crlf;
  for (char c : text)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A copy of the tool, as the quick start leaves it in build/.
void CopyTool(const fs::path &to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(testing_support::toolPath, to);
}

// The README's example: the description is the examples' own, its diff's
// "-" side the examples' configuration, its "+" side what the registration
// leaves, in the file's CRLF; taking it back gives the original again.
TEST(ReadmeExample, RegistersAsTheDiffShowsAndTakesItBack) {
  EXPECT_EQ(Block("ini examples/instr.ini"),
            WithoutCr(Source("examples/instr.ini")));
  std::string before, after;
  for (const std::string &line : Lines(Block("diff durivor.ini"))) {
    // An editor may drop the blank that marks an empty context line.
    std::string text = line.empty() ? "" : line.substr(1);
    char mark = line.empty() ? ' ' : line[0];
    ASSERT_TRUE(mark == ' ' || mark == '-' || mark == '+') << line;
    if (mark != '+')
      before += text + "\n";
    if (mark != '-')
      after += text + "\n";
  }
  const std::string configuration = "examples/vxipnp/WINNT/KORVELD/durivor.ini";
  std::string original = Source(configuration);
  ASSERT_EQ(before, WithoutCr(original));

  ScratchDir clone;
  fs::copy(fs::path(sourceDir) / "examples", clone.path() / "examples",
           fs::copy_options::recursive);
  CopyTool(clone.path() / "build" / "instreg");
  const fs::path registered =
      clone.path() / "build/vxipnp/WINNT/KORVELD/durivor.ini";
  struct Step {
    const char *block;
    std::string file; // what the file holds afterwards
  };
  const Step steps[] = {{"sh register", WithCrlf(after)},
                        {"sh unregister", original}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.block);
    auto ran = RunProgram({{"/bin/sh", "-e", "-c", Block(step.block)},
                           std::nullopt,
                           testing_support::Output::kCaptured,
                           clone.path().string()},
                          clone.path());
    EXPECT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(ReadBytes(registered), step.file);
  }
}

// The prerm, run by dpkg's rules below a scratch root (DPKG_ROOT), with
// instreg on the path as the package installs it.
TEST(ReadmeExample, PrermTakesBackItsOwnAndGoesOnWhereTheReadmeSays) {
  const std::string framework = "[DEFINES]\r\nNumOfInstr=1\r\n\r\n"
                                "[INSTR1]\r\nModelCode=KV1010\r\n";
  const std::string registered = "[DEFINES]\r\nNumOfInstr=2\r\n\r\n"
                                 "[INSTR1]\r\nModelCode=KV1010\r\n\r\n"
                                 "[INSTR2]\r\nModelCode=KV3320\r\n"
                                 "Driver=kv3320_64.dll\r\n";
  const std::string anotherProduct = "[DEFINES]\r\nNumOfInstr=2\r\n\r\n"
                                     "[INSTR1]\r\nModelCode=KV1010\r\n\r\n"
                                     "[INSTR2]\r\nModelCode=KV3320\r\n"
                                     "Driver=other_64.dll\r\n";
  const std::string withoutSlot1 = "[DEFINES]\r\nNumOfInstr=2\r\n\r\n"
                                   "[INSTR2]\r\nModelCode=KV3320\r\n"
                                   "Driver=kv3320_64.dll\r\n";
  struct Case {
    const char *name;
    const char *action;                // prerm's first argument
    std::optional<std::string> before; // nullopt: no durivor.ini
    int status;
    std::optional<std::string> after;
    const char *errors;
  };
  const Case cases[] = {
      {"its own registration goes", "remove", registered, 0, framework, ""},
      {"another product's stays", "remove", anotherProduct, 0, anotherProduct,
       "kv3320: another registration of the KV-3320 is left\n"},
      {"no framework, nothing to take back", "remove", std::nullopt, 0,
       std::nullopt, ""},
      {"an unusable configuration fails the removal", "remove", withoutSlot1, 1,
       withoutSlot1, ""},
      {"an upgrade keeps the registration", "upgrade", registered, 0,
       registered, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path root = scratch.path() / "root";
    const fs::path configuration =
        root / "opt/vxipnp/WINNT/KORVELD/durivor.ini";
    fs::create_directories(configuration.parent_path());
    fs::create_directories(root / "usr/share/kv3320");
    WriteBytes(root / "usr/share/kv3320/instr.ini",
               "[INSTR]\r\nModelCode=KV3320\r\nDriver=kv3320_64.dll\r\n");
    if (c.before)
      WriteBytes(configuration, *c.before);
    CopyTool(scratch.path() / "bin" / "instreg");
    WriteBytes(scratch.path() / "prerm", Block("sh prerm"));
    const char *path = std::getenv("PATH");
    testing_support::Run prerm;
    prerm.argv = {"/usr/bin/env",
                  "DPKG_ROOT=" + root.string(),
                  "PATH=" + (scratch.path() / "bin").string() + ":" +
                      (path ? path : "/usr/bin:/bin"),
                  "/bin/sh",
                  (scratch.path() / "prerm").string(),
                  c.action};
    auto ran = RunProgram(prerm, scratch.path());
    EXPECT_EQ(ran.status, c.status) << ran.output << ran.errors;
    EXPECT_EQ(ran.errors, c.errors);
    EXPECT_EQ(ReadBytes(configuration), c.after);
  }
}

std::string WindowsPath(const fs::path &path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

// The lines that the zip's README.txt indents after the line holding name.
std::string IndentedAfter(const std::string &text, const std::string &name) {
  std::string shown;
  bool after = false;
  for (const std::string &line : Lines(text)) {
    bool indented = line.rfind("    ", 0) == 0;
    if (after && indented)
      shown += line.substr(4) + "\n";
    else if (!shown.empty())
      break;
    after = after || line.find(name) != std::string::npos;
  }
  return shown;
}

// The lines of the manual's first example (.EX to .EE) after name, with
// its escapes undone.
std::string ManualExampleAfter(const std::string &troff,
                               const std::string &name) {
  std::size_t at = troff.find(name);
  if (at == std::string::npos ||
      (at = troff.find("\n.EX\n", at)) == std::string::npos)
    return "";
  at += 5;
  std::string shown = troff.substr(at, troff.find("\n.EE\n", at) + 1 - at);
  for (const char *escape : {"\\e", "\\-"})
    for (std::size_t i = 0; (i = shown.find(escape, i)) != std::string::npos;)
      shown.replace(i, 2, escape[1] == 'e' ? "\\" : "-"), ++i;
  return shown;
}

TEST(ReadmeBatch, IsTheOneTheZipAndTheManualShow) {
  std::string batch = Block("bat install.bat");
  ASSERT_NE(batch, "");
  EXPECT_EQ(IndentedAfter(Source("doc/README-windows.txt"),
                          "From a batch file that ships"),
            batch);
  EXPECT_EQ(ManualExampleAfter(Source("doc/instreg.1.in"),
                               "An installer's batch file that ships"),
            batch);
}

// The batch file under Wine's cmd, beside instreg.exe and the description
// in a folder with spaces: its status is instreg's, its line instreg's and
// its own. Without VXIPNPPATH it takes C:\VXIPNP\, which the test makes in
// the tests' Wine prefix and removes again.
TEST(ReadmeBatch, RegistersAndPassesTheStatusOnUnderWine) {
  if (launcherPath.empty())
    GTEST_SKIP() << "needs --launcher, Wine's";
  const char *prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr) << "the tests' Wine prefix";
  const std::string framework = "[DEFINES]\r\nNumOfInstr=1\r\n\r\n"
                                "[INSTR1]\r\nModelCode=KV1010\r\n";
  const std::string registered = "[DEFINES]\r\nNumOfInstr=2\r\n\r\n"
                                 "[INSTR1]\r\nModelCode=KV1010\r\n\r\n"
                                 "[INSTR2]\r\nModelCode=KV3320\r\n"
                                 "Driver=kv3320_64.dll\r\n";
  ScratchDir scratch;
  const fs::path folder = scratch.path() / "KV3320 setup";
  fs::create_directories(folder);
  fs::copy_file(testing_support::toolPath, folder / "instreg.exe");
  WriteBytes(folder / "instr.ini",
             "[INSTR]\r\nModelCode=KV3320\r\nDriver=kv3320_64.dll\r\n");
  WriteBytes(folder / "install.bat", WithCrlf(Block("bat install.bat")));
  const fs::path systemRoot = fs::path(prefix) / "drive_c/VXIPNP";
  fs::remove_all(systemRoot);
  struct Case {
    const char *name;
    std::optional<std::string> root; // VXIPNPPATH, nullopt: unset
    fs::path configuration;
    bool framework;
    int status;
    std::string output; // with the configuration's path for %s
  };
  const fs::path given = scratch.path() / "framework";
  const Case cases[] = {
      {"VXIPNPPATH given", WindowsPath(given) + "\\", given, true, 0, ""},
      {"no configuration: instreg's line and the batch file's",
       WindowsPath(given) + "\\", given, false, 2,
       "Can't access file \"%s\"\r\ninstreg failed with status 2\r\n"},
      {"VXIPNPPATH unset: C:\\VXIPNP\\", std::nullopt, systemRoot, true, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.configuration / "WINNT/KORVELD/durivor.ini";
    fs::remove_all(c.configuration);
    fs::create_directories(file.parent_path());
    if (c.framework)
      WriteBytes(file, framework);
    testing_support::Run batch;
    batch.argv = {launcherPath, "cmd", "/c",
                  WindowsPath(folder / "install.bat")};
    batch.root = c.root;
    auto ran = RunProgram(batch, scratch.path());
    std::string output = c.output;
    if (std::size_t at = output.find("%s"); at != std::string::npos)
      output.replace(at, 2,
                     c.root ? *c.root + "WINNT\\KORVELD\\durivor.ini"
                            : "C:\\VXIPNP\\WINNT\\KORVELD\\durivor.ini");
    EXPECT_EQ(ran.status, c.status) << ran.errors;
    EXPECT_EQ(ran.output, output);
    EXPECT_EQ(ReadBytes(file), c.framework
                                   ? std::optional<std::string>(
                                         c.status == 0 ? registered : framework)
                                   : std::nullopt);
  }
  fs::remove_all(systemRoot);
}

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"sources", &sourceDir}, {"launcher", &launcherPath}},
          "--sources=DIR [--launcher=PATH]",
          [] { return !sourceDir.empty(); }};
}
