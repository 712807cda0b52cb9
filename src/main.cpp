// instreg: registers an instrument model in the instrument configuration
// file. Usage: instreg [description-file], or instreg --help | --version
//
// Without an argument the description is instr.ini beside the program.
// --help or --version as the only argument prints the usage or the version
// instead; a description file named like one is given with its directory.
// Exit status 0 registered, 1 the description file was unusable, 2 the
// configuration file was missing, unreadable or not writable; each failure
// prints one line on standard output.
#include <cstdio>
#include <cstring>

#include "RegisterInstrument.h"
#include "platform.h"

namespace {

constexpr int kSourceFailed = 1;

char sourcePath[1024];
char value[256];
char modelCode[256];

// The description beside the program: its directory followed by instr.ini.
bool FindDefaultSource() {
  DWORD length = GetModuleFileNameA(nullptr, sourcePath, sizeof sourcePath);
  if (length == 0 || length >= sizeof sourcePath)
    return false;
  char *separator = std::strrchr(sourcePath, kDirSeparator);
  if (separator == nullptr)
    return false;
  *separator = '\0';
  int total =
      std::snprintf(separator, sizeof sourcePath - (separator - sourcePath),
                    "%sinstr.ini", kDirSeparatorText);
  return total >= 0 &&
         std::size_t(separator - sourcePath) + std::size_t(total) <
             sizeof sourcePath;
}

// Prints the usage for --help (and for "/?" where that is the system's
// convention) or the version for --version, given as the only argument. Any
// other command line names a description file as it always has, so a file
// called --help is still reachable as ./--help.
bool AnsweredOption(int argc, char *argv[]) {
  if (argc != 2)
    return false;
  const char *option = argv[1];
  if (std::strcmp(option, "--version") == 0) {
    PrintOutput("instreg %s\n", INSTREG_VERSION);
    return true;
  }
  if (std::strcmp(option, "--help") != 0 &&
      !(kSlashQuestionAsksForHelp && std::strcmp(option, "/?") == 0))
    return false;
  const char *s = kDirSeparatorText;
  PrintOutput(
      "Usage: instreg [description-file]\n"
      "       instreg %s\n"
      "\n"
      "Registers the instrument model described by section [INSTR] of\n"
      "description-file in the instrument configuration file. Without\n"
      "description-file, instr.ini in the program's own directory is used.\n"
      "Further arguments are ignored; give a file named like an option with\n"
      "its directory, as in .%s--help.\n"
      "\n"
      "VXIPNPPATH  the framework root, ending with %s: the configuration file\n"
      "            is VXIPNPPATH followed by WINNT%sKORVELD%sdurivor.ini.\n"
      "\n"
      "Exit status: 0 registered; 1 the description file could not be used;\n"
      "2 the configuration file was missing, unusable or not writable.\n"
      "Each failure prints one line on standard output.\n",
      kSlashQuestionAsksForHelp ? "--help | /? | --version"
                                : "--help | --version",
      s, s, s, s);
  return true;
}

} // namespace

int main(int argc, char *argv[]) {
  // The status tells what happened, also when nobody reads the line.
  KeepRunningOnBrokenPipe();

  if (AnsweredOption(argc, argv))
    return 0;
  if (argc >= 2) {
    if (std::strlen(argv[1]) >= sizeof sourcePath) {
      PrintOutput("Error reading source file \"%s\" (%d)\n", argv[1],
                  int(ERROR_FILENAME_EXCED_RANGE));
      return kSourceFailed;
    }
    std::strcpy(sourcePath, argv[1]);
  } else if (!FindDefaultSource()) {
    PrintOutput("Can't find instr.ini\n");
    return kSourceFailed;
  }

  // One registration is one transaction: the description is read once, so
  // that the model code that chooses the slot is the one copied into it, and
  // the configuration is replaced once, or not at all.
  BeginProfileTransaction();
  std::memset(value, 0, sizeof value);
  SetLastError(ERROR_SUCCESS);
  GetPrivateProfileStringA("INSTR", "ModelCode", "", value, sizeof value,
                           sourcePath);
  if (value[0] == '\0') {
    DWORD error = GetLastError();
    PrintOutput("Error reading source file \"%s\" (%d)\n", sourcePath,
                int(error));
    return kSourceFailed;
  }
  std::memcpy(modelCode, value, sizeof modelCode);

  return RegisterInstrument(sourcePath, modelCode);
}
