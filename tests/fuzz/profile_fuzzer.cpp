// libFuzzer target for the POSIX profile layer: any bytes as the file.
// A file that starts with FF FE, the one UTF-16 byte order mark Windows
// knows, is checked as the text it holds (Comparable), and must keep a last
// odd byte.
//
// The input's first three bytes give the lengths of a section name, a key
// name and a value that follow; the rest is the file. Reads and lists must
// not crash; after a successful write the key reads back as written (where
// its names read back as themselves: a tab around one, or a ']' in a
// section's, is written but names another, as on Windows), every
// other key of every section reads as before, every other line reads as
// the same line (also after further writes through the parsed copy), and
// outside one edited line (or the lines inserted) every byte of the file is
// as it was.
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

std::string Trim(std::string text, const char *blanks = " \t\v\f") {
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

// A name as a call takes it: only the spaces around it dropped.
std::string AsGiven(const std::string &name) {
  return Trim(name, " ");
}

// The name of a header line (its first non-blank is '['): up to the first
// ']', or the line's end.
std::string HeaderNameOf(const std::string &line) {
  std::string text = Trim(line);
  return Trim(text.substr(1, text.find(']', 1) - 1));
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
    if (!line.empty() && line[0] == '[' && line.find('\0') == std::string::npos)
      sections.push_back(HeaderNameOf(line));
    begin = end + 1;
  }
  std::map<std::pair<std::string, std::string>, std::string> values;
  for (const std::string &section : sections)
    for (const std::string &key : KeyNames(section, path))
      values[{section, key}] = Value(section, key, path);
  return values;
}

// The text of a UTF-16 file (after its byte order mark, without a last
// odd byte) as one byte per character, for the checks made on lines: a
// character of Windows-1252 as its byte, the layer's code page on Linux,
// any other as an escape that holds no line break, bracket, '=' or blank.
// Any other file as it is.
std::string Comparable(const std::string &bytes) {
  if (bytes.compare(0, 2, "\xFF\xFE") != 0)
    return bytes;
  static const char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    unsigned unit = static_cast<unsigned char>(bytes[i + 1]) << 8 |
                    static_cast<unsigned char>(bytes[i]);
    int byte = -1;
    if (unit < 0x80 || (unit >= 0xA0 && unit < 0x100))
      byte = int(unit);
    for (int j = 0; j < 32 && byte < 0; ++j)
      if (kHigh[j] == unit)
        byte = 0x80 + j;
    if (byte >= 0) {
      text.push_back(char(byte));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\x7F{%04X}", unit);
      text += escape;
    }
  }
  return text;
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

// Whether the file starts with FF FE: Comparable gives its text.
bool IsUtf16(const std::string &bytes) {
  return bytes.compare(0, 2, "\xFF\xFE") == 0;
}

// The lines of a file as the reader splits them (CRLF, LF and a lone CR
// each end one), without their endings. A UTF-8 byte order mark is text
// of the first line, as Windows reads it.
std::vector<std::string> Lines(const std::string &bytes) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", begin);
    if (end == std::string::npos)
      end = bytes.size();
    lines.push_back(bytes.substr(begin, end - begin));
    begin = end + (bytes.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

bool IsHeader(const std::string &line) {
  std::string text = Trim(line);
  return !text.empty() && text[0] == '[';
}

// The header of section, as a reader finds it or as a write makes it.
bool IsHeaderOf(const std::string &line, const std::string &section) {
  return IsHeader(line) && (SameName(HeaderNameOf(line), Trim(section)) ||
                            Trim(line) == "[" + AsGiven(section) + "]");
}

bool IsKeyLineOf(const std::string &line, const std::string &key) {
  std::string text = Trim(line);
  std::size_t equals = text.find('=');
  return !text.empty() && text[0] != ';' && !IsHeader(text) &&
         equals != std::string::npos &&
         SameName(Trim(text.substr(0, equals)), key);
}

// After a write of key into section: every line of the file reads as it
// did, but for the one line of that key, which may have been replaced, and
// the lines inserted, which are only that key's line, the section's header
// and blank lines. A line break added to a last line that lacked one does
// not change it as a line.
void CheckLinesKept(const std::string &before, const std::string &after,
                    const std::string &section, const std::string &key) {
  std::vector<std::string> old = Lines(before), now = Lines(after);
  std::size_t prefix = 0;
  while (prefix < old.size() && prefix < now.size() &&
         old[prefix] == now[prefix])
    ++prefix;
  std::size_t suffix = 0;
  while (suffix < old.size() - prefix && suffix < now.size() - prefix &&
         old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix])
    ++suffix;
  std::size_t removed = old.size() - prefix - suffix;
  Check(removed <= 1, "at most one line is replaced");
  Check(removed == 0 || IsKeyLineOf(old[prefix], Trim(key)),
        "the line replaced is the key's");
  for (std::size_t i = prefix; i < now.size() - suffix; ++i)
    Check(Trim(now[i]).empty() || IsHeaderOf(now[i], section) ||
              IsKeyLineOf(now[i], Trim(key)),
          "only the key's line, its header and blank lines are inserted");
}

// Writes and checks the write's result: a failure changes nothing; after
// a success the key reads back and the other lines are kept.
bool WriteAndCheck(const std::string &section, const std::string &key,
                   const std::string &value, const std::string &path) {
  std::string before = Read(path);
  BOOL written = WritePrivateProfileStringA(section.c_str(), key.c_str(),
                                            value.c_str(), path.c_str());
  std::string after = Read(path);
  if (!written) {
    Check(after == before, "a failed write leaves the file as it was");
    return false;
  }
  std::string given = AsGiven(section);
  bool readsBack = given == Trim(given) &&
                   given.find(']') == std::string::npos &&
                   AsGiven(key) == Trim(key);
  Check(!readsBack || Value(section, key, path) == AsRead(value),
        "the key reads back as written");
  if (IsUtf16(before)) {
    Check(Comparable(after) != after, "a UTF-16 file stays UTF-16");
    Check(before.size() % 2 == after.size() % 2 &&
              (before.size() % 2 == 0 || before.back() == after.back()),
          "a UTF-16 file's last odd byte stays last");
  }
  CheckLinesKept(Comparable(before), Comparable(after), section, key);
  return true;
}

// The section of the last header line: a key written there follows what
// a new section at the end was put after.
std::string LastSection(const std::string &bytes) {
  std::string last;
  for (const std::string &line : Lines(bytes)) {
    std::string text = Trim(line);
    if (IsHeader(text) && text.find('\0') == std::string::npos)
      last = HeaderNameOf(text);
  }
  return last;
}

// What an input stands for: three lengths, then the section, key and value
// (each cut at its first NUL: names and values are C strings), then the
// file's bytes.
struct Case {
  std::string section, key, value, before;
};

Case Split(const std::uint8_t *data, std::size_t size) {
  std::size_t lengths[3] = {data[0] % 16u, data[1] % 16u, data[2] % 48u};
  std::string input(reinterpret_cast<const char *>(data) + 3, size - 3);
  std::string parts[3];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    parts[i] = input.substr(at, lengths[i]);
    at = std::min(input.size(), at + lengths[i]);
    parts[i] = parts[i].substr(0, parts[i].find('\0'));
  }
  return {parts[0], parts[1], parts[2], input.substr(at)};
}

// The bytes a write replaced, between the prefix and the suffix it kept,
// lie within one line.
void CheckOneLineChanged(const std::string &before, const std::string &after) {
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 3)
    return 0;
  const auto [section, key, value, before] = Split(data, size);

  std::string path = FilePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << before;
  }
  auto everything = Everything(Comparable(before), path, Trim(section));
  Value(section, key, path);

  if (!WriteAndCheck(section, key, value, path))
    return 0;
  std::string after = Read(path);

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

  // A file edited by writes must place new lines as a fresh file of the
  // same bytes would: more writes, into the section written, the keys
  // before any header and the section that ended the file before; then
  // the file, its times changed, must read exactly as before.
  std::string second = key + "2";
  WriteAndCheck(section, second, value, path);
  WriteAndCheck("", key, value, path);
  WriteAndCheck(LastSection(Comparable(before)), second, value, path);
  std::string edited = Comparable(Read(path));
  auto fromCopy = Everything(edited, path, Trim(section));
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
  Check(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "touch");
  Check(Everything(edited, path, Trim(section)) == fromCopy,
        "the edited copy reads as the file does");

  CheckOneLineChanged(Comparable(before), Comparable(after));
  return 0;
}
