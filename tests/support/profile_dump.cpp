// profile_dump FILE: every key of every section of FILE with its value, one
// "[section] key=value" line each, as the profile API in use reads them:
// the project's own, or built with INSTREG_SYSTEM_PROFILE_API the system's.
// The end-to-end table compares the two on every file the tool wrote, since
// the framework's other programs read it through the system's API.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/profile_api.h"

namespace {

// The section names, from the header lines, as the reader takes them.
std::vector<std::string> Sections(const std::string &bytes) {
  std::vector<std::string> sections = {""};
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string::npos)
      end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    std::size_t open = line.find_first_not_of(" \t");
    std::size_t close = line.rfind(']');
    if (open != std::string::npos && line[open] == '[' &&
        close != std::string::npos && close > open)
      sections.push_back(line.substr(open + 1, close - open - 1));
    at = end + 1;
  }
  return sections;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  static char names[1 << 16];
  for (const std::string &section : Sections(bytes)) {
    std::memset(names, 0, sizeof names);
    GetPrivateProfileStringA(section.c_str(), nullptr, "", names, sizeof names,
                             argv[1]);
    for (const char *key = names; *key; key += std::strlen(key) + 1) {
      char value[256];
      GetPrivateProfileStringA(section.c_str(), key, "", value, sizeof value,
                               argv[1]);
      std::printf("[%s] %s=%s\n", section.c_str(), key, value);
    }
  }
  return 0;
}
