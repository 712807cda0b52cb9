/*
 * Gives tests throwaway directories, byte-exact file access, and a small profile reader of their
 * own to check results against. Files are opened in binary mode, so line endings and byte order
 * marks reach the parser as stored. ReadSections works on bytes already in memory and SectionNames
 * is drawn from it, just as ListBesideLock filters what ListDirectory returns.
 */
#include "files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("instreg-test-" + std::to_string(random()));
    // False means the directory already exists, so another number is tried; other failures throw
    // from here at once.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  // The error_code overloads keep filesystem errors from throwing out of the destructor. The
  // iterator enters a directory only on the increment after visiting it, so the added permissions
  // come in time. Symlinks are skipped because fs::permissions would follow them to their targets.
  std::error_code ignored;
  // Read-only entries left by a test must not keep the tree from going.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string &name) const {
  return (path_ / name).string();
}

std::optional<std::string> ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // Stream buffer iterators skip no whitespace, and an empty file gives an empty string rather
  // than nullopt.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing brings out an error still hidden in the buffer, which the stream's destructor would
  // swallow; a failed open ends up here too.
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

std::string ListDirectory(const fs::path &path) {
  std::vector<std::string> names;
  // Directory iteration has no specified order, hence the sort below.
  for (const auto &entry : fs::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const auto &name : names)
    listing += name + "\n";
  return listing;
}

std::string Utf16(const std::u16string &text, bool bigEndian) {
  std::string bytes;
  for (char16_t unit : text) {
    // U+20AC becomes AC 20 in little endian and 20 AC in big endian; no byte order mark is added.
    char high = char(unit >> 8), low = char(unit & 0xFF);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

std::vector<Section> ReadSections(const std::string &file) {
  std::string bytes = file;
  if (file.compare(0, 2, "\xFF\xFE") == 0) {
    bytes.clear();
    // Starts past the mark; an odd last byte is dropped. The unit 0x0041 becomes "A", while 0x20AC
    // becomes "?".
    for (std::size_t i = 2; i + 1 < file.size(); i += 2) {
      unsigned unit = static_cast<unsigned char>(file[i + 1]) << 8 |
                      static_cast<unsigned char>(file[i]);
      bytes += unit < 256 ? char(unit) : '?';
    }
  }
  // The unnamed first section makes sections.back() valid for keys that come before any header.
  std::vector<Section> sections(1);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string::npos)
      end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    // CR LF yields an extra empty line, which matches neither branch below.
    at = end + 1;
    const char *blanks = " \t\v\f";
    std::size_t open = line.find_first_not_of(blanks);
    std::size_t equals = line.find('=');
    if (open != std::string::npos && line[open] == '[') {
      std::string name = line.substr(open + 1);
      name = name.substr(0, name.find(']'));
      name.erase(0, name.find_first_not_of(blanks));
      // For an all-blank name the erase above has emptied it; npos + 1 then wraps to 0, which is
      // still a valid position.
      name.erase(name.find_last_not_of(blanks) + 1);
      sections.push_back({name, {}});
    } else if (equals != std::string::npos && line[0] != ';')
      sections.back().keys.emplace_back(line.substr(0, equals),
                                        line.substr(equals + 1));
  }
  return sections;
}

std::vector<std::string> SectionNames(const std::string &bytes) {
  std::vector<std::string> names;
  for (const Section &section : ReadSections(bytes))
    names.push_back(section.name);
  return names;
}

std::string ListBesideLock(const std::filesystem::path &path) {
  std::string names = ListDirectory(path);
  // The newline makes the comparison cover the whole name, and the sort puts the leading dot ahead
  // of letters and digits.
  const std::string lock = ".durivor.ini.lck\n";
  if (names.compare(0, lock.size(), lock) == 0)
    names.erase(0, lock.size());
  return names;
}

} // namespace testing_support
