// The contract of the platform layer, as the tool relies on it: profile
// reads, key-name lists and their truncation, last-error values, writes and
// what they leave in the file, and the process services. Uses nothing but
// platform.h and the standard library, so that it holds for every backend;
// where the POSIX backend does better than the platform on purpose, a row
// gives both answers (ByBackend).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "support/environment.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ByBackend;
using testing_support::Escaped;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

constexpr DWORD kSentinel = 0xdeadbeef;
constexpr char kFill = char(0xAA);

// Whose answer a row's platform answer is. The system's API is observed
// under Wine 8; where Windows 10 and 11 are known to answer otherwise (the
// byte order marks, of which Windows knows only FF FE), the row keeps
// Wine's answer, marked as Wine's own, beside ours, which is Windows'. What
// ours writes there is not read back through Wine's API, which reads such
// a file as Windows does not.
enum class Platform { kAlike, kWineOnly };

// Reads one value into a pre-filled buffer of size bytes; checks that the
// result and the terminator agree.
struct ValueRead {
  DWORD result;
  std::string value;
  DWORD error;
};

ValueRead ReadValue(const std::string &file, const char *section,
                    const char *key, const char *defaultValue = "DEF",
                    DWORD size = 64) {
  std::string buffer(size + 1, kFill);
  SetLastError(kSentinel);
  DWORD result = GetPrivateProfileStringA(section, key, defaultValue,
                                          buffer.data(), size, file.c_str());
  DWORD error = GetLastError();
  EXPECT_LT(result, size);
  EXPECT_EQ(buffer[result], '\0') << "the value must be zero-terminated";
  EXPECT_EQ(buffer[size], kFill) << "wrote past the buffer";
  return {result, buffer.substr(0, result), error};
}

struct ReadCase {
  const char *name;
  std::string file;
  const char *section;
  const char *key;
  std::optional<std::string> value; // nullopt: the default comes back
  // What the platform returns where it differs from value.
  std::optional<std::optional<std::string>> windows = std::nullopt;
  Platform platform = Platform::kAlike;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
  *os << c.name;
}

class ValueReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ValueReads, FindTheValueAsThePlatformDoes) {
  const ReadCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, c.file);
  ValueRead read = ReadValue(file, c.section, c.key);
  std::optional<std::string> expected =
      ByBackend(c.value, c.windows.value_or(c.value));
  EXPECT_EQ(read.value, expected.value_or("DEF")) << Escaped(c.file);
  EXPECT_EQ(read.result, read.value.size());
}

const ReadCase kReadCases[] = {
    {"Plain", "[S]\r\nk=v\r\n", "S", "k", "v"},
    {"NamesWithoutCase", "[Sect]\r\nKey=v\r\n", "sECT", "kEY", "v"},
    {"BlanksAroundNames", "  [ S ]  \r\n\t k \t=\t v w \t\r\n", "S", "k",
     "v w"},
    {"NamesAskedForAreTrimmed", "[S]\r\nk=v\r\n", " S ", " k ", "v"},
    {"VerticalTabAndFormFeedAreBlanks", "[S]\r\nk=\v\f1\f\v\r\n", "S", "k",
     "1"},
    {"DoubleQuotesDropped", "[S]\r\nk=\"v\"\r\n", "S", "k", "v"},
    {"SingleQuotesDropped", "[S]\r\nk='v'\r\n", "S", "k", "v"},
    {"QuotedBlanksKept", "[S]\r\nk=\" v \"\r\n", "S", "k", " v "},
    {"LoneQuoteKept", "[S]\r\nk=\"v\r\n", "S", "k", "\"v"},
    {"OnlyOuterQuotesDropped", "[S]\r\nk=\"a\"b\"\r\n", "S", "k", "a\"b"},
    {"MixedQuotesKept", "[S]\r\nk=\"v'\r\n", "S", "k", "\"v'"},
    {"QuotesInNamesArePartOfThem", "[S]\r\n\"q\"=2\r\n", "S", "\"q\"", "2"},
    // The platform never lists a comment line, but finds it when asked for
    // its text before the '=' by name.
    {"SemicolonLineIsAComment", "[S]\r\n;k=1\r\n", "S", ";k", std::nullopt,
     "1"},
    {"IndentedCommentToo", "[S]\r\n  ;k=1\r\nk=2\r\n", "S", "k", "2"},
    {"HashIsNotAComment", "[S]\r\n#h=1\r\n", "S", "#h", "1"},
    {"NoInlineComments", "[S]\r\nk=v ;c\r\n", "S", "k", "v ;c"},
    {"TextAfterHeaderIgnored", "[T] ;c\r\nk=1\r\n", "T", "k", "1"},
    {"HeaderRunsToLastBracket", "[a]b]\r\nk=1\r\n", "a]b", "k", "1"},
    {"KeyAfterHeaderOnSameLineIsNot", "[V]w=4\r\n", "V", "w", std::nullopt},
    {"UnclosedBracketIsNoHeader", "[S]\r\n[U\r\nk=1\r\n", "S", "k", "1"},
    {"UnclosedBracketWithEqualsIsAKey", "[S]\r\n[U=1\r\n", "S", "[U", "1"},
    {"LineWithoutEqualsIsNoKey", "[S]\r\nk\r\n", "S", "k", std::nullopt},
    {"KeysBeforeAnyHeader", "k=1\r\n[S]\r\n", "", "k", "1"},
    {"FirstSectionWins", "[S]\r\nk=1\r\n[s]\r\nk=2\r\nj=3\r\n", "S", "j",
     std::nullopt},
    {"FirstKeyWins", "[S]\r\nk=1\r\nK=2\r\n", "S", "k", "1"},
    {"EmptyValueIsNotTheDefault", "[S]\r\nk=\r\n", "S", "k", ""},
    {"MissingKey", "[S]\r\nk=1\r\n", "S", "j", std::nullopt},
    {"MissingSection", "[S]\r\nk=1\r\n", "T", "k", std::nullopt},
    {"KeysOfAnotherSection", "[S]\r\nk=1\r\n[T]\r\n", "T", "k", std::nullopt},
    {"LineFeedsOnly", "[S]\nj=0\nk=1\n", "S", "k", "1"},
    {"CarriageReturnsOnly", "[S]\rj=0\rk=1\r", "S", "k", "1"},
    {"MixedLineEnds", "[S]\r\nj=0\rk=1\n", "S", "k", "1"},
    {"LastLineWithoutBreak", "[S]\r\nk=1", "S", "k", "1"},
    {"EqualsInValue", "[S]\r\nk=a=b\r\n", "S", "k", "a=b"},
    {"LongLine", "[S]\r\nk=" + std::string(10000, 'x') + "y\r\n", "S", "k",
     std::string(63, 'x')},
    // Windows knows no UTF-8 mark: its three bytes are text of line 1, so a
    // header there is none, and its keys are those before any header. Wine
    // converts the file from UTF-8, and finds them.
    {"Utf8MarkMakesTheFirstHeaderText", "\xEF\xBB\xBF[S]\r\nk=v\r\n", "S", "k",
     std::nullopt, "v", Platform::kWineOnly},
    {"Utf8MarkBeforeACommentLine", "\xEF\xBB\xBF; c\r\n[S]\r\nk=v\r\n", "S",
     "k", "v"},
    {"Utf8MarkOnALaterLineIsText", "[S]\r\n\xEF\xBB\xBFk=v\r\nj=w\r\n", "S",
     "k", std::nullopt},
    // Nor FE FF: two bytes of text. Wine reads the file as UTF-16 big endian.
    {"BigEndianMarkIsText", "\xFE\xFF\r\n[S]\r\nk=v\r\n", "S", "k", "v",
     std::optional<std::string>(), Platform::kWineOnly},
};

INSTANTIATE_TEST_SUITE_P(Profile, ValueReads, testing::ValuesIn(kReadCases),
                         [](const auto &info) { return info.param.name; });

TEST(ValueRead, CutsToTheBufferAndCountsWhatItCopied) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\r\nk=abcdef\r\n");
  struct {
    DWORD size;
    const char *value;
  } const cases[] = {{64, "abcdef"}, {8, "abcdef"}, {7, "abcdef"},
                     {6, "abcde"},   {2, "a"},      {1, ""}};
  for (const auto &c : cases) {
    ValueRead read = ReadValue(file, "S", "k", "", c.size);
    EXPECT_EQ(read.value, c.value) << "size " << c.size;
    EXPECT_EQ(read.result, std::strlen(c.value)) << "size " << c.size;
  }
}

TEST(ValueRead, DefaultLosesTrailingBlanksAndMayBeNull) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\r\nk=1\r\n");
  EXPECT_EQ(ReadValue(file, "S", "j", "  d d  ").value, "  d d");
  EXPECT_EQ(ReadValue(file, "S", "j", nullptr).value, "");
  EXPECT_EQ(ReadValue(file, "S", "k", nullptr).value, "1");
}

TEST(ValueRead, MissingFileGivesTheDefault) {
  ScratchDir dir;
  EXPECT_EQ(ReadValue(dir / "none.ini", "S", "k").value, "DEF");
  EXPECT_EQ(ReadValue(dir / "no/such/dir.ini", "S", "k").value, "DEF");
}

// The key-name list of section S is "ab\0cd\0" (7 bytes with the closing
// zero); these sizes were observed on the platform.
TEST(KeyNameRead, ListsAndCutsAsThePlatformDoes) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file,
             "[S]\r\nab=1\r\n; c=3\r\nno equals\r\ncd=2\r\n[T]\r\nx=0\r\n");
  struct {
    DWORD size;
    DWORD result;
    std::string bytes; // the buffer's first result+2 bytes, or fewer
  } const cases[] = {
      {64, 6, std::string("ab\0cd\0\0", 7)},
      {8, 6, std::string("ab\0cd\0\0", 7)},
      {7, 5, std::string("ab\0cd\0", 6) + kFill}, // exact fit: "did not fit"
      {6, 4, std::string("ab\0c\0", 5) + kFill},
      {5, 3, std::string("ab\0\0", 4) + kFill},
      {4, 2, std::string("ab\0", 3) + kFill},
      {3, 1, std::string("a\0", 2) + kFill},
      {2, 0, std::string("\0", 1) + kFill},
  };
  for (const auto &c : cases) {
    std::string buffer(c.size + 1, kFill);
    DWORD result = GetPrivateProfileStringA("S", nullptr, "", buffer.data(),
                                            c.size, file.c_str());
    EXPECT_EQ(result, c.result) << "size " << c.size;
    EXPECT_EQ(Escaped(buffer.substr(0, c.bytes.size())), Escaped(c.bytes))
        << "size " << c.size;
    EXPECT_EQ(buffer[c.size], kFill) << "wrote past the buffer";
  }
}

TEST(KeyNameRead, KeepsFileOrderSpellingAndDuplicates) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file,
             "[S]\r\n Zeta = 1\r\nalpha=2\r\nZETA=3\r\n\r\n[s]\r\nx=1\r\n");
  char buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  DWORD result = GetPrivateProfileStringA("s", nullptr, "", buffer,
                                          sizeof buffer, file.c_str());
  EXPECT_EQ(std::string(buffer, result + 1),
            std::string("Zeta\0alpha\0ZETA\0\0", 17));
}

TEST(KeyNameRead, EmptyNameNeverEndsTheList) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\r\na=1\r\n=e\r\nb=2\r\n");
  char buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  DWORD result = GetPrivateProfileStringA("S", nullptr, "", buffer,
                                          sizeof buffer, file.c_str());
  // The platform lists the empty name, which ends the list there.
  EXPECT_EQ(
      std::string(buffer, result + 1),
      ByBackend(std::string("a\0b\0\0", 5), std::string("a\0\0b\0\0", 6)));
}

TEST(KeyNameRead, MissingSectionOrFileGivesAnEmptyList) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\r\nk=1\r\n");
  for (const std::string &path : {file, dir / "none.ini"}) {
    char buffer[16];
    std::memset(buffer, kFill, sizeof buffer);
    DWORD result = GetPrivateProfileStringA("T", nullptr, "", buffer,
                                            sizeof buffer, path.c_str());
    EXPECT_EQ(result, 0u) << path;
    EXPECT_EQ(buffer[0], '\0') << path;
  }
}

struct ErrorCase {
  const char *name;
  const char *path; // inside the scratch directory
  const char *key;
  DWORD posix;
  DWORD windows;
};

void PrintTo(const ErrorCase &c, std::ostream *os) {
  *os << c.name;
}

class ReadErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, SetTheWindowsCode) {
  const ErrorCase &c = GetParam();
  ScratchDir dir;
  fs::create_directory(dir.path() / "sub");
  WriteBytes(dir.path() / "t.ini", "[S]\r\nk=1\r\nempty=\r\n");
  ValueRead read = ReadValue(dir / c.path, "S", c.key);
  EXPECT_EQ(read.error, ByBackend(c.posix, c.windows));
}

const ErrorCase kErrorCases[] = {
    {"Found", "t.ini", "k", ERROR_SUCCESS, ERROR_SUCCESS},
    {"FoundEmpty", "t.ini", "empty", ERROR_SUCCESS, ERROR_SUCCESS},
    {"MissingKey", "t.ini", "nokey", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
    {"MissingFile", "none.ini", "k", ERROR_FILE_NOT_FOUND,
     ERROR_FILE_NOT_FOUND},
    {"MissingDirectory", "none/t.ini", "k", ERROR_PATH_NOT_FOUND,
     ERROR_PATH_NOT_FOUND},
    {"Directory", "sub", "k", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
};

INSTANTIATE_TEST_SUITE_P(Profile, ReadErrors, testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return info.param.name; });

// Only Windows lets another program hold a file so that nobody else may
// open it: the read fails with the default and says why.
TEST(ReadError, FileHeldWithoutSharing) {
  if (!testing_support::kWindows)
    GTEST_SKIP() << "only Windows lets a program hold a file that way";
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\r\nk=1\r\n");
  ValueRead read;
  {
    testing_support::HeldWithoutSharing held(file);
    ASSERT_TRUE(held.held());
    read = ReadValue(file, "S", "k");
  }
  EXPECT_EQ(read.value, "DEF");
  EXPECT_EQ(read.error, DWORD(ERROR_SHARING_VIOLATION)); // 32 under Wine 8
  EXPECT_EQ(ReadValue(file, "S", "k").value, "1") << "once it is let go";
}

// Text in UTF-16 as the tests write it into files: little endian, as
// Windows' tools write it, or big endian, which Windows does not read.
enum class Form { kLittleEndian, kBigEndian };

std::string Utf16(const std::u16string &text, Form form = Form::kLittleEndian) {
  return testing_support::Utf16(text, form == Form::kBigEndian);
}

// Writes: the whole file after the write.
struct WriteCase {
  const char *name;
  std::optional<std::string> before; // nullopt: no file yet
  const char *section;
  const char *key;
  const char *value;
  std::string posix;   // the file afterwards
  std::string windows; // the same on the platform, when it differs
  Platform platform = Platform::kAlike;
};

void PrintTo(const WriteCase &c, std::ostream *os) {
  *os << c.name;
}

class Writes : public testing::TestWithParam<WriteCase> {};

// On Windows, what the framework's other programs will read: every key of
// every section of a file the project's layer wrote reads the same through
// the system's own profile API.
void ExpectTheSystemReadsTheSame(const std::string &file, Platform platform) {
  if (!testing_support::kWindows || testing_support::kSystemApi ||
      platform == Platform::kWineOnly)
    return;
  std::string bytes = ReadBytes(file).value_or("");
  for (const std::string &section : testing_support::SectionNames(bytes)) {
    char names[4096] = {};
    GetPrivateProfileStringA(section.c_str(), nullptr, "", names, sizeof names,
                             file.c_str());
    for (const char *key = names; *key; key += std::strlen(key) + 1)
      EXPECT_EQ(testing_support::SystemValue(file, section, key),
                ReadValue(file, section.c_str(), key, "<none>", 256).value)
          << "[" << section << "] " << key << " in " << Escaped(bytes);
  }
}

TEST_P(Writes, ChangeOnlyTheLineWritten) {
  const WriteCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  if (c.before)
    WriteBytes(file, *c.before);
  SetLastError(kSentinel);
  ASSERT_NE(WritePrivateProfileStringA(c.section, c.key, c.value, file.c_str()),
            0);
  std::string expected =
      ByBackend(c.posix, c.windows.empty() ? c.posix : c.windows);
  EXPECT_EQ(Escaped(ReadBytes(file).value_or("<none>")), Escaped(expected));
  // Afterwards the key reads back as written (blanks around it dropped).
  ValueRead read = ReadValue(file, c.section, c.key);
  std::string written = c.value;
  written.erase(0, written.find_first_not_of(" \t"));
  written.erase(written.find_last_not_of(" \t") + 1);
  EXPECT_EQ(read.value, written);
  EXPECT_EQ(testing_support::ListDirectory(dir.path()), "t.ini\n")
      << "no temporary file may be left behind";
  ExpectTheSystemReadsTheSame(file, c.platform);
}

const std::string kOrdinary = "; head\r\n"
                              "[A]\r\n"
                              "  Key = old  \r\n"
                              "j=1\r\n"
                              "; about B\r\n"
                              "\r\n"
                              "[B]\r\n"
                              "x=1\r\n";

const WriteCase kWriteCases[] = {
    {"ReplaceKeepsSpellingAndBlanks", kOrdinary, "a", "KEY", "new",
     "; head\r\n[A]\r\n  Key = new\r\nj=1\r\n; about B\r\n\r\n[B]\r\nx=1\r\n",
     "; head\r\n[A]\r\nKey=new\r\nj=1\r\n; about B\r\n[B]\r\nx=1\r\n"},
    {"ReplaceWithEmpty", kOrdinary, "A", "Key", "",
     "; head\r\n[A]\r\n  Key =\r\nj=1\r\n; about B\r\n\r\n[B]\r\nx=1\r\n",
     "; head\r\n[A]\r\nKey=\r\nj=1\r\n; about B\r\n[B]\r\nx=1\r\n"},
    {"ValueBlanksStripped", kOrdinary, "B", "x", "  2  ",
     "; head\r\n[A]\r\n  Key = old  \r\nj=1\r\n; about B\r\n\r\n[B]\r\nx=2\r\n",
     // The platform strips only the blanks before the value.
     "; head\r\n[A]\r\nKey=old\r\nj=1\r\n; about B\r\n[B]\r\nx=2  \r\n"},
    {"NewKeyAfterLastKeyLine", kOrdinary, "A", "n", "v",
     "; head\r\n[A]\r\n  Key = old  \r\nj=1\r\nn=v\r\n; about B\r\n\r\n[B]\r\n"
     "x=1\r\n",
     "; head\r\n[A]\r\nKey=old\r\nj=1\r\n; about B\r\nn=v\r\n[B]\r\nx=1\r\n"},
    {"NewKeyInLastSection", kOrdinary, "B", "n", "v", kOrdinary + "n=v\r\n",
     "; head\r\n[A]\r\nKey=old\r\nj=1\r\n; about B\r\n[B]\r\nx=1\r\nn=v\r\n"},
    {"NewKeyInSectionWithoutKeys", "[A]\r\n\r\n[B]\r\n", "A", "n", "v",
     "[A]\r\nn=v\r\n\r\n[B]\r\n", "[A]\r\nn=v\r\n[B]\r\n"},
    {"NewKeyAtEndWithoutBreak", "[A]\r\nk=1", "A", "n", "v",
     "[A]\r\nk=1\r\nn=v\r\n", "[A]\r\nk=1\r\nn=v\r\n"},
    // kOrdinary keeps [B] apart from what stands before it by a blank
    // line, so a new section is kept apart too.
    {"NewSectionAtEnd", kOrdinary, "C", "n", "v",
     kOrdinary + "\r\n[C]\r\nn=v\r\n",
     "; head\r\n[A]\r\nKey=old\r\nj=1\r\n; about B\r\n[B]\r\nx=1\r\n[C]\r\n"
     "n=v\r\n"},
    {"NewSectionAfterMissingBreak", "[A]\r\nk=1", "C", "n", "v",
     "[A]\r\nk=1\r\n[C]\r\nn=v\r\n", "[A]\r\nk=1\r\n[C]\r\nn=v\r\n"},
    {"NewFile", std::nullopt, "S", "k", "v", "[S]\r\nk=v\r\n", ""},
    {"EmptyFile", "", "S", "k", "v", "[S]\r\nk=v\r\n", ""},
    {"LineFeedFileStaysSo", "[A]\nk=1\n", "A", "n", "v", "[A]\nk=1\nn=v\n",
     "[A]\r\nk=1\r\nn=v\r\n"},
    {"LineFeedFileNewSection", "[A]\nk=1\n", "B", "n", "v",
     "[A]\nk=1\n[B]\nn=v\n", "[A]\r\nk=1\r\n[B]\r\nn=v\r\n"},
    {"CarriageReturnFileStaysSo", "[A]\rk=1\r", "A", "k", "2", "[A]\rk=2\r",
     "[A]\r\nk=2\r\n"},
    {"FirstOfTwoSections", "[A]\r\nk=1\r\n[a]\r\nk=2\r\n", "A", "k", "3",
     "[A]\r\nk=3\r\n[a]\r\nk=2\r\n", ""},
    {"FirstOfTwoKeys", "[A]\r\nk=1\r\nk=2\r\n", "A", "k", "3",
     "[A]\r\nk=3\r\nk=2\r\n", ""},
    {"QuotedValueReplaced", "[A]\r\nk=\"1\"\r\n", "A", "k", "2",
     "[A]\r\nk=2\r\n", ""},
    {"NulByteLineKept", std::string("[A]\r\nz=a\0b\r\nk=1\r\n", 16), "A", "k",
     "2", std::string("[A]\r\nz=a\0b\r\nk=2\r\n", 16), "[A]\r\nz=a\r\nk=2\r\n"},
    // The marks Windows does not know are text, kept byte for byte, like
    // any line the write does not touch.
    {"Utf8MarkMakesTheFirstHeaderText", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k",
     "2", "\xEF\xBB\xBF[A]\r\nk=1\r\n[A]\r\nk=2\r\n",
     "\xEF\xBB\xBF[A]\r\nk=2\r\n", Platform::kWineOnly},
    {"Utf8MarkBeforeACommentLineKept", "\xEF\xBB\xBF; c\r\n[A]\r\nk=1\r\n", "A",
     "k", "2", "\xEF\xBB\xBF; c\r\n[A]\r\nk=2\r\n", ""},
    {"BigEndianMarkKeptAsText", "\xFE\xFF\r\n[A]\r\nk=1\r\n", "A", "k", "2",
     "\xFE\xFF\r\n[A]\r\nk=2\r\n",
     // Wine reads units of garbage, and adds the section after them in
     // UTF-16 big endian.
     "\xFE\xFF\r\n[A]\r\nk=1\r\n" +
         Utf16(u"\r\n[A]\r\nk=2\r\n", Form::kBigEndian),
     Platform::kWineOnly},
};

INSTANTIATE_TEST_SUITE_P(Profile, Writes, testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return info.param.name; });

// A key written first into an empty file, before any header (the section
// named ""), starts the file. Only FF FE would make it read as another
// encoding, UTF-16: that write is refused; the bytes of the other marks
// are a key's name like any other, as Windows reads them.
TEST(Write, OnlyAKeyThatWouldMakeTheFileUtf16IsRefused) {
  if (testing_support::kSystemApi)
    GTEST_SKIP() << "the platform writes the section named \"\" as \"[]\"";
  const struct {
    const char *key;
    bool written;
  } kCases[] = {
      {"\xFF\xFEk", false}, {"\xEF\xBB\xBFk", true}, {"\xFE\xFFk", true}};
  for (const auto &c : kCases) {
    ScratchDir dir;
    std::string file = dir / "t.ini";
    WriteBytes(file, "");
    SetLastError(kSentinel);
    EXPECT_EQ(WritePrivateProfileStringA("", c.key, "1", file.c_str()) != 0,
              c.written)
        << Escaped(c.key);
    if (!c.written) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << Escaped(c.key);
      EXPECT_EQ(ReadBytes(file), "");
      continue;
    }
    EXPECT_EQ(Escaped(ReadBytes(file).value_or("<none>")),
              Escaped(std::string(c.key) + "=1\r\n"));
    EXPECT_EQ(ReadValue(file, "", c.key).value, "1") << Escaped(c.key);
  }
}

TEST(Write, SameValueLeavesTheFileAlone) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[A]\r\n k = 1 \r\n");
  auto written = fs::last_write_time(file);
  fs::last_write_time(file, written - std::chrono::hours(1));
  ASSERT_NE(WritePrivateProfileStringA("A", "k", "1", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), "[A]\r\n k = 1 \r\n");
  EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
}

struct RefusalCase {
  const char *name;
  const char *section;
  const char *key;
  const char *value;
  std::string windows; // what the platform makes of "[A]\r\nk=1\r\n"
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.name;
}

class WriteRefusals : public testing::TestWithParam<RefusalCase> {};

// A line break in a name or value would add keys or sections to the file,
// and some key names would change what other lines mean: ours refuses the
// write, the platform writes it raw.
TEST_P(WriteRefusals, LeaveTheFileUnchanged) {
  const RefusalCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[A]\r\nk=1\r\n");
  SetLastError(kSentinel);
  BOOL written =
      WritePrivateProfileStringA(c.section, c.key, c.value, file.c_str());
  if (testing_support::kSystemApi) {
    EXPECT_NE(written, 0);
    EXPECT_EQ(Escaped(ReadBytes(file).value()), Escaped(c.windows));
    return;
  }
  EXPECT_EQ(written, 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=1\r\n");
}

const RefusalCase kRefusalCases[] = {
    {"LineFeedInValue", "A", "k", "x\nevil=1", "[A]\r\nk=x\nevil=1\r\n"},
    {"CarriageReturnInValue", "A", "k", "x\r\n[X]", "[A]\r\nk=x\r\n[X]\r\n"},
    {"LineFeedInKey", "A", "k\nevil", "1", "[A]\r\nk=1\r\nk\nevil=1\r\n"},
    {"CarriageReturnInSection", "A]\r[B", "k", "1",
     "[A]\r\nk=1\r\n[A]\r[B]\r\nk=1\r\n"},
    // Key names the file cannot hold: they would change another key, or
    // become a comment or a section.
    {"EqualsInKey", "A", "j=x", "1", "[A]\r\nk=1\r\nj=x=1\r\n"},
    {"CommentKey", "A", ";c", "1", "[A]\r\nk=1\r\n;c=1\r\n"},
    {"HeaderKey", "A", "[B]", "1", "[A]\r\nk=1\r\n[B]=1\r\n"},
    {"HeaderKeyAndValue", "A", "[B", "]x", "[A]\r\nk=1\r\n[B=]x\r\n"},
    // The platform deletes the key; the tool never asks for that.
    {"NullValue", "A", "k", nullptr, "[A]\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Profile, WriteRefusals,
                         testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return info.param.name; });

TEST(Write, FailsWhereTheFileCannotBe) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "sub");
  SetLastError(kSentinel);
  EXPECT_EQ(
      WritePrivateProfileStringA("A", "k", "1", (dir / "none/t.ini").c_str()),
      0);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir.path() / "none"));

  SetLastError(kSentinel);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "1", (dir / "sub").c_str()),
            0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
}

TEST(Write, ReadOnlyFileIsRefused) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[A]\r\nk=1\r\n");
  fs::permissions(file,
                  fs::perms::owner_write | fs::perms::group_write |
                      fs::perms::others_write,
                  fs::perm_options::remove);
  if (testing_support::kSystemApi &&
      std::ofstream(file, std::ios::app).is_open())
    GTEST_SKIP() << "the platform lets this process write read-only files "
                    "(the superuser under Wine)";
  SetLastError(kSentinel);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "2", file.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=1\r\n");
}

// Files in UTF-16, as Windows' own tools make them (PowerShell 5.1's
// Out-File, Notepad's "Unicode"): the byte order mark FF FE tells them
// apart from files in the code page. Values come out in the code page
// (Windows-1252 on Linux; the system's ANSI code page on Windows, 1252 under
// Wine here), converted as the system converts them.
struct EncodedRead {
  const char *name;
  std::string file;
  const char *section;
  const char *key;   // nullptr: the section's key names
  std::string value; // "DEF" for the default
  // Where the system's API under Wine answers otherwise, and where the
  // Windows build's conversion (the system's) differs from Linux's.
  std::optional<std::string> system = std::nullopt;
  std::optional<std::string> windows = std::nullopt;
  Platform platform = Platform::kAlike;
};

void PrintTo(const EncodedRead &c, std::ostream *os) {
  *os << c.name;
}

class EncodedReads : public testing::TestWithParam<EncodedRead> {};

TEST_P(EncodedReads, ComeOutInTheCodePage) {
  const EncodedRead &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, c.file);
  std::string expected = c.value;
  if (testing_support::kWindows && c.windows)
    expected = *c.windows;
  if (testing_support::kSystemApi && c.system)
    expected = *c.system;
  if (c.key) {
    EXPECT_EQ(Escaped(ReadValue(file, c.section, c.key).value),
              Escaped(expected));
    return;
  }
  char names[256];
  std::memset(names, kFill, sizeof names);
  DWORD result = GetPrivateProfileStringA(c.section, nullptr, "", names,
                                          sizeof names, file.c_str());
  EXPECT_EQ(Escaped(std::string(names, result)), Escaped(expected));
}

const std::u16string kMeasuring = u"\uFEFF[S]\r\n"
                                  u"k=Messger\u00E4t 5\u00B0C\r\n"
                                  u"[\u00C4]\r\n"
                                  u"x=1\r\n";

const EncodedRead kEncodedReads[] = {
    {"LittleEndian", Utf16(kMeasuring), "S", "k", "Messger\xE4t 5\xB0\x43"},
    // FE FF is no mark on Windows: the bytes are the code page's, NUL bytes
    // among them, and hold no header. Wine reads them as UTF-16 big endian.
    {"BigEndianIsNoUtf16", Utf16(kMeasuring, Form::kBigEndian), "S", "k", "DEF",
     "Messger\xE4t 5\xB0\x43", std::nullopt, Platform::kWineOnly},
    {"SectionNamedInTheCodePage", Utf16(kMeasuring), "\xC4", "x", "1"},
    // Letter case is folded for ASCII letters only, as for other files.
    {"NonAsciiCaseNotFolded", Utf16(kMeasuring), "\xE4", "x", "DEF"},
    {"KeyNames", Utf16(u"\uFEFF[S]\r\nk=1\r\n\u00FC\u20AC=2\r\n"), "S", nullptr,
     std::string("k\0\xFC\x80\0", 5)},
    // 0x80 to 0x9F are Windows-1252's own; the bytes it leaves undefined
    // stand for the control characters of the same number.
    {"CodePageHighCharacters",
     Utf16(u"\uFEFF[S]\r\nk=\u0081\u20AC\u0178\u2122\u00FF\r\n"), "S", "k",
     "\x81\x80\x9F\x99\xFF"},
    // What the code page lacks: Windows' conversion finds a best fit where
    // it has one (A for A with macron), Linux's gives '?'.
    {"CharactersTheCodePageLacks", Utf16(u"\uFEFF[S]\r\nk=\u0100\u4E2D\r\n"),
     "S", "k", "??", std::nullopt, "A?"},
    {"LoneSurrogates",
     Utf16(u"\uFEFF[S]\r\nk=a\xD800"
           u"b\xDC00\r\n"),
     "S", "k", "a?b?"},
    {"SurrogatePair",
     Utf16(u"\uFEFF[S]\r\nk=a\U0001F600"
           u"b\r\n"),
     "S", "k", "a??b"},
    {"NulCharacterEndsTheValue",
     Utf16(std::u16string(u"\uFEFF[S]\r\nk=a\0b\r\n", 13)), "S", "k", "a"},
    // Wine reads a last odd byte as a character of its own.
    {"OddByteAtTheEndIgnored", Utf16(u"\uFEFF[S]\r\nk=1") + "A", "S", "k", "1",
     "1A"},
    {"LineFeedsOnly", Utf16(u"\uFEFF[S]\nj=0\nk=1\n"), "S", "k", "1"},
    // Without the mark the same bytes are code-page text: NUL bytes that
    // end what the names can be.
    {"NoMarkNoUtf16", Utf16(u"[S]\r\nk=1\r\n"), "S", "k", "DEF"},
    // A UTF-8 mark makes nothing UTF-8 on Windows: the bytes pass through
    // as the code page's. Wine converts such files.
    {"Utf8MarkNotConverted",
     "\xEF\xBB\xBF; Ger\xC3\xA4te\r\n[S]\r\nk=Messger\xC3\xA4t\r\n", "S", "k",
     "Messger\xC3\xA4t", "Messger\xE4t", std::nullopt, Platform::kWineOnly},
};

INSTANTIATE_TEST_SUITE_P(Profile, EncodedReads,
                         testing::ValuesIn(kEncodedReads),
                         [](const auto &info) { return info.param.name; });

// A key name of a UTF-16 file that the code page cannot spell: the system's
// API lists a best fit (O for Omega), which names no key, so that a program
// copying the section writes the name with an empty value. The layer fails
// the list with 1113 instead, listing nothing; a value the code page cannot
// spell still reads as the system reads it (above).
TEST(KeyNames, ThatTheCodePageCannotSpellFailTheList) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, Utf16(u"\uFEFF[S]\r\nk=1\r\n\u03A9hm=2\r\n"));
  char names[256];
  std::memset(names, kFill, sizeof names);
  SetLastError(kSentinel);
  DWORD result = GetPrivateProfileStringA("S", nullptr, "", names, sizeof names,
                                          file.c_str());
  DWORD error = GetLastError();
  EXPECT_EQ(
      Escaped(std::string(names, result + 1)),
      Escaped(ByBackend(std::string(1, '\0'), std::string("k\0Ohm\0\0", 7))));
  EXPECT_EQ(error, ByBackend(DWORD(ERROR_NO_UNICODE_TRANSLATION),
                             DWORD(ERROR_SUCCESS)));
}

struct EncodedWrite {
  const char *name;
  std::string before;
  const char *section;
  const char *key;
  const char *value;
  std::string after;
  std::optional<std::string> system = std::nullopt; // under Wine
  // What the system's API under Wine reads of the key in the file the
  // project's layer wrote, where that is not the value.
  std::optional<std::string> systemReads = std::nullopt;
  // A byte of the system's file that Wine fills from whatever memory lies
  // past the end of the file it read (seen as 0x00 and as '=' in turn):
  // not compared.
  std::optional<std::size_t> systemUndefinedByte = std::nullopt;
  Platform platform = Platform::kAlike;
};

void PrintTo(const EncodedWrite &c, std::ostream *os) {
  *os << c.name;
}

class EncodedWrites : public testing::TestWithParam<EncodedWrite> {};

TEST_P(EncodedWrites, KeepTheFilesEncodingAndEveryOtherByte) {
  const EncodedWrite &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, c.before);
  ASSERT_NE(WritePrivateProfileStringA(c.section, c.key, c.value, file.c_str()),
            0);
  std::string expected =
      testing_support::kSystemApi && c.system ? *c.system : c.after;
  std::string written = ReadBytes(file).value_or("<none>");
  if (testing_support::kSystemApi && c.systemUndefinedByte &&
      *c.systemUndefinedByte < written.size() &&
      *c.systemUndefinedByte < expected.size())
    written[*c.systemUndefinedByte] = expected[*c.systemUndefinedByte];
  EXPECT_EQ(Escaped(written), Escaped(expected));
  EXPECT_EQ(Escaped(ReadValue(file, c.section, c.key).value), Escaped(c.value));
  EXPECT_EQ(testing_support::ListDirectory(dir.path()), "t.ini\n");
  if (testing_support::kWindows && !testing_support::kSystemApi &&
      c.platform != Platform::kWineOnly) {
    EXPECT_EQ(Escaped(testing_support::SystemValue(file, c.section, c.key)),
              Escaped(c.systemReads.value_or(c.value)))
        << "what the system's API reads of it";
  }
}

// Lines the write does not touch, with what only UTF-16 can hold: a lone
// surrogate of each kind, characters outside the code page, one of them
// outside the Basic Multilingual Plane.
const std::u16string kOddLines = u"\uFEFF; \u4E2D\xD800\r\n"
                                 u"[S]\r\n"
                                 u"k=1\r\n"
                                 u"z=\xDC00 \U0001F600\r\n";

const EncodedWrite kEncodedWrites[] = {
    {"ReplaceLittleEndian", Utf16(u"\uFEFF[S]\r\nk=1\r\n"), "S", "k",
     "\xE4\x80", Utf16(u"\uFEFF[S]\r\nk=\u00E4\u20AC\r\n")},
    // What Wine writes as UTF-16 big endian is code-page bytes on Windows,
    // with no header in them: the new section goes at their end, after the
    // last line ("\0", ended by LF), every byte before it kept.
    {"BigEndianIsNoUtf16", Utf16(u"\uFEFF[S]\r\nk=1\r\n", Form::kBigEndian),
     "S", "k", "2",
     Utf16(u"\uFEFF[S]\r\nk=1\r\n", Form::kBigEndian) + "[S]\nk=2\n",
     Utf16(u"\uFEFF[S]\r\nk=2\r\n", Form::kBigEndian), std::nullopt,
     std::nullopt, Platform::kWineOnly},
    {"NewKey", Utf16(u"\uFEFF[S]\r\nk=1\r\n[T]\r\n"), "S", "n", "\xFC",
     Utf16(u"\uFEFF[S]\r\nk=1\r\nn=\u00FC\r\n[T]\r\n")},
    {"NewSectionNamedInTheCodePage", Utf16(u"\uFEFF[S]\r\nk=1\r\n"), "\xC4",
     "n", "2", Utf16(u"\uFEFF[S]\r\nk=1\r\n[\u00C4]\r\nn=2\r\n")},
    {"OnlyTheMark", Utf16(u"\uFEFF"), "S", "k", "\xE4",
     Utf16(u"\uFEFF[S]\r\nk=\u00E4\r\n")},
    {"UntouchedLinesByteForByte", Utf16(kOddLines), "S", "k", "2",
     Utf16(u"\uFEFF; \u4E2D\xD800\r\n[S]\r\nk=2\r\nz=\xDC00 \U0001F600\r\n")},
    {"UntouchedNulAndLineEnds",
     Utf16(std::u16string(u"\uFEFF[S]\nz=a\0b\rk=1\n", 15)), "S", "k", "2",
     Utf16(std::u16string(u"\uFEFF[S]\nz=a\0b\rk=2\n", 15)),
     Utf16(u"\uFEFF[S]\r\nz=a\r\nk=2\r\n")},
    // The last byte of a file of an odd length stays the last byte.
    // Wine reads the odd byte as a character whose other byte comes from
    // past the end of the file: byte 23, after the mark (2 bytes), "[S]\r\n"
    // and "k=1\r\n" (10 each) and the odd byte itself.
    {"OddByteStaysLast", Utf16(u"\uFEFF[S]\r\nk=1\r\n") + "A", "S", "n", "2",
     Utf16(u"\uFEFF[S]\r\nk=1\r\nn=2\r\n") + "A",
     Utf16(u"\uFEFF[S]\r\nk=1\r\nA\r\nn=2\r\n"), std::nullopt, 23},
    // The Utf8MarkNotConverted read above: written as the code page's.
    // Wine converts.
    {"Utf8MarkNotConverted", "\xEF\xBB\xBF; c\r\n[S]\r\nk=1\r\n", "S", "k",
     "\xE4", "\xEF\xBB\xBF; c\r\n[S]\r\nk=\xE4\r\n",
     "\xEF\xBB\xBF; c\r\n[S]\r\nk=\xC3\xA4\r\n", std::nullopt, std::nullopt,
     Platform::kWineOnly},
};

INSTANTIATE_TEST_SUITE_P(Profile, EncodedWrites,
                         testing::ValuesIn(kEncodedWrites),
                         [](const auto &info) { return info.param.name; });

TEST(Profile, SeesAChangeMadeBetweenCalls) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[A]\r\nk=1\r\n");
  EXPECT_EQ(ReadValue(file, "A", "k").value, "1");
  WriteBytes(file, "[A]\r\nk=22\r\n");
  EXPECT_EQ(ReadValue(file, "A", "k").value, "22");
  // Same size, and a modification time set apart from the first.
  WriteBytes(file, "[A]\r\nk=33\r\n");
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  EXPECT_EQ(ReadValue(file, "A", "k").value, "33");
  ASSERT_NE(WritePrivateProfileStringA("A", "j", "4", file.c_str()), 0);
  EXPECT_EQ(ReadBytes(file), "[A]\r\nk=33\r\nj=4\r\n");
  fs::remove(file);
  EXPECT_EQ(ReadValue(file, "A", "k").value, "DEF");
}

// The names of a file's sections, listed and cut as the key names are:
// every header in file order, duplicates and the file's spelling kept,
// the empty name "[]" never.
TEST(SectionNameRead, ListsEveryHeaderAndCutsAsThePlatformDoes) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "x=1\r\n[A]\r\n[s]\r\nk=1\r\n[ B ]\r\n[]\r\n; [C]\r\n"
                   "[A]\r\n[S] ;c\r\n");
  struct {
    DWORD size;
    DWORD result;
    std::string bytes;
  } const cases[] = {
      {64, 10, std::string("A\0s\0B\0A\0S\0\0", 11)},
      {11, 9, std::string("A\0s\0B\0A\0S", 9) + '\0' + kFill}, // exact fit
      {5, 3, std::string("A\0s\0", 4) + kFill},
      {2, 0, std::string("\0", 1) + kFill},
  };
  for (const auto &c : cases) {
    std::string buffer(c.size + 1, kFill);
    SetLastError(kSentinel);
    DWORD result =
        GetPrivateProfileSectionNamesA(buffer.data(), c.size, file.c_str());
    EXPECT_EQ(result, c.result) << "size " << c.size;
    EXPECT_EQ(Escaped(buffer.substr(0, c.bytes.size())), Escaped(c.bytes))
        << "size " << c.size;
    EXPECT_EQ(buffer[c.size], kFill) << "wrote past the buffer";
  }
}

TEST(SectionNameRead, MissingFileGivesAnEmptyListAndCode2) {
  ScratchDir dir;
  char buffer[16];
  std::memset(buffer, kFill, sizeof buffer);
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, sizeof buffer,
                                           (dir / "none.ini").c_str()),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(buffer[0], '\0');
}

// A section removed whole, by the write with neither key nor value. Ours
// takes its block: the blank lines right before its header and its lines
// up to the blank lines before the next header, which stay; every other
// byte stays too. The platform rewrites the whole file in its own layout.
struct RemovalCase {
  const char *name;
  std::string before;
  const char *section;
  std::string ours;
  std::string system;
};

void PrintTo(const RemovalCase &c, std::ostream *os) {
  *os << c.name;
}

class SectionRemovals : public testing::TestWithParam<RemovalCase> {};

TEST_P(SectionRemovals, TakeTheSectionWhole) {
  const RemovalCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, c.before);
  SetLastError(kSentinel);
  ASSERT_NE(
      WritePrivateProfileStringA(c.section, nullptr, nullptr, file.c_str()), 0);
  if (!testing_support::kSystemApi) { // Wine says 87, having removed it
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }
  EXPECT_EQ(Escaped(ReadBytes(file).value_or("<none>")),
            Escaped(ByBackend(c.ours, c.system)));
  EXPECT_EQ(testing_support::ListDirectory(dir.path()), "t.ini\n");
  ExpectTheSystemReadsTheSame(file, Platform::kAlike);
}

const RemovalCase kRemovalCases[] = {
    {"KeepsTheBlankLinesAfterIt",
     "[A]\r\na=1\r\n\r\n[S]\r\nk=v\r\n\r\n[B]\r\nb=2\r\n", "S",
     "[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n", "[A]\r\na=1\r\n[B]\r\nb=2\r\n"},
    {"LastTakesTheBlankLinesBeforeIt", "[A]\r\na=1\r\n\r\n\r\n[S]\r\nk=v\r\n",
     "S", "[A]\r\na=1\r\n", "[A]\r\na=1\r\n"},
    {"CommentsAndOtherLinesOfItGo",
     "[A]\n\n[S]\nk=v\n; note\nno equals\n\n\n[B]\n", "s", "[A]\n\n\n[B]\n",
     "[A]\r\n[B]\r\n"},
    {"FirstOfTwo", "[A]\r\na=1\r\n[S]\r\nk=v\r\n[s]\r\nk=2\r\n[B]\r\n", "S",
     "[A]\r\na=1\r\n[s]\r\nk=2\r\n[B]\r\n",
     "[A]\r\na=1\r\n[s]\r\nk=2\r\n[B]\r\n"},
    {"FirstSection", "; head\r\n\r\n[S]\r\nk=v\r\n\r\n[B]\r\n", "s",
     "; head\r\n\r\n[B]\r\n", "; head\r\n[B]\r\n"},
    {"LastWithoutFinalBreak", "[A]\r\na=1\r\n[S]\r\nk=v", "S", "[A]\r\na=1\r\n",
     "[A]\r\na=1\r\n"},
    {"MissingSectionChangesNothing", "[A]\r\na=1\r\n\r\n", "S",
     "[A]\r\na=1\r\n\r\n", "[A]\r\na=1\r\n\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Profile, SectionRemovals,
                         testing::ValuesIn(kRemovalCases),
                         [](const auto &info) { return info.param.name; });

TEST(SectionRemoval, MakesNoFileAndRefusesWhatCannotBeChanged) {
  ScratchDir dir;
  std::string none = dir / "none.ini";
  EXPECT_NE(WritePrivateProfileStringA("S", nullptr, nullptr, none.c_str()), 0);
  EXPECT_FALSE(fs::exists(none));
  if (testing_support::kSystemApi)
    return; // the superuser under Wine writes read-only files
  std::string file = dir / "t.ini";
  WriteBytes(file, "[A]\r\n[S]\r\nk=1\r\n");
  fs::permissions(file,
                  fs::perms::owner_write | fs::perms::group_write |
                      fs::perms::others_write,
                  fs::perm_options::remove);
  SetLastError(kSentinel);
  EXPECT_EQ(WritePrivateProfileStringA("S", nullptr, nullptr, file.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadBytes(file), "[A]\r\n[S]\r\nk=1\r\n");
  // Without a section name there is nothing to remove.
  SetLastError(kSentinel);
  EXPECT_EQ(WritePrivateProfileStringA(" ", nullptr, nullptr, file.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Files written, read and removed whole: made anew only where nothing
// stands, read under the rules of a profile read, removed only as regular
// files.
TEST(WholeFile, IsRemovedOnlyAsARegularFile) {
  ScratchDir dir;
  std::string file = dir / "u.txt";
  WriteBytes(file, "bytes");
  fs::create_directory(dir.path() / "sub");
  const struct {
    std::string path;
    DWORD error;
  } kRefused[] = {
      {dir / "none.txt", ERROR_FILE_NOT_FOUND},
      {dir / "none" + kDirSeparatorText + "u.txt", ERROR_PATH_NOT_FOUND},
      {dir / "sub", ERROR_ACCESS_DENIED}};
  for (const auto &c : kRefused) {
    SetLastError(kSentinel);
    EXPECT_EQ(DeleteFileA(c.path.c_str()), 0) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  EXPECT_NE(DeleteFileA(file.c_str()), 0);
  EXPECT_EQ(testing_support::ListDirectory(dir.path()), "sub\n");
}

TEST(EnvironmentVariable, ResultsAsThePlatformGivesThem) {
  const char *name = "INSTREG_TEST_VARIABLE";
  char buffer[16];

  testing_support::UnsetVariable(name);
  SetLastError(kSentinel);
  EXPECT_EQ(GetEnvironmentVariableA(name, buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

  testing_support::SetVariable(name, "");
  EXPECT_EQ(GetEnvironmentVariableA(name, buffer, sizeof buffer), 0u);

  testing_support::SetVariable(name, "/opt/vxipnp/");
  std::memset(buffer, kFill, sizeof buffer);
  EXPECT_EQ(GetEnvironmentVariableA(name, buffer, sizeof buffer), 12u);
  EXPECT_STREQ(buffer, "/opt/vxipnp/");

  // Too small, also by the terminator alone: the size needed comes back.
  for (DWORD size : {12u, 4u}) {
    std::memset(buffer, kFill, sizeof buffer);
    EXPECT_EQ(GetEnvironmentVariableA(name, buffer, size), 13u);
  }
  testing_support::UnsetVariable(name);
}

TEST(ModuleFileName, IsThisProgramsFullPath) {
  char buffer[1024];
  std::memset(buffer, kFill, sizeof buffer);
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, sizeof buffer);
  EXPECT_EQ(std::strlen(buffer), length);
  std::string path(buffer);
  EXPECT_NE(path.find("platform_conformance"), std::string::npos) << path;
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  EXPECT_NE(path.rfind(kDirSeparator), std::string::npos);

  // Too small: the result is the size, which the tool takes for "cut".
  // Ours cuts to size-1 characters and sets 122, as Windows documents;
  // Wine copies size characters with no terminator and leaves the last
  // error alone.
  std::memset(buffer, kFill, sizeof buffer);
  SetLastError(kSentinel);
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 4), path.substr(0, 4));
  if (!testing_support::kSystemApi) {
    EXPECT_EQ(buffer[4], '\0');
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  }
}

#if !defined(INSTREG_SYSTEM_PROFILE_API)
// The lock is the project's own on every system.
TEST(RegistrationLock, IsHeldUntilReleasedAndTakenAgain) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "[A]\r\nk=1\r\n");
  EXPECT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  // Taking it again replaces the lock this process holds.
  EXPECT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  ReleaseRegistrationLock();
  ReleaseRegistrationLock(); // releasing twice is harmless
  EXPECT_NE(AcquireRegistrationLock(file.c_str(), 1000), 0);
  ReleaseRegistrationLock();
}

// A section's block as bytes, now and as the transaction read it.
std::string BlockBytes(const std::string &file, const char *section,
                       BOOL asRead, DWORD *error) {
  std::string buffer(4096, kFill);
  SetLastError(kSentinel);
  DWORD length = GetProfileSectionBytes(section, asRead, buffer.data(),
                                        DWORD(buffer.size()), file.c_str());
  *error = GetLastError();
  EXPECT_LT(length, buffer.size());
  EXPECT_EQ(buffer[length], '\0');
  return buffer.substr(0, length);
}

TEST(SectionBytes, AreTheSectionsBlock) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, "; c\r\n[A]\r\na=1\r\n\r\n[S]\r\nk=v\r\n; s\r\n\r\n\r\n"
                   "[B]\r\nb=2");
  const struct {
    const char *section;
    std::string bytes;
    DWORD error;
  } kCases[] = {
      {"A", "[A]\r\na=1\r\n", ERROR_SUCCESS},
      {" s ", "\r\n[S]\r\nk=v\r\n; s\r\n", ERROR_SUCCESS},
      {"B", "\r\n\r\n[B]\r\nb=2", ERROR_SUCCESS},
      {"C", "", ERROR_FILE_NOT_FOUND},
  };
  for (const auto &c : kCases)
    for (BOOL asRead : {FALSE, TRUE}) {
      DWORD error;
      EXPECT_EQ(Escaped(BlockBytes(file, c.section, asRead, &error)),
                Escaped(c.bytes))
          << c.section;
      EXPECT_EQ(error, c.error) << c.section;
    }
  // Too small a buffer: the size needed, the buffer untouched.
  char small[8];
  std::memset(small, kFill, sizeof small);
  SetLastError(kSentinel);
  EXPECT_EQ(GetProfileSectionBytes("A", FALSE, small, 10, file.c_str()), 11u);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small[0], kFill);
  for (const char *section : {"", " "}) {
    SetLastError(kSentinel);
    EXPECT_EQ(GetProfileSectionBytes(section, FALSE, small, sizeof small,
                                     file.c_str()),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// A registration's writes, committed, and then undone in a second
// transaction from what the first read of the sections it wrote: each
// block put back as it was read, the later ones first. The file is then
// the one before, byte for byte, but for a line break that a new section
// gave the file's last line.
struct UndoCase {
  const char *name;
  std::string before;
  std::vector<std::vector<const char *>> writes; // section, key, value
  std::vector<const char *> sections;            // in file order
  std::vector<bool> headerRead;
  std::optional<std::string> undone = std::nullopt; // nullopt: before
};

void PrintTo(const UndoCase &c, std::ostream *os) {
  *os << c.name;
}

class SectionUndo : public testing::TestWithParam<UndoCase> {};

TEST_P(SectionUndo, GivesBackTheBytesBefore) {
  const UndoCase &c = GetParam();
  ScratchDir dir;
  std::string file = dir / "t.ini";
  WriteBytes(file, c.before);
  BeginProfileTransaction();
  for (const auto &w : c.writes)
    ASSERT_NE(WritePrivateProfileStringA(w[0], w[1], w[2], file.c_str()), 0);
  std::vector<std::pair<std::string, std::string>> blocks;
  for (std::size_t i = 0; i < c.sections.size(); ++i) {
    DWORD now, read;
    blocks.emplace_back(BlockBytes(file, c.sections[i], FALSE, &now),
                        BlockBytes(file, c.sections[i], TRUE, &read));
    EXPECT_EQ(now, ERROR_SUCCESS) << c.sections[i];
    EXPECT_EQ(read, c.headerRead[i] ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND)
        << c.sections[i];
  }
  ASSERT_NE(CommitProfileTransaction(), 0);
  std::string written = ReadBytes(file).value_or("");

  BeginProfileTransaction();
  for (std::size_t i = c.sections.size(); i-- > 0;) {
    const auto &[now, read] = blocks[i];
    EXPECT_NE(ReplaceProfileSectionBytes(c.sections[i], now.data(),
                                         DWORD(now.size()), read.data(),
                                         DWORD(read.size()), file.c_str()),
              0)
        << c.sections[i] << ": " << GetLastError() << " in "
        << Escaped(written);
  }
  ASSERT_NE(CommitProfileTransaction(), 0);
  EXPECT_EQ(Escaped(ReadBytes(file).value_or("<none>")),
            Escaped(c.undone.value_or(c.before)));
}

const UndoCase kUndoCases[] = {
    {"NewSectionAtTheEnd",
     "[DEFINES]\r\nNumOfInstr=2\r\n\r\n[INSTR1]\r\nModelCode=A\r\n\r\n"
     "[INSTR2]\r\nModelCode=B\r\n",
     {{"INSTR3", "ModelCode", "M"},
      {"INSTR3", "Driver", "m.dll"},
      {"DEFINES", "NumOfInstr", "3"}},
     {"DEFINES", "INSTR3"},
     {true, false}},
    {"SectionRewrittenInPlace",
     "[INSTR1]\nModelCode=A\n[INSTR2]\nModelCode=M\nDriver = old.dll \n"
     "Old=1\n\n[DEFINES]\nNumOfInstr=1\n",
     {{"INSTR2", "ModelCode", "M"},
      {"INSTR2", "Driver", "new.dll"},
      {"INSTR2", "Interface", "USB"},
      {"DEFINES", "NumOfInstr", "2"}},
     {"INSTR2", "DEFINES"},
     {true, true}},
    {"DefinesMadeAfterIt",
     "[INSTR1]\r\nModelCode=A\r\n",
     {{"INSTR2", "ModelCode", "M"}, {"DEFINES", "NumOfInstr", "2"}},
     {"INSTR2", "DEFINES"},
     {false, false}},
    {"FileEndingInBlankLines",
     "[DEFINES]\nNumOfInstr=1\n\n[INSTR1]\nModelCode=A\n\n\n",
     {{"INSTR2", "ModelCode", "M"}, {"DEFINES", "NumOfInstr", "2"}},
     {"DEFINES", "INSTR2"},
     {true, false}},
    {"DefinesLastWithBlankLinesAfterIt",
     "[INSTR1]\nModelCode=A\n\n[DEFINES]\nNumOfInstr=1\n\n",
     {{"INSTR2", "ModelCode", "M"}, {"DEFINES", "NumOfInstr", "2"}},
     {"DEFINES", "INSTR2"},
     {true, false}},
    {"DefinesLastWithoutFinalBreak",
     "[INSTR1]\r\nModelCode=A\r\n[DEFINES]\r\nNumOfInstr=1",
     {{"INSTR2", "ModelCode", "M"}, {"DEFINES", "NumOfInstr", "2"}},
     {"DEFINES", "INSTR2"},
     {true, false}},
    {"AnotherSectionWithoutFinalBreak",
     "[DEFINES]\r\nNumOfInstr=1\r\n[INSTR1]\r\nModelCode=A",
     {{"INSTR2", "ModelCode", "M"}, {"DEFINES", "NumOfInstr", "2"}},
     {"DEFINES", "INSTR2"},
     {true, false},
     "[DEFINES]\r\nNumOfInstr=1\r\n[INSTR1]\r\nModelCode=A\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Profile, SectionUndo, testing::ValuesIn(kUndoCases),
                         [](const auto &info) { return info.param.name; });

// Only the bytes read give way, and only to a block of the same section:
// nothing else can be slipped into the file that way.
TEST(SectionBytes, ArePutBackOnlyOverWhatWasReadAndAsTheSectionsBlock) {
  ScratchDir dir;
  std::string file = dir / "t.ini";
  const std::string kBefore = "[A]\r\na=1\r\n\r\n[S]\r\nk=v\r\n\r\n[B]\r\n";
  const std::string kBlock = "\r\n[S]\r\nk=v\r\n";
  const struct {
    const char *name;
    const char *section;
    std::string expected;
    std::string bytes;
    DWORD error;
  } kRefused[] = {
      {"OtherBytes", "S", "\r\n[S]\r\nk=w\r\n", "", ERROR_SHARING_VIOLATION},
      {"PartOfTheHeader", "S", "\r\n[S", "", ERROR_SHARING_VIOLATION},
      {"MoreThanTheBlock", "S", kBlock + "\r\n[B]\r\n", "",
       ERROR_SHARING_VIOLATION},
      {"AnotherSection", "S", kBlock, "[T]\r\nk=v\r\n",
       ERROR_INVALID_PARAMETER},
      {"TwoSections", "S", kBlock, "[S]\r\n[T]\r\n", ERROR_INVALID_PARAMETER},
      {"KeyBeforeTheHeader", "S", kBlock, "x=1\r\n[S]\r\n",
       ERROR_INVALID_PARAMETER},
      {"NoLineBreakBeforeTheNext", "S", kBlock, "[S]\r\nk=v",
       ERROR_INVALID_PARAMETER},
      {"MissingSection", "T", kBlock, "", ERROR_FILE_NOT_FOUND},
      {"EmptyName", "", kBlock, "", ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : kRefused) {
    WriteBytes(file, kBefore);
    SetLastError(kSentinel);
    EXPECT_EQ(ReplaceProfileSectionBytes(
                  c.section, c.expected.data(), DWORD(c.expected.size()),
                  c.bytes.data(), DWORD(c.bytes.size()), file.c_str()),
              0)
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(ReadBytes(file), kBefore) << c.name;
  }
  // A CR that the LF after it would join into one line break.
  WriteBytes(file, "[A]\r\n[S]\r\n\n[B]\r\n");
  EXPECT_EQ(
      ReplaceProfileSectionBytes("S", "[S]\r\n", 5, "[S]\r", 4, file.c_str()),
      0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Outside a transaction the file is replaced at once.
  WriteBytes(file, kBefore);
  const std::string kNew = "\r\n[s]\r\nk=2\r\nj=3\r\n";
  EXPECT_NE(ReplaceProfileSectionBytes("S", kBlock.data(), DWORD(kBlock.size()),
                                       kNew.data(), DWORD(kNew.size()),
                                       file.c_str()),
            0);
  EXPECT_EQ(ReadBytes(file),
            "[A]\r\na=1\r\n\r\n[s]\r\nk=2\r\nj=3\r\n\r\n[B]\r\n");
}

TEST(WholeFile, IsMadeAnewOnlyWhereNothingStands) {
  ScratchDir dir;
  std::string file = dir / "u.txt";
  const std::string kBytes("line\r\n\0x", 8);
  SetLastError(kSentinel);
  ASSERT_NE(WriteNewFile(file.c_str(), kBytes.data(), DWORD(kBytes.size())), 0);
  EXPECT_EQ(ReadBytes(file), kBytes);
  EXPECT_EQ(testing_support::ListDirectory(dir.path()), "u.txt\n");
  SetLastError(kSentinel);
  EXPECT_EQ(WriteNewFile(file.c_str(), "other", 5), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadBytes(file), kBytes);
  SetLastError(kSentinel);
  EXPECT_EQ(WriteNewFile((dir / "none" + kDirSeparatorText + "u.txt").c_str(),
                         "x", 1),
            0);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  if (!testing_support::kWindows) {
    // Nor through a link to nothing, which would make a file elsewhere.
    fs::create_symlink(dir / "elsewhere.txt", dir.path() / "link.txt");
    SetLastError(kSentinel);
    EXPECT_EQ(WriteNewFile((dir / "link.txt").c_str(), "x", 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.txt"));
  }
  EXPECT_EQ(testing_support::ListDirectory(dir.path()),
            testing_support::kWindows ? "u.txt\n" : "link.txt\nu.txt\n");
}

TEST(WholeFile, IsReadWholeIntoTheBufferOrNotAtAll) {
  ScratchDir dir;
  std::string file = dir / "u.txt";
  WriteBytes(file, std::string("ab\0c", 4));
  char buffer[8];
  for (DWORD size : {8u, 5u}) {
    std::memset(buffer, kFill, sizeof buffer);
    SetLastError(kSentinel);
    EXPECT_EQ(ReadWholeFile(file.c_str(), buffer, size), 4u) << size;
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, 5), std::string("ab\0c\0", 5));
  }
  SetLastError(kSentinel);
  EXPECT_EQ(ReadWholeFile(file.c_str(), buffer, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
  fs::create_directory(dir.path() / "sub");
  const struct {
    std::string path;
    DWORD error;
  } kRefused[] = {{dir / "none.txt", ERROR_FILE_NOT_FOUND},
                  {dir / "sub", ERROR_ACCESS_DENIED}};
  for (const auto &c : kRefused) {
    SetLastError(kSentinel);
    EXPECT_EQ(ReadWholeFile(c.path.c_str(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

// A registration must not go on unlocked because the file is not there, or
// is not a file: the lock fails with what the profile operations say of
// the path, and nothing is made.
TEST(RegistrationLock, IsNotHadWithoutARegularFile) {
  ScratchDir dir;
  const struct {
    std::string path;
    DWORD error;
  } kCases[] = {
      {dir / "none.ini", ERROR_FILE_NOT_FOUND},
      {dir / "none" + kDirSeparatorText + "t.ini", ERROR_PATH_NOT_FOUND},
      {dir.path().string(), ERROR_ACCESS_DENIED},
      {"", ERROR_ACCESS_DENIED}}; // as the profile API answers ""
  for (const auto &c : kCases) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(AcquireRegistrationLock(c.path.c_str(), 1000), 0) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    ReleaseRegistrationLock();
  }
  EXPECT_EQ(testing_support::ListDirectory(dir.path()), "");
}
#endif

} // namespace
