// Scratch directories and whole-file access for the tests.
#ifndef INSTREG_TESTS_FILES_H
#define INSTREG_TESTS_FILES_H

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The path of name inside the directory, as the platform spells paths.
  std::string operator/(const std::string &name) const;

private:
  std::filesystem::path path_;
};

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> ReadBytes(const std::filesystem::path &path);
void WriteBytes(const std::filesystem::path &path, const std::string &bytes);

// text in UTF-16: little endian, as Windows' tools write files, or big
// endian, which Windows reads as bytes of the code page.
std::string Utf16(const std::u16string &text, bool bigEndian = false);

// A profile file read by the tests themselves rather than by the layer
// under test: its sections in file order, "" first for the keys before any
// header, each with its key lines in order. A header line is taken as the
// reader takes it ("[" after any blanks, to the first "]" or the line's
// end, its name trimmed of blanks); a key line is one with "=" that is no
// comment, split at its first "=", nothing trimmed. Lines end at CR or LF. A
// UTF-16 file (starting FF FE, the one mark Windows knows) is read from the
// characters below 256, each as its byte.
struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};
std::vector<Section> ReadSections(const std::string &bytes);

// The names of ReadSections, in file order.
std::vector<std::string> SectionNames(const std::string &bytes);

// The names in a directory, sorted, one per line.
std::string ListDirectory(const std::filesystem::path &path);

// The names in a directory as ListDirectory gives them, but for the lock
// file that a run of either build keeps beside durivor.ini once it has
// taken the lock.
std::string ListBesideLock(const std::filesystem::path &path);

} // namespace testing_support

#endif
