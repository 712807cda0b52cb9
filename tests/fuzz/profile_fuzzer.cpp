// libFuzzer target for the POSIX profile layer: any bytes as the file.
//
// The input's first three bytes give the lengths of a section name, a key
// name and a value that follow; the rest is the file. Reads and lists must
// not crash; after a successful write the key reads back as written, every
// other key of every section reads as before, and outside one edited line
// (or the lines inserted) every byte of the file is as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform.h"

namespace {

std::string FilePath() {
  static const std::string path = [] {
    char directory[] = "/tmp/instreg-fuzz-XXXXXX";
    if (!mkdtemp(directory))
      std::abort();
    return std::string(directory) + "/f.ini";
  }();
  return path;
}

std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

std::string Trim(std::string text) {
  const char *blanks = " \t\v\f";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

// What a value reads back as after it was written.
std::string AsRead(std::string value) {
  value = Trim(value);
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
      value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  return value;
}

std::vector<std::string> KeyNames(const std::string &section,
                                  const std::string &path) {
  std::vector<char> buffer(1 << 16, '\0');
  DWORD length =
      GetPrivateProfileStringA(section.c_str(), nullptr, "", buffer.data(),
                               DWORD(buffer.size()), path.c_str());
  Check(length < buffer.size() - 1, "list result within the buffer");
  std::vector<std::string> names;
  for (const char *name = buffer.data(); *name; name += std::strlen(name) + 1)
    names.push_back(name);
  return names;
}

std::string Value(const std::string &section, const std::string &key,
                  const std::string &path) {
  char buffer[256];
  std::memset(buffer, 0x55, sizeof buffer);
  DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "",
                                          buffer, sizeof buffer, path.c_str());
  Check(length < sizeof buffer && buffer[length] == '\0',
        "value zero-terminated within the buffer");
  return buffer;
}

// Every key of every section the file may have, with its value: the
// sections are guessed from the lines, and the layer says which exist.
std::map<std::pair<std::string, std::string>, std::string>
Everything(const std::string &bytes, const std::string &path,
           const std::string &alsoSection) {
  std::vector<std::string> sections = {"", alsoSection};
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", begin);
    if (end == std::string::npos)
      end = bytes.size();
    std::string line = Trim(bytes.substr(begin, end - begin));
    std::size_t close = line.rfind(']');
    if (!line.empty() && line[0] == '[' && close != std::string::npos &&
        close > 0 && line.find('\0') == std::string::npos)
      sections.push_back(Trim(line.substr(1, close - 1)));
    begin = end + 1;
  }
  std::map<std::pair<std::string, std::string>, std::string> values;
  for (const std::string &section : sections)
    for (const std::string &key : KeyNames(section, path))
      values[{section, key}] = Value(section, key, path);
  return values;
}

bool SameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) {
             return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
           };
           return fold(x) == fold(y);
         });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 3)
    return 0;
  std::size_t lengths[3] = {data[0] % 16u, data[1] % 16u, data[2] % 48u};
  std::string input(reinterpret_cast<const char *>(data) + 3, size - 3);
  std::string parts[3];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    parts[i] = input.substr(at, lengths[i]);
    at = std::min(input.size(), at + lengths[i]);
    // Names and values are C strings.
    parts[i] = parts[i].substr(0, parts[i].find('\0'));
  }
  const std::string &section = parts[0], &key = parts[1], &value = parts[2];
  std::string before = input.substr(at);

  std::string path = FilePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << before;
  }
  auto everything = Everything(before, path, Trim(section));
  Value(section, key, path);

  BOOL written = WritePrivateProfileStringA(section.c_str(), key.c_str(),
                                            value.c_str(), path.c_str());
  std::string after = Read(path);
  if (!written) {
    Check(after == before, "a failed write leaves the file as it was");
    return 0;
  }

  Check(Value(section, key, path) == AsRead(value),
        "the key reads back as written");
  for (const auto &[where, old] : everything) {
    if (SameName(Trim(where.first), Trim(section)) &&
        SameName(where.second, Trim(key)))
      continue;
    // A key listed twice reads as its first occurrence, which may be the
    // one written.
    Check(Value(where.first, where.second, path) == old ||
              SameName(where.second, Trim(key)),
          "every other key reads as before");
  }

  // The layer edits its parsed copy in place instead of parsing the file
  // again: a second write, then the copy must read exactly as a fresh
  // parse of the file does.
  std::string second = key + "2";
  WritePrivateProfileStringA(section.c_str(), second.c_str(), value.c_str(),
                             path.c_str());
  WritePrivateProfileStringA("", key.c_str(), value.c_str(), path.c_str());
  std::string edited = Read(path);
  auto fromCopy = Everything(edited, path, Trim(section));
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
  Check(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "touch");
  Check(Everything(edited, path, Trim(section)) == fromCopy,
        "the edited copy reads as the file does");

  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() &&
         before[prefix] == after[prefix])
    ++prefix;
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  std::string replaced = before.substr(prefix, before.size() - prefix - suffix);
  Check(replaced.find_first_of("\r\n") == std::string::npos,
        "only one line changes");
  return 0;
}
