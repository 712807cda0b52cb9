// instreg: registers an instrument model in the instrument configuration
// file. Usage: instreg [description-file]
//
// Without an argument the description is instr.ini beside the program.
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

} // namespace

int main(int argc, char *argv[]) {
  // The status tells what happened, also when nobody reads the line.
  KeepRunningOnBrokenPipe();

  if (argc >= 2) {
    if (std::strlen(argv[1]) >= sizeof sourcePath) {
      std::printf("Error reading source file \"%s\" (%d)\n", argv[1],
                  int(ERROR_FILENAME_EXCED_RANGE));
      return kSourceFailed;
    }
    std::strcpy(sourcePath, argv[1]);
  } else if (!FindDefaultSource()) {
    std::printf("Can't find instr.ini\n");
    return kSourceFailed;
  }

  std::memset(value, 0, sizeof value);
  SetLastError(ERROR_SUCCESS);
  GetPrivateProfileStringA("INSTR", "ModelCode", "", value, sizeof value,
                           sourcePath);
  if (value[0] == '\0') {
    DWORD error = GetLastError();
    std::printf("Error reading source file \"%s\" (%d)\n", sourcePath,
                int(error));
    return kSourceFailed;
  }
  std::memcpy(modelCode, value, sizeof modelCode);

  return RegisterInstrument(sourcePath, modelCode);
}
