// hold_file [--share=rw|rwd] FILE PROGRAM [ARGUMENT...]
//
// Another program's hold on a file, for the Windows tests: opens FILE for
// reading and writing, sharing it with nobody (or, with --share, for
// reading and writing, and for deletion too, as a program that keeps a file
// open with fopen or a service may), runs PROGRAM with its arguments while
// the file is held, and exits with PROGRAM's status. Standard input, output
// and error pass through.
//
// Only the Windows build makes it; elsewhere the file is empty, so that
// tools run over every source still parse it.
#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One argument as the C runtime's parser reads it back: quoted, with the
// backslashes before a quote doubled.
std::string Quoted(const std::string &argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
    return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

} // namespace

int main(int argc, char *argv[]) {
  DWORD share = 0;
  bool known = true;
  if (argc > 1 && std::strncmp(argv[1], "--share=", 8) == 0) {
    std::string shared = argv[1] + 8;
    known = shared == "rw" || shared == "rwd";
    share = FILE_SHARE_READ | FILE_SHARE_WRITE |
            (shared == "rwd" ? FILE_SHARE_DELETE : 0);
    ++argv;
    --argc;
  }
  if (!known || argc < 3) {
    std::fprintf(
        stderr,
        "usage: hold_file [--share=rw|rwd] FILE PROGRAM [ARGUMENT...]\n");
    return 120;
  }
  HANDLE held =
      CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open %s (%lu)\n", argv[1],
                 GetLastError());
    return 121;
  }

  std::string commandLine = Quoted(argv[2]);
  for (int i = 3; i < argc; ++i)
    commandLine += " " + Quoted(argv[i]);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[2], commandLine.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "hold_file: cannot run %s (%lu)\n", argv[2],
                 GetLastError());
    return 122;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(held);
  return int(status);
}

#endif
