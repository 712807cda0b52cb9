// instreg: registers an instrument model in the instrument configuration
// file, takes a registration back, or undoes one.
//
//   instreg [description-file]
//   instreg [--root DIR] [--undo-file FILE] [description-file]
//   instreg [--root DIR] --unregister [description-file]
//   instreg [--root DIR] --undo FILE
//   instreg --help | --version
//
// Without a description file the description is instr.ini beside the
// program. Options come first, and only when the first argument is one;
// --help or --version only as the only argument. A description named like
// an option is given with its directory. The exit statuses are in Run.h;
// each failure prints one line on standard output.
#include <cstdio>
#include <cstring>

#include "RegisterInstrument.h"
#include "Run.h"
#include "Undo.h"
#include "UnregisterInstrument.h"

namespace {

char sourcePath[kPathBytes];
char value[kValueBytes];
char modelCode[kValueBytes];
char keyNames[kKeyNameListBytes];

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
      "Usage: instreg [--root DIR] [--undo-file FILE] [description-file]\n"
      "       instreg [--root DIR] --unregister [description-file]\n"
      "       instreg [--root DIR] --undo FILE\n"
      "       instreg %s\n"
      "\n"
      "Registers the instrument model described by section [INSTR] of\n"
      "description-file in the instrument configuration file. Without\n"
      "description-file, instr.ini in the program's own directory is used.\n"
      "Options are read only when the first argument is one, and come before\n"
      "description-file; further arguments are ignored. Give a file named\n"
      "like an option with its directory, as in .%s--help.\n"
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
      "VXIPNPPATH  the framework root, ending with %s: the configuration file\n"
      "            is VXIPNPPATH followed by WINNT%sKORVELD%sdurivor.ini.\n"
      "\n"
      "Exit status: 0 done; 1 the description file or FILE could not be\n"
      "used; 2 the configuration file was missing, unusable or not writable,\n"
      "or FILE could not be made or removed; 3 a registration of the model\n"
      "is left, or the configuration changed since FILE was made, or a later\n"
      "run filled a slot above the one the undo would free; 4 options that\n"
      "do not go together, or one without its value. Each failure prints\n"
      "one line on standard output.\n",
      kSlashQuestionAsksForHelp ? "--help | /? | --version"
                                : "--help | --version",
      s, s, s, s);
  return true;
}

// What the command line asks for: the options, while arguments are, from
// the first on; *next is the argument after them.
enum class Action { kRegister, kUnregister, kUndo };

int ReadOptions(int argc, char *argv[], Action *action, const char **undo,
                int *next) {
  struct Option {
    const char *name;
    const char **value; // nullptr: --unregister, which takes none
  };
  const char *unregister = nullptr;
  const Option options[] = {{"--unregister", nullptr},
                            {"--undo", undo},
                            {"--undo-file", &runOptions.undoFile},
                            {"--root", &runOptions.root}};
  int i = 1;
  for (; i < argc; ++i) {
    const Option *option = nullptr;
    for (const Option &o : options)
      if (std::strcmp(argv[i], o.name) == 0)
        option = &o;
    if (option == nullptr)
      break;
    const char **value = option->value ? option->value : &unregister;
    if (*value != nullptr)
      return OptionGivenTwice(option->name);
    if (option->value == nullptr) {
      unregister = option->name;
    } else if (i + 1 == argc) {
      return OptionNeedsValue(option->name);
    } else {
      *value = argv[++i];
    }
  }
  if (*undo != nullptr && unregister != nullptr)
    return OptionsDoNotGo("--undo", "--unregister");
  if (*undo != nullptr && runOptions.undoFile != nullptr)
    return OptionsDoNotGo("--undo", "--undo-file");
  if (unregister != nullptr && runOptions.undoFile != nullptr)
    return OptionsDoNotGo("--unregister", "--undo-file");
  *action = *undo != nullptr ? Action::kUndo
            : unregister     ? Action::kUnregister
                             : Action::kRegister;
  *next = i;
  return kDone;
}

// Reads the description whole, in the run's transaction, before anything
// of the configuration: its model code, its key names and every value, so
// that a description that cannot be read fails here, with status 1, and
// the reads under the lock come from the run's copy of it.
int ReadDescription() {
  std::memset(value, 0, sizeof value);
  SetLastError(ERROR_SUCCESS);
  GetPrivateProfileStringA("INSTR", "ModelCode", "", value, sizeof value,
                           sourcePath);
  if (value[0] == '\0')
    return CannotReadSource(sourcePath, GetLastError());
  std::memcpy(modelCode, value, sizeof modelCode);

  // Names cut off at the end of the list must not become keys of the slot.
  std::memset(keyNames, 0, sizeof keyNames);
  SetLastError(ERROR_SUCCESS);
  DWORD listLength = GetPrivateProfileStringA("INSTR", nullptr, "", keyNames,
                                              sizeof keyNames, sourcePath);
  if (!KeyNamesFit(listLength))
    return CannotReadSource(sourcePath, ERROR_MORE_DATA);
  // The model code was read from this section a moment ago, so an empty
  // list means the key-name read failed.
  if (keyNames[0] == '\0') {
    DWORD error = GetLastError();
    return CannotReadSource(
        sourcePath, error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error);
  }
  for (const char *key = keyNames; *key != '\0'; key += std::strlen(key) + 1) {
    std::memset(value, 0, sizeof value);
    SetLastError(ERROR_SUCCESS);
    GetPrivateProfileStringA("INSTR", key, "", value, sizeof value, sourcePath);
    DWORD error = GetLastError();
    // A value that cannot be read is not empty: only a key that reads as
    // missing is (0 under Wine for a key missing or empty).
    if (value[0] == '\0' && error != ERROR_SUCCESS)
      return CannotReadSource(sourcePath, error);
  }
  return kDone;
}

} // namespace

int main(int argc, char *argv[]) {
  // The status tells what happened, also when nobody reads the line.
  KeepRunningOnBrokenPipe();

  if (AnsweredOption(argc, argv))
    return 0;
  Action action = Action::kRegister;
  const char *undo = nullptr;
  int next = 1;
  if (int status = ReadOptions(argc, argv, &action, &undo, &next))
    return status;
  if (action == Action::kUndo)
    return UndoRegistration(undo);

  if (next < argc) {
    if (std::strlen(argv[next]) >= sizeof sourcePath)
      return CannotReadSource(argv[next], ERROR_FILENAME_EXCED_RANGE);
    std::strcpy(sourcePath, argv[next]);
  } else if (!FindDefaultSource()) {
    return CannotFindSource();
  }

  // One run is one transaction: the description is read once, so that the
  // model code that chooses the slot is the one copied into it, and the
  // configuration is replaced once, or not at all.
  BeginProfileTransaction();
  if (int status = ReadDescription())
    return status;
  if (action == Action::kUnregister)
    return UnregisterInstrument(sourcePath, modelCode);
  return RegisterInstrument(sourcePath, modelCode);
}
