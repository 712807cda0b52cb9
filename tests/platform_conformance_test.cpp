// The contract of the platform layer, as the tool relies on it: profile
// reads, key-name lists and their truncation, last-error values, writes and
// what they leave in the file, and the process services. Uses nothing but
// platform.h and the standard library, so that it holds for every backend;
// where the POSIX backend does better than the platform on purpose, a row
// gives both answers (ByBackend). The rows of Windows' public record
// (WindowsRecord, below) hold the layer to what Windows answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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
// byte order marks, of which Windows knows only FF FE, and the rules of
// Windows' record below), the row keeps Wine's answer, marked as Wine's
// own, beside ours, which is Windows'. What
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
    // A header's name ends at its first ']', or with the line, as on
    // Windows. Wine's runs to the last ']', and a line without one is no
    // header to Wine.
    {"HeaderEndsAtItsFirstBracket", "[a]b]\r\nk=1\r\n", "a", "k", "1",
     std::optional<std::string>(), Platform::kWineOnly},
    {"TextAfterTheFirstBracketNamesNothing", "[a]b]\r\nk=1\r\n", "a]b", "k",
     std::nullopt, "1", Platform::kWineOnly},
    {"KeyAfterHeaderOnSameLineIsNot", "[V]w=4\r\n", "V", "w", std::nullopt},
    {"UnclosedBracketIsAHeader", "[S]\r\n[U\r\nk=1\r\n", "U", "k", "1",
     std::optional<std::string>(), Platform::kWineOnly},
    {"UnclosedBracketEndsTheSection", "[S]\r\n[U\r\nk=1\r\n", "S", "k",
     std::nullopt, "1", Platform::kWineOnly},
    {"UnclosedBracketWithEqualsIsAHeader", "[S]\r\n[U=1\r\n", "S", "[U",
     std::nullopt, "1", Platform::kWineOnly},
    {"LineWithoutEqualsIsNoKey", "[S]\r\nk\r\n", "S", "k", std::nullopt},
    // The keys before any header are in no section, not in "" as Wine's.
    {"KeysBeforeAnyHeaderInNoSection", "k=1\r\n[S]\r\n", "", "k", std::nullopt,
     "1", Platform::kWineOnly},
    {"EmptyBracketsNameTheSectionEmpty", "k=1\r\n[]\r\nk=2\r\n", "", "k", "2",
     "1", Platform::kWineOnly},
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
    // A value is written as given, blanks too, as on Windows; Wine strips
    // the blanks before it.
    {"ValueWrittenAsGiven", kOrdinary, "B", "x", "  2  ",
     "; head\r\n[A]\r\n  Key = old  \r\nj=1\r\n; about B\r\n\r\n[B]\r\n"
     "x=  2  \r\n",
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

// A key written first into an empty file goes below the header "[]" of the
// section named "", so that no key can make the file start with FF FE, the
// UTF-16 mark, whatever it begins with.
TEST(Write, NoKeyStartsTheFile) {
  if (testing_support::kSystemApi)
    GTEST_SKIP() << "Wine writes the section named \"\" without a header";
  for (const char *key : {"\xFF\xFEk", "\xEF\xBB\xBFk", "\xFE\xFFk"}) {
    ScratchDir dir;
    std::string file = dir / "t.ini";
    WriteBytes(file, "");
    EXPECT_NE(WritePrivateProfileStringA("", key, "1", file.c_str()), 0)
        << Escaped(key);
    EXPECT_EQ(Escaped(ReadBytes(file).value_or("<none>")),
              Escaped("[]\r\n" + std::string(key) + "=1\r\n"));
    EXPECT_EQ(ReadValue(file, "", key).value, "1") << Escaped(key);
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
    // Blanks before a ';' make no key of it, nor a key of blanks alone.
    {"CommentKeyAfterATab", "A", "\t;c", "1", "[A]\r\nk=1\r\n;c=1\r\n"},
    {"KeyOfBlanks", "A", "\t", "1", "[A]\r\nk=1\r\n=1\r\n"},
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
    // last line ("\0", ended by LF), every byte before it kept, in CRLF as
    // Windows ends the lines it adds there.
    {"BigEndianIsNoUtf16", Utf16(u"\uFEFF[S]\r\nk=1\r\n", Form::kBigEndian),
     "S", "k", "2",
     Utf16(u"\uFEFF[S]\r\nk=1\r\n", Form::kBigEndian) + "[S]\r\nk=2\r\n",
     Utf16(u"\uFEFF[S]\r\nk=2\r\n", Form::kBigEndian), std::nullopt,
     std::nullopt, Platform::kWineOnly},
    {"NewKey", Utf16(u"\uFEFF[S]\r\nk=1\r\n[T]\r\n"), "S", "n", "\xFC",
     Utf16(u"\uFEFF[S]\r\nk=1\r\nn=\u00FC\r\n[T]\r\n")},
    {"NewSectionNamedInTheCodePage", Utf16(u"\uFEFF[S]\r\nk=1\r\n"), "\xC4",
     "n", "2", Utf16(u"\uFEFF[S]\r\nk=1\r\n[\u00C4]\r\nn=2\r\n")},
    // As on Windows, a line break first; Wine writes none.
    {"OnlyTheMark", Utf16(u"\uFEFF"), "S", "k", "\xE4",
     Utf16(u"\uFEFF\r\n[S]\r\nk=\u00E4\r\n"),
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

// Windows' public record: the test suite of the repository
// WelliSolutions/IniFileFormatReverseEngineering, which its author ran on
// Windows 10, and its documentation/*.md. Each row restates one of its
// facts for the call forms the layer offers (a value read, a section's key
// names, a value write): the file before, the calls in turn with what
// Windows answered, and the file after. where names the record's test (or
// page) that states it. The layer holds every row on both builds; where it
// refuses on purpose what Windows does, the row gives its own answer too.
// The system's API under Wine is held to the same rows, but for those marked
// as Wine's differing, which are skipped there and in the read-back of what
// the layer wrote through Wine's API.
constexpr const char *kNoFile = "<no file>";

struct Step {
  enum Kind { kRead, kList, kWrite };
  Step(Kind kind, const char *section, const char *key, const char *text,
       DWORD size = 1024)
      : kind(kind), section(section), key(key), text(text), size(size) {}

  Kind kind;
  const char *section;
  const char *key;
  const char *text; // the default of a read, the value of a write
  DWORD size;
  // Windows' answer: the text a read copies, the bytes a list copies up to
  // and with the zero after the result; a write's result and last error.
  std::string answer;
  bool written = true;
  std::optional<DWORD> error;
  // The layer's own answer, where it differs on purpose.
  std::optional<std::string> ours;
  bool refused = false; // the layer refuses the write (87)
};

struct Fact {
  Fact(const char *name, const char *test, const char *where)
      : name(name), test(test), where(where) {}

  const char *name;
  const char *test; // the record's test file (or page)
  const char *where;
  std::string before = kNoFile;
  const char *fileName = "t.ini";
  std::vector<Step> steps;
  std::optional<std::string> after; // kNoFile: none; nullopt: not stated
  std::optional<std::string> oursAfter;
  bool wineDiffers = false;

  Fact &&File(std::string bytes) && {
    return Set(&Fact::before, std::move(bytes));
  }
  Fact &&Named(const char *value) && { return Set(&Fact::fileName, value); }
  Fact &&Read(const char *section, const char *key,
              const char *defaultValue = nullptr, DWORD size = 1024) && {
    steps.emplace_back(Step::kRead, section, key, defaultValue, size);
    return std::move(*this);
  }
  Fact &&List(const char *section, DWORD size = 1024) && {
    steps.emplace_back(Step::kList, section, nullptr, "", size);
    return std::move(*this);
  }
  Fact &&Write(const char *section, const char *key, const char *value) && {
    steps.emplace_back(Step::kWrite, section, key, value);
    return std::move(*this);
  }
  // What Windows answered to the last call.
  Fact &&Gives(std::string answer) && {
    steps.back().answer = std::move(answer);
    return std::move(*this);
  }
  Fact &&Fails() && {
    steps.back().written = false;
    return std::move(*this);
  }
  Fact &&Error(DWORD error) && {
    steps.back().error = error;
    return std::move(*this);
  }
  Fact &&After(std::string bytes) && {
    return Set(&Fact::after, std::move(bytes));
  }
  // Kept on purpose: the layer answers the last call otherwise, or refuses
  // the last write, and leaves the file otherwise.
  Fact &&Ours(std::string answer) && {
    steps.back().ours = std::move(answer);
    return std::move(*this);
  }
  Fact &&Refused() && {
    steps.back().refused = true;
    return std::move(*this);
  }
  Fact &&OursAfter(std::string bytes) && {
    return Set(&Fact::oursAfter, std::move(bytes));
  }
  Fact &&WineDiffers() && { return Set(&Fact::wineDiffers, true); }

private:
  template <typename Field, typename Value>
  Fact &&Set(Field Fact::*field, Value value) {
    this->*field = std::move(value);
    return std::move(*this);
  }
};

void PrintTo(const Fact &c, std::ostream *os) {
  *os << c.name;
}

class WindowsRecord : public testing::TestWithParam<Fact> {};

TEST_P(WindowsRecord, HoldsForTheLayer) {
  const Fact &c = GetParam();
  if (testing_support::kSystemApi && c.wineDiffers)
    GTEST_SKIP() << "Wine's API answers otherwise than Windows' record";
  ScratchDir dir;
  std::string file = dir / c.fileName;
  if (c.before != kNoFile)
    WriteBytes(file, c.before);
  std::string where = std::string(c.test) + ": " + c.where;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step &s = c.steps[i];
    bool kept = !testing_support::kSystemApi;
    std::string at = where + ", call " + std::to_string(i + 1);
    std::string buffer(s.size + 1, kFill);
    SetLastError(kSentinel);
    if (s.kind == Step::kWrite) {
      BOOL written =
          WritePrivateProfileStringA(s.section, s.key, s.text, file.c_str());
      DWORD error = GetLastError();
      if (kept && s.refused) {
        EXPECT_EQ(written, 0) << at;
        EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER)) << at;
        continue;
      }
      EXPECT_EQ(written != 0, s.written) << at;
      if (s.error) {
        EXPECT_EQ(error, *s.error) << at;
      }
      if (written)
        ExpectTheSystemReadsTheSame(file, c.wineDiffers ? Platform::kWineOnly
                                                        : Platform::kAlike);
      continue;
    }
    DWORD result = GetPrivateProfileStringA(
        s.section, s.kind == Step::kRead ? s.key : nullptr, s.text,
        buffer.data(), s.size, file.c_str());
    DWORD error = GetLastError();
    std::string answer = kept && s.ours ? *s.ours : s.answer;
    EXPECT_EQ(buffer[s.size], kFill) << at << ": wrote past the buffer";
    if (s.kind == Step::kRead) {
      EXPECT_EQ(result, answer.size()) << at;
      EXPECT_EQ(Escaped(buffer.substr(0, result)), Escaped(answer)) << at;
      if (s.size > 0) {
        EXPECT_EQ(buffer[std::min<std::size_t>(result, s.size - 1)], '\0')
            << at << ": zero-terminated";
      }
    } else {
      EXPECT_EQ(result + 1, answer.size()) << at;
      EXPECT_EQ(Escaped(buffer.substr(0, answer.size())), Escaped(answer))
          << at;
    }
    if (s.error && !(kept && s.ours)) {
      EXPECT_EQ(error, *s.error) << at;
    }
  }
  std::optional<std::string> after =
      !testing_support::kSystemApi && c.oursAfter ? c.oursAfter : c.after;
  if (after) {
    EXPECT_EQ(Escaped(ReadBytes(file).value_or(kNoFile)), Escaped(*after))
        << where;
  }
}

// The record's own names and file: two sections written by the API (or the
// same bytes written as a file).
const char *const kS = "SectionName";
const char *const kK = "TestKey";
const char *const kV = "TestValue";
const char *const kD = "defaultValue";
const std::string kTwoSections = "[SectionName]\r\nTestKey=TestValue\r\n"
                                 "[SectionName2]\r\nTestKey2=TestValue2\r\n";
const std::string kLines = "[SectionName]\r\nTestKey=TestValue\r\n";
const std::string kNonLetters = "1234567890!$%&/()=?*+#-_<>.,:;@~\"'|`\\ \t\v";
// A section named in Windows-1252 bytes: the record's "§€°´²³".
const char *const kSigns = "\xA7\x80\xB0\xB4\xB2\xB3";

// A row's text from pieces.
std::string Joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces)
    text.append(piece);
  return text;
}

std::string KeyOf(std::size_t length) {
  return "[SectionName]\r\nTestKey=" + std::string(length, 'x') + "\r\n";
}

std::string ManyKeys(std::size_t count) {
  std::string file = "[SectionName]\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    std::string digits = std::to_string(1000000000 + i);
    file += digits + "=\r\n";
  }
  return file;
}

std::string ManyKeyNames(std::size_t count) {
  std::string names;
  for (std::size_t i = 0; i < count; ++i)
    names += std::to_string(1000000000 + i) + '\0';
  return names + '\0';
}

const std::string kNul(1, '\0');
const std::string kMebibyte(1 << 20, 'x');

const char *const kReading = "Reading_Tests.cs";
const char *const kCasing = "Casing_Tests.cs";
const char *const kConcept = "Concept_Transfer_Tests.cs";
const char *const kEdge = "EdgeCases_Tests.cs";
const char *const kEncoding = "Encoding_Tests.cs";
const char *const kHashtag = "Hashtag_Tests.cs";
const char *const kWriting = "IntendedUse_Writing_Tests.cs";
const char *const kOrder = "Writing_Tests.cs";
const char *const kLimits = "Limits_Tests.cs";
const char *const kQuotes = "Quotes_Tests.cs";
const char *const kBrackets = "SquareBracket_Tests.cs";
const char *const kAbuse = "Abuse_Tests.cs";
const char *const kSemicolon = "Semicolon_Tests.cs";
const char *const kBlanks = "WhiteSpace_Tests.cs";
const char *const kBigEndian = "UTF16BE_Tests.cs";
const char *const kLittleEndian = "UTF16LE_Tests.cs";
const char *const kUtf8 = "UTF8_Tests.cs";
const char *const kGetPage = "GetPrivateProfileString.md";

std::vector<Fact> Reads() {
  std::vector<Fact> facts;
  auto add = [&](Fact &&fact) { facts.push_back(std::move(fact)); };
  add(Fact("KnownValue", kReading,
           "Given_AnIniFileWithKnownContent_When_TheContentIsAccessed")
          .File(kTwoSections)
          .Read(kS, kK)
          .Gives(kV));
  add(Fact("FirstOfDuplicateKeys", kReading,
           "Given_AnIniFileWithDuplicateKeys_When_TheKeyIsRead")
          .File("[SectionName]\r\nTestKey=TestValue\r\nTestKey=TestValue2")
          .Read(kS, kK, kD)
          .Gives(kV));
  add(Fact("OnlyTheFirstOfDuplicateSections", kReading,
           "Given_AnIniFileWithDuplicateSections_When_TheKeyIsRead")
          .File("[SectionName]\r\n[SectionName]\r\nTestKey=TestValue")
          .Read(kS, kK, kD)
          .Gives(kD));
  add(Fact("MissingKeyGivesTheDefault", kReading,
           "Given_AnIniFileWithKnownContent_When_ANonExistingKeyIsAccessed")
          .File(kTwoSections)
          .Read(kS, "NonExistingKey", kD)
          .Gives(kD));
  add(Fact("MissingSectionGivesTheDefault", kReading,
           "Given_AnIniFileWithKnownContent_When_ANonExistingSectionIsAccessed")
          .File(kTwoSections)
          .Read("NonExistingSection", kK, kD)
          .Gives(kD));
  add(Fact("MissingFileGivesTheDefaultAnd2", kReading,
           "Given_NoIniFile_When_TheContentIsAccessed")
          .Read(kS, kK, kD)
          .Gives(kD)
          .Error(ERROR_FILE_NOT_FOUND));
  add(Fact("NullDefaultIsEmpty", kReading,
           "Given_AnIniFileWithKnownContent_When_NullIsTheDefaultValue")
          .File(kTwoSections)
          .Read(kS, "NonExistingKey")
          .Gives(""));
  add(Fact("NullDefaultWithoutAFile", "IntendedUse_Reading_Tests.cs",
           "Given_NoIniFile_When_NullIsTheDefaultValue")
          .Read("sectionname", kK)
          .Gives(""));
  add(Fact("SmallBufferCutsTheValueWith234", kReading,
           "Given_ASmallBuffer_When_WeTryToGetTheValue")
          .WineDiffers()
          .File(kTwoSections)
          .Read(kS, kK, kD, 5)
          .Gives("Test")
          .Error(ERROR_MORE_DATA));
  add(Fact("ZeroBufferGivesNothingWith234", kReading,
           "Given_AZeroBuffer_When_WeTryToGetTheValue")
          .WineDiffers()
          .File(kTwoSections)
          .Read(kS, kK, kD, 0)
          .Gives("")
          .Error(ERROR_MORE_DATA));
  add(Fact("AnyExtension", kReading,
           "Given_AFileNameWithArbitraryExtension_When_ReadingFromTheFile")
          .File(kTwoSections)
          .Named("FileWithExtension.ext")
          .Read(kS, kK)
          .Gives(kV)
          .Error(ERROR_SUCCESS));
  add(Fact("NoExtension", kReading,
           "Given_AFileNameWithoutExtension_When_ReadingFromTheFile")
          .File(kTwoSections)
          .Named("FileWithoutExtension")
          .Read(kS, kK)
          .Gives(kV)
          .Error(ERROR_SUCCESS));
  add(Fact("SectionInLowerOrUpperCase", kCasing,
           "Given_AnSectionWithUpperCaseLetters_When_TheContentIsAccessed"
           "WithLowerCase")
          .File(kTwoSections)
          .Read("sectionname", kK, kD)
          .Gives(kV)
          .Read("SECTIONNAME", kK, kD)
          .Gives(kV));
  add(Fact("KeyInLowerOrUpperCase", kCasing,
           "Given_AnEntryWithUpperCaseLetter_When_TheContentIsAccessed"
           "WithLowerCase")
          .File(kTwoSections)
          .Read(kS, "testkey")
          .Gives(kV)
          .Read(kS, "TESTKEY")
          .Gives(kV));
  for (const char *quote : {"'", "\""}) {
    std::string q = quote;
    add(Fact(q == "'" ? "KeyInSingleQuotes" : "KeyInDoubleQuotes", kConcept,
             "Given_AKeyWithQuotes_When_TheKeyIsUsed")
            .File(Joined(
                {"[SectionName]\r\n", q, "TestKey", q, "=TestValue\r\n"}))
            .Read(kS, q == "'" ? "'TestKey'" : "\"TestKey\"")
            .Gives(kV)
            .Error(ERROR_SUCCESS)
            .Read(kS, kK)
            .Gives(""));
    add(Fact(q == "'" ? "SectionInSingleQuotes" : "SectionInDoubleQuotes",
             kConcept, "Given_ASectionWithQuotes_When_TheKeyIsUsed")
            .File(Joined(
                {"[", q, "SectionName", q, "]\r\nTestKey=TestValue\r\n"}))
            .Read(q == "'" ? "'SectionName'" : "\"SectionName\"", kK)
            .Gives(kV)
            .Error(ERROR_SUCCESS)
            .Read(kS, kK)
            .Gives(""));
  }
  add(Fact("EmptyBracketsNameTheSectionEmpty", kEdge,
           "Given_ASectionWithNoName_When_UsingEmptyString")
          .WineDiffers()
          .File("[]\r\nTestKey=TestValue\r\n")
          .Read("", kK)
          .Gives(kV));
  add(Fact("Utf8MarkBreaksOnlyTheFirstLine", kEncoding,
           "Given_AFileWithBOM_When_TheContentIsAccessed")
          .WineDiffers()
          .File("\xEF\xBB\xBF" + kTwoSections)
          .Read(kS, kK, kD)
          .Gives(kD)
          .Read("SectionName2", "TestKey2", kD)
          .Gives("TestValue2"));
  add(Fact("Utf8BytesComeBackAsBytes", kEncoding,
           "Given_AnIniFileWithUnicodeContent_When_TheContentIsAccessed_Then_"
           "WeGetTheExpectedValue_ByteArrayAnsi_ConvertManually_NoBOM")
          .File("[SectionName]\r\nTestKey=Unicode\xE2\x9D\xA4\xEF\xB8\x8E\r\n")
          .Read(kS, kK)
          .Gives("Unicode\xE2\x9D\xA4\xEF\xB8\x8E"));
  add(Fact("Value65534", kLimits, "Given_AValueOfLength65534_When_AccessingIt")
          .File(KeyOf(65534))
          .Read(kS, kK, kD, 65536)
          .Gives(std::string(65534, 'x'))
          .Error(ERROR_SUCCESS));
  add(Fact("Value65535", kLimits, "Given_AValueOfLength65535_When_AccessingIt")
          .File(KeyOf(65535))
          .Read(kS, kK, kD, 65537)
          .Gives(std::string(65535, 'x'))
          .Error(ERROR_SUCCESS));
  // Windows counts a value's length in 16 bits: one of 65,536 characters
  // or more reads as its length modulo 65,536. The layer reads it whole.
  add(Fact("Value65536WrapsToNothing", kLimits,
           "Given_AValueOfLength65536_When_AccessingIt")
          .WineDiffers()
          .File(KeyOf(65536))
          .Read(kS, kK, kD, 65538)
          .Gives("")
          .Error(ERROR_SUCCESS)
          .Ours(std::string(65536, 'x')));
  add(Fact("Value65537WrapsToOne", kLimits,
           "Given_AValueOfLength65537_When_AccessingIt")
          .WineDiffers()
          .File(KeyOf(65537))
          .Read(kS, kK, kD, 65539)
          .Gives("x")
          .Error(ERROR_SUCCESS)
          .Ours(std::string(65537, 'x')));
  add(Fact("DifferentQuotesKept", kQuotes,
           "Given_AValueWithDifferentQuotes_When_TheValueIsRetrieved")
          .File("[SectionName]\r\nTestKey=  \"   TestValue   '  \r\n")
          .Read(kS, kK)
          .Gives("\"   TestValue   '")
          .Error(ERROR_SUCCESS));
  add(Fact("DoubleQuotesDropped", kQuotes,
           "Given_AValueWithDoubleQuotationMarks_When_TheValueIsRetrieved")
          .File("[SectionName]\r\nTestKey=  \"   TestValue   \"  \r\n")
          .Read(kS, kK)
          .Gives("   TestValue   ")
          .Error(ERROR_SUCCESS));
  add(Fact("SingleQuotesDropped", kQuotes,
           "Given_AValueWithSingleQuotationMarks_When_TheValueIsRetrieved")
          .File("[SectionName]\r\nTestKey=  '   TestValue   '  \r\n")
          .Read(kS, kK)
          .Gives("   TestValue   ")
          .Error(ERROR_SUCCESS));
  for (std::string outer : {"'", "\""})
    for (std::string inner : {"'", "\""})
      add(Fact(outer == "'" ? (inner == "'" ? "QuotesInSingleQuotesSingle"
                                            : "QuotesInSingleQuotesDouble")
                            : (inner == "'" ? "QuotesInDoubleQuotesSingle"
                                            : "QuotesInDoubleQuotesDouble"),
               kQuotes,
               "Given_AValueWithQuotesInQuotes_When_TheValueIs"
               "Retrieved")
              .File(Joined({"[SectionName]\r\nTestKey=  ", outer, inner,
                            "   TestValue   ", inner, outer, "  \r\n"}))
              .Read(kS, kK)
              .Gives(Joined({inner, "   TestValue   ", inner}))
              .Error(ERROR_SUCCESS));
  add(Fact("QuotesInTheWrongOrderKept", kQuotes,
           "Given_AValueWithQuotesInWrongOrder_When_TheValueIsRetrieved")
          .File("[SectionName]\r\nTestKey=  '\"   TestValue   '\"  \r\n")
          .Read(kS, kK)
          .Gives("'\"   TestValue   '\"")
          .Error(ERROR_SUCCESS));
  add(Fact("OpeningBracketInASectionName", kBrackets,
           "Given_ASectionParameterWithOpeningBracket_When_TheValueIsRead")
          .File("[[sec]\r\nTestKey=TestValue\r\n")
          .Read("[sec", kK, kD)
          .Gives(kV));
  add(Fact("KeyBehindTheHeaderIsNone", kBrackets,
           "Given_KeyValueBehindClosingSquareBracket_When_WeTryToAccess"
           "TheValue")
          .File("[SectionName]TestKey=TestValue\r\n")
          .Read(kS, kK, kD)
          .Gives(kD));
  // Keys before the first header belong to no section: neither "" nor a
  // name of blanks finds them.
  for (const char *name : {"", " ", "\r", "\n", "\v"})
    add(Fact(*name == '\0'   ? "KeysBeforeAnyHeaderNotInTheEmptySection"
             : *name == ' '  ? "KeysBeforeAnyHeaderNotInASpace"
             : *name == '\r' ? "KeysBeforeAnyHeaderNotInACarriageReturn"
             : *name == '\n' ? "KeysBeforeAnyHeaderNotInALineFeed"
                             : "KeysBeforeAnyHeaderNotInAVerticalTab",
             kBrackets, "Given_AValueWithoutAnySection_When_WeTryToAccessIt")
            .WineDiffers()
            .File("TestKey=TestValue\r\n[SectionName]\r\n"
                  "TestKey2=TestValue2\r\n")
            .Read(name, kK, kD)
            .Gives(kD));
  add(Fact("HeaderWithoutClosingBracket", kBrackets,
           "Given_ASectionNameWithMissingClosingBracket_When_WeAccessAKey")
          .WineDiffers()
          .File("[SectionName   \r\nTestKey=TestValue\r\n")
          .Read(kS, kK, kD)
          .Gives(kV));
  add(Fact("NoHeaderWithoutOpeningBracket", kBrackets,
           "Given_ASectionNameWithMissingOpeningBracket_When_WeAccessAKey")
          .File("SectionName]\r\nTestKey=TestValue\r\n")
          .Read(kS, kK, kD)
          .Gives(kD));
  add(Fact("SemicolonKeyIsAComment", kSemicolon,
           "Given_AnIniFileWithSemicolonAtBeginOfKey_When_TheValueIsRead")
          .WineDiffers()
          .File("[SectionName]\r\n;key=TestValue\r\n")
          .Read(kS, ";key", kD)
          .Gives(kD)
          .Read(kS, "key", kD)
          .Gives(kD));
  for (const char *blank : {" ", "\t", "\v"}) {
    std::string b = blank;
    add(Fact(b == " "    ? "SpaceBeforeTheSemicolon"
             : b == "\t" ? "TabBeforeTheSemicolon"
                         : "VerticalTabBeforeTheSemicolon",
             kSemicolon,
             "Given_AnIniFileWithSpacesBeforeTheSemicolon_When_TheContentIs"
             "Accessed")
            .WineDiffers()
            .File("[SectionName]\r\n" + b + ";TestKey=TestValue\r\n")
            .Read(kS, kK, kD)
            .Gives(kD)
            .Read(kS, ";TestKey", kD)
            .Gives(kD)
            .Read(kS,
                  b == " "    ? " ;TestKey"
                  : b == "\t" ? "\t;TestKey"
                              : "\v;TestKey",
                  kD)
            .Gives(kD));
  }
  add(Fact("SemicolonInAValue", kSemicolon,
           "Given_AnIniFileWrittenWithSemicolonInValue_When_TheValueIsRead")
          .File("[SectionName]\r\nTestKey=;nocomment\r\n")
          .Read(kS, kK)
          .Gives(";nocomment"));
  // An empty key is refused on purpose (below), and so is reading a line
  // of one as a key: the name cannot be asked for but as "".
  add(Fact("EmptyKeyReadsAsNone", kSemicolon,
           "Given_AnIniFile_When_ACommentIsWrittenViaTheValueAndAnEmptyKey")
          .File("[SectionName]\r\n=;comment\r\n")
          .Read(kS, "")
          .Gives(";comment")
          .Ours(""));
  add(Fact("DefaultLosesOnlyTrailingSpaces", kBlanks,
           "Given_ADefaultValueWithSpaces_When_TheDefaultValueIsReturned")
          .File(kTwoSections)
          .Read(kS, "NonExistingKey", "   default   ")
          .Gives("   default"));
  for (const char *blank : {"\t", "\v", "\r", "\n"}) {
    std::string b = blank;
    add(Fact(b == "\t"   ? "DefaultKeepsTabs"
             : b == "\v" ? "DefaultKeepsVerticalTabs"
             : b == "\r" ? "DefaultKeepsCarriageReturns"
                         : "DefaultKeepsLineFeeds",
             kBlanks,
             "Given_ADefaultValueWithTrailingWhitespace_When_TheDefaultValue"
             "IsReturned")
            .File(kTwoSections)
            .Read(kS, "NonExistingKey",
                  b == "\t"   ? "\tdefault\t"
                  : b == "\v" ? "\vdefault\v"
                  : b == "\r" ? "\rdefault\r"
                              : "\ndefault\n")
            .Gives(Joined({b, "default", b})));
  }
  for (const char *blank : {" ", "\t", "\v"}) {
    std::string b = blank;
    add(Fact(b == " "    ? "ValueInSpaces"
             : b == "\t" ? "ValueInTabs"
                         : "ValueInVerticalTabs",
             kBlanks, "Given_AValueWithWhitespace_When_TheValueIsRead")
            .File(Joined(
                {"[SectionName]\r\nTestKey=", b, "TestValue", b, "\r\n"}))
            .Read(kS, kK, kD)
            .Gives(kV));
    add(Fact(b == " "    ? "SpacesInsideTheBrackets"
             : b == "\t" ? "TabsInsideTheBrackets"
                         : "VerticalTabsInsideTheBrackets",
             kBlanks,
             "Given_ASectionNameWithWhitespacesWithinTheBracket_When_TheValue"
             "IsRead")
            .File(Joined({"[", b, "x", b, "]\r\nTestKey=TestValue\r\n"}))
            .Read("x", kK, kD)
            .Gives(kV));
    add(Fact(b == " "    ? "KeyInSpaces"
             : b == "\t" ? "KeyInTabs"
                         : "KeyInVerticalTabs",
             kBlanks, "Given_AKeyWithSpacesBeforeAndAfter_When_TheValueIsRead")
            .File(Joined(
                {"[SectionName]\r\n", b, "TestKey", b, "=TestValue\r\n"}))
            .Read(kS, kK, kD)
            .Gives(kV));
  }
  for (const char *blank : {" ", "\t", "\v", "\r", "\n"}) {
    std::string b = blank;
    add(Fact(b == " "    ? "SpaceBeforeTheHeader"
             : b == "\t" ? "TabBeforeTheHeader"
             : b == "\v" ? "VerticalTabBeforeTheHeader"
             : b == "\r" ? "CarriageReturnBeforeTheHeader"
                         : "LineFeedBeforeTheHeader",
             kBlanks,
             "Given_ASectionNameWithWhitespacesBeforeTheBracket_When_TheValue"
             "IsRead")
            .File(Joined({b, "[SectionName]\r\nTestKey=TestValue\r\n"}))
            .Read(kS, kK, kD)
            .Gives(kV));
  }
  // Only spaces are stripped from the names a call is given.
  add(Fact("SpacesAroundASectionAskedFor", kBlanks,
           "Given_ASectionParameterWithSpace_When_TheValueIsRead")
          .File(kTwoSections)
          .Read(" SectionName ", kK, kD)
          .Gives(kV));
  add(Fact("TabBeforeASectionAskedFor", kBlanks,
           "Given_ASectionParameterWithTabs_When_TheValueIsRead")
          .WineDiffers()
          .File(kTwoSections)
          .Read("\tSectionName", kK, kD)
          .Gives(kD)
          .Read("\vSectionName", kK, kD)
          .Gives(kD));
  for (const char *blank : {"\t", "\v", "\r", "\n"}) {
    std::string b = blank;
    add(Fact(b == "\t"   ? "TabAfterAKeyAskedFor"
             : b == "\v" ? "VerticalTabAfterAKeyAskedFor"
             : b == "\r" ? "CarriageReturnAfterAKeyAskedFor"
                         : "LineFeedAfterAKeyAskedFor",
             kBlanks, "Given_AKeyParameterWithWhitespaces_When_TheValueIsRead")
            .WineDiffers()
            .File(kTwoSections)
            .Read(kS,
                  b == "\t"   ? "TestKey\t"
                  : b == "\v" ? "TestKey\v"
                  : b == "\r" ? "TestKey\r"
                              : "TestKey\n",
                  kD)
            .Gives(kD));
  }
  add(Fact("BigEndianMarkIsNoUtf16", kBigEndian,
           "Given_UTF16BEBOM_When_ReadingTheContent")
          .File(Utf16(u"\uFEFF[SectionName]\r\nTestKey=TestValue\r\n"
                      u"[SectionName2]\r\nTestKey2=TestValue2\r\n",
                      Form::kBigEndian))
          .Read(kS, kK, kD)
          .Gives(kD)
          .WineDiffers());
  add(Fact("BigEndianMarkAndALineBreak", kBigEndian,
           "Given_UTF16BEBOMAndLineBreak_When_ReadingTheContent")
          .File(Utf16(u"\uFEFF\r\n[SectionName]\r\nTestKey=TestValue\r\n",
                      Form::kBigEndian))
          .Read(kS, kK, kD)
          .Gives(kD)
          .WineDiffers());
  add(Fact("LittleEndianIsUtf16", kLittleEndian,
           "Given_AFileWithUTF16BOM_When_ReadingTheContent")
          .File(Utf16(u"\uFEFF[SectionName]\r\nTestKey=TestValue\r\n"
                      u"[SectionName2]\r\nTestKey2=TestValue2\r\n"))
          .Read(kS, kK, kD)
          .Gives(kV));
  return facts;
}

std::vector<Fact> Lists() {
  std::vector<Fact> facts;
  auto add = [&](Fact &&fact) { facts.push_back(std::move(fact)); };
  add(Fact("KeyNamesEndWithZeros", kReading,
           "Given_AKnownIniFile_When_NullIsUsedForKeyName_Then_Separator"
           "CharacterIsNul")
          .File(kTwoSections)
          .List(kS, 40)
          .Gives("TestKey" + kNul + kNul));
  add(Fact("KeyNamesInABufferOf10", kReading,
           "Given_ATooSmallBuffer_When_NullIsUsedForKeyName")
          .File(kTwoSections)
          .List(kS, 10)
          .Gives("TestKey" + kNul + kNul));
  add(Fact("KeyNamesOfALastLineWithoutBreak", kReading,
           "Given_AnIniFileWithKnownContent_When_NullIsUsedAsTheKey")
          .File("[SectionName]\r\nTestKey=value\r\nTestKey2=value2")
          .List(kS)
          .Gives("TestKey" + kNul + "TestKey2" + kNul + kNul));
  add(Fact("DuplicateKeyNamesListed", kReading,
           "Given_AnIniFileWithDuplicateKeys_When_NullIsUsedAsTheKey")
          .File("[SectionName]\r\nTestKey=value\r\nTestKey2=value2\r\n"
                "TestKey=value3")
          .List(kS)
          .Gives("TestKey" + kNul + "TestKey2" + kNul + "TestKey" + kNul +
                 kNul));
  add(Fact("BuffersOf2And1ListNothing", kLimits,
           "Given_ATooSmallBuffer_When_NullIsUsedForKeyName_Then_SizeIsNot"
           "Negative")
          .File(kTwoSections)
          .List(kS, 2)
          .Gives(kNul)
          .List(kS, 1)
          .Gives(kNul));
  add(Fact("CommentNotListed", kSemicolon,
           "Given_AnIniFileWithASemicolonAtBeginOfKey_When_AllKeysAre"
           "Retrieved")
          .File(
              "[SectionName]\r\n;TestKey=TestValue\r\nTestKey2=TestValue2\r\n")
          .List(kS, 1000)
          .Gives("TestKey2" + kNul + kNul));
  // The page says a key list has no limit of 65,536 characters.
  add(Fact("KeyNamesBeyond65536Characters", kGetPage, "lpAppName")
          .File(ManyKeys(100000))
          .List(kS, 1100002)
          .Gives(ManyKeyNames(100000)));
  return facts;
}

std::vector<Fact> WritesOnRecord() {
  std::vector<Fact> facts;
  auto add = [&](Fact &&fact) { facts.push_back(std::move(fact)); };
  add(Fact("IntoAnEmptyFile", kWriting,
           "Given_AnExistingEmptyFile_When_AValueIsWritten")
          .WineDiffers()
          .File("")
          .Write(kS, kK, kV)
          .Error(ERROR_SUCCESS)
          .After(kLines));
  // The file is made, and the last error says it was not there.
  add(Fact("MakesTheFileWith2", kWriting,
           "Given_ANonExistingFile_When_AValueIsWritten")
          .WineDiffers()
          .Write(kS, kK, kV)
          .Error(ERROR_FILE_NOT_FOUND)
          .After(kLines));
  add(Fact("NoDirectoryNoFile", kWriting,
           "Given_AFileInANonExistingDirectory_When_AValueIsWritten")
          .Named("subdir/file.ini")
          .Write(kS, kK, kV)
          .Fails()
          .Error(ERROR_PATH_NOT_FOUND)
          .After(kNoFile));
  add(Fact("SectionOfNonLetters", kWriting,
           "Given_ASectionNameNotOnlyLetters_When_WritingTheSection")
          .File("")
          .Write(kNonLetters.c_str(), kK, kV)
          .After("[" + kNonLetters + "]\r\nTestKey=TestValue\r\n"));
  add(Fact("SectionOfCodePageSigns", kWriting,
           "Given_ASectionNameContainingAParagraph_When_WritingTheSection")
          .WineDiffers()
          .File("")
          .Write(kSigns, kK, kV)
          .Error(ERROR_SUCCESS)
          .After(std::string("[") + kSigns + "]\r\nTestKey=TestValue\r\n"));
  add(Fact("NewKeysInTheOrderWritten", kOrder,
           "Given_AnEmptyIniFile_When_WritingKeys")
          .File("")
          .Write(kS, "z", "")
          .Write(kS, "a", "")
          .Write(kS, "y", "")
          .Write(kS, "b", "")
          .After("[SectionName]\r\nz=\r\na=\r\ny=\r\nb=\r\n"));
  add(Fact("KeysKeepTheirPlaces", kOrder,
           "Given_AnIniFileWithExistingKeys_When_WritingKeys")
          .File("[SectionName]\r\nb=value\r\na=value\r\n")
          .Write(kS, "z", "")
          .Write(kS, "b", "")
          .Write(kS, "y", "")
          .Write(kS, "a", "")
          .After("[SectionName]\r\nb=\r\na=\r\nz=\r\ny=\r\n"));
  add(Fact("ValueOfAMebibyte", kLimits,
           "Given_ALargeString_When_TheValueIsWritten")
          .WineDiffers()
          .File("")
          .Write(kS, kK, kMebibyte.c_str())
          .After(KeyOf(1 << 20)));
  const std::string lastLine = "[SectionName]\r\nTestKey=TestValue";
  add(Fact("KeyKeepsItsCasing", kCasing,
           "Given_AnExistingKey_When_WritingTheKeyWithUpperCase")
          .File(lastLine)
          .Write(kS, "TESTKEY", "TestValue2")
          .After("[SectionName]\r\nTestKey=TestValue2\r\n"));
  add(Fact("SectionKeepsItsCasing", kCasing,
           "Given_AnExistingSection_When_WritingTheSectionWithUpperCase")
          .File(lastLine)
          .Write("SECTIONNAME", kK, "TestValue2")
          .After("[SectionName]\r\nTestKey=TestValue2\r\n"));
  add(Fact("ValueAsGiven", kCasing,
           "Given_AnExistingValue_When_WritingTheValueWithUpperCase")
          .File(lastLine)
          .Write(kS, kK, "TESTVALUE")
          .After("[SectionName]\r\nTestKey=TESTVALUE\r\n"));
  add(Fact("QuotesKeptInASectionName", kConcept,
           "Given_ASectionParameterWithQuotes_When_TheSectionIsWritten")
          .File("")
          .Write("'section'", kK, kV)
          .After("['section']\r\nTestKey=TestValue\r\n"));
  add(Fact("DoubleQuotesKeptInASectionName", kConcept,
           "Given_ASectionParameterWithQuotes_When_TheSectionIsWritten")
          .File("")
          .Write("\"section\"", kK, kV)
          .After("[\"section\"]\r\nTestKey=TestValue\r\n"));
  add(Fact("QuotesKeptInAKeyName", kConcept,
           "Given_AKeyParameterWithQuotes_When_TheKeyIsWritten")
          .File("")
          .Write(kS, "'key'", kV)
          .After("[SectionName]\r\n'key'=TestValue\r\n"));
  add(Fact("DoubleQuotesKeptInAKeyName", kConcept,
           "Given_AKeyParameterWithQuotes_When_TheKeyIsWritten")
          .File("")
          .Write(kS, "\"key\"", kV)
          .After("[SectionName]\r\n\"key\"=TestValue\r\n"));
  add(Fact("EmptySectionNameWritesEmptyBrackets", kEdge,
           "Given_AnEmptySectionName_When_WritingAValue")
          .WineDiffers()
          .File("")
          .Write("", kK, kV)
          .After("[]\r\nTestKey=TestValue\r\n"));
  add(Fact("HashInAValue", kHashtag,
           "Given_AnIniFileWrittenWithHashtagCommentInValueOnly")
          .Write(kS, kK, "value#nocomment")
          .Read(kS, kK)
          .Gives("value#nocomment"));
  add(Fact("HashInAKey", kHashtag,
           "Given_AnIniFileWrittenWithHashtagCommentInKeyOnly")
          .Write(kS, "key#comment", kD)
          .Read(kS, "key#comment")
          .Gives(kD));
  add(Fact("HashStartingAKey", kHashtag,
           "Given_AnIniFileWrittenWithHashtagCommentAtBeginOfKey")
          .Write(kS, "#key", kD)
          .Read(kS, "#key")
          .Gives(kD));
  add(Fact("OpeningBracketInASectionWritten", kBrackets,
           "Given_ASectionParameterWithOpeningBracket_When_TheValueIs"
           "Accessed")
          .Write("[sec", kK, kV)
          .After("[[sec]\r\nTestKey=TestValue\r\n"));
  // A section name ends at its first ']': what follows is no part of it.
  add(Fact("ClosingBracketEndsTheSectionName", kBrackets,
           "Given_ASectionNameWithClosingBracket_When_TheContentIsAccessed")
          .WineDiffers()
          .Write("sec]whoops", kK, kV)
          .After("[sec]whoops]\r\nTestKey=TestValue\r\n")
          .Read("sec]whoops", kK, kD)
          .Gives(kD)
          .Read("sec", kK, kD)
          .Gives(kV));
  add(Fact("SecondSectionInAHeaderIsNone", kAbuse,
           "Given_ASectionNameWithAnotherSectionName_When_TheContentIs"
           "Accessed")
          .WineDiffers()
          .Write("sec][sec2]", kK, kD)
          .After("[sec][sec2]]\r\nTestKey=defaultValue\r\n")
          .Read("sec", kK)
          .Gives(kD)
          .Read("sec][sec2]", kK)
          .Gives("")
          .Read("sec2", kK)
          .Gives("")
          .Read("sec2]", kK)
          .Gives(""));
  add(Fact("SemicolonValueWritten", kSemicolon,
           "Given_AValueParameterWithSemicolon_When_TheValueIsWritten")
          .Write(kS, kK, ";nocomment")
          .After("[SectionName]\r\nTestKey=;nocomment\r\n"));
  add(Fact("SemicolonInsideAKey", kSemicolon,
           "Given_AKeyParameterWithSemicolon_When_TheValueIsWritten")
          .Write(kS, "key ;nocomment", kV)
          .Read(kS, "key ;nocomment")
          .Gives(kV));
  add(Fact("SemicolonStartingASection", kSemicolon,
           "Given_AnIniFileWrittenWithSemicolonInSection_When_TheContentIs"
           "Accessed")
          .Write(";section", kK, kV)
          .Read(";section", kK, kD)
          .Gives(kV)
          .After("[;section]\r\nTestKey=TestValue\r\n"));
  // A value is written as given: blanks around it too (a reader strips
  // them).
  for (const char *blank : {" ", "\t", "\v"}) {
    std::string b = blank;
    add(Fact(b == " "    ? "ValueKeepsSpaces"
             : b == "\t" ? "ValueKeepsTabs"
                         : "ValueKeepsVerticalTabs",
             kBlanks,
             "Given_AValueParameterWithWhitespaces_When_TheValueIsWritten "
             "(and Given_AValueWithWhitespaces_When_TheValueIsWritten)")
            .WineDiffers()
            .Write(kS, kK,
                   b == " "    ? " value "
                   : b == "\t" ? "\tvalue\t"
                               : "\vvalue\v")
            .After(
                Joined({"[SectionName]\r\nTestKey=", b, "value", b, "\r\n"})));
  }
  add(Fact("SpacesStrippedFromASectionName", kBlanks,
           "Given_ASectionParameterWithSpaces_When_TheSectionIsWritten")
          .WineDiffers()
          .Write(" sec ", kK, kV)
          .After("[sec]\r\nTestKey=TestValue\r\n")
          .Read("sec", kK, kD)
          .Gives(kV));
  add(Fact("TabsKeptInASectionName", kBlanks,
           "Given_ASectionParameterWithWhitespaces_When_TheSectionIsWritten")
          .WineDiffers()
          .Write("\tsec\t", kK, kV)
          .After("[\tsec\t]\r\nTestKey=TestValue\r\n"));
  add(Fact("VerticalTabsKeptInASectionName", kBlanks,
           "Given_ASectionParameterWithWhitespaces_When_TheSectionIsWritten")
          .WineDiffers()
          .Write("\vsec\v", kK, kV)
          .After("[\vsec\v]\r\nTestKey=TestValue\r\n"));
  add(Fact("SpacesStrippedFromAKeyName", kBlanks,
           "Given_AKeyParameterWithSpaces_When_TheValueIsWritten")
          .WineDiffers()
          .Write(kS, " key ", kV)
          .After("[SectionName]\r\nkey=TestValue\r\n")
          .Read(kS, "key", kD)
          .Gives(kV));
  add(Fact("TabsKeptInAKeyName", kBlanks,
           "Given_AKeyParameterWithWhitespaces_When_TheValueIsWritten")
          .WineDiffers()
          .Write(kS, "\tkey\t", kV)
          .After("[SectionName]\r\n\tkey\t=TestValue\r\n"));
  add(Fact("VerticalTabsKeptInAKeyName", kBlanks,
           "Given_AKeyParameterWithWhitespaces_When_TheValueIsWritten")
          .WineDiffers()
          .Write(kS, "\vkey\v", kV)
          .After("[SectionName]\r\n\vkey\v=TestValue\r\n"));
  add(Fact("NamesStrippedValueKept", "WhiteSpace_Tests.cs (earlier)",
           "Given_AnIniFileWrittenWithSpaces_When_TheContentIsWritten")
          .WineDiffers()
          .Write("   sec   ", "  key  ", " value ")
          .After("[sec]\r\nkey= value \r\n")
          .Read("sec", "key")
          .Gives("value")
          .Read("   sec   ", "  key  ")
          .Gives("value"));
  // Text appended to a file that starts FE FF (UTF-16 big endian to Wine,
  // code-page bytes to Windows) ends its lines with CRLF.
  const std::string bigEndianBreak = Utf16(u"\uFEFF\r\n", Form::kBigEndian);
  add(Fact("AfterABigEndianMarkInCrlf", kBigEndian,
           "Given_UTF16BEBOM_When_WritingToTheFile")
          .File(bigEndianBreak)
          .Write(kS, kK, kV)
          .Error(ERROR_SUCCESS)
          .Write(kS, kK, kV)
          .Error(ERROR_SUCCESS)
          .After(bigEndianBreak + kLines)
          .WineDiffers());
  // A UTF-16 file of just its mark gets a line break before the section.
  add(Fact("AfterALittleEndianMarkALineBreak", kLittleEndian,
           "Given_AFileWithUTF16Header_When_WritingToTheFile")
          .WineDiffers()
          .File("\xFF\xFE")
          .Write(kSigns, kK, kV)
          .Error(ERROR_SUCCESS)
          .Write(kSigns, kK, kV)
          .Error(ERROR_SUCCESS)
          .After(Utf16(u"\uFEFF\r\n[\u00A7\u20AC\u00B0\u00B4\u00B2\u00B3]\r\n"
                       u"TestKey=TestValue\r\n")));
  add(Fact("AfterAUtf8MarkALineBreak", kUtf8,
           "Given_AFileWithUTF8BOM_When_WritingToTheFile")
          .WineDiffers()
          .File("\xEF\xBB\xBF")
          .Write(kSigns, kK, kV)
          .Error(ERROR_SUCCESS)
          .Write(kSigns, kK, kV)
          .Error(ERROR_SUCCESS)
          .After(std::string("\xEF\xBB\xBF\r\n[") + kSigns +
                 "]\r\nTestKey=TestValue\r\n"));
  return facts;
}

// The refusals kept on purpose: writes that would add a line, a key, a
// comment or a section the caller did not name. Windows writes them (its
// answer, as recorded); the layer refuses each with 87 and writes nothing.
std::vector<Fact> Refusals() {
  std::vector<Fact> facts;
  auto add = [&](Fact &&fact) { facts.push_back(std::move(fact)); };
  add(Fact("KeyOfNonLettersHoldsAnEquals", kWriting,
           "Given_AKeyNameNotOnlyLetters_When_WritingTheSection")
          .File("")
          .Write(kS, kNonLetters.c_str(), kV)
          .Refused()
          .After("[SectionName]\r\n" + kNonLetters + "=TestValue\r\n")
          .OursAfter(""));
  add(Fact("SemicolonStartingAKey", kSemicolon,
           "Given_AKeyParameterWithSemicolonAtBeginning_When_TheValueIs"
           "Written")
          .Write(kS, ";key", kV)
          .Refused()
          .After("[SectionName]\r\n;key=TestValue\r\n")
          .OursAfter(kNoFile));
  add(Fact("CommentWrittenTwice", kSemicolon,
           "Given_AnIniFile_When_ACommentIsWrittenTwice")
          .WineDiffers()
          .Write(kS, ";key", kV)
          .Refused()
          .Write(kS, ";key", kV)
          .Refused()
          .After("[SectionName]\r\n;key=TestValue\r\n;key=TestValue\r\n")
          .OursAfter(kNoFile));
  add(Fact("CommentsBetweenKeys", kSemicolon,
           "Given_AnIniFile_When_ATwoCommentsAreWritten")
          .WineDiffers()
          .File("")
          .Write(kS, "z", "")
          .Write(kS, ";y", "")
          .Refused()
          .Write(kS, "a", "")
          .Write(kS, ";b", "")
          .Refused()
          .Write(kS, ";c", "")
          .Refused()
          .After("[SectionName]\r\nz=\r\na=\r\n;c=\r\n;b=\r\n;y=\r\n")
          .OursAfter("[SectionName]\r\nz=\r\na=\r\n"));
  add(Fact("CommentsAmongExistingOnes", kSemicolon,
           "Given_AnIniFileWithExistingComments_When_Writing")
          .WineDiffers()
          .File(";comment0\r\n[SectionName]\r\n;comment1\r\nb=value\r\n"
                ";comment2\r\na=value\r\n")
          .Write(kS, "z", "")
          .Write(kS, ";x", "")
          .Refused()
          .Write(kS, "y", "")
          .Write(kS, "a", "")
          .Write(kS, "b", "")
          .After(";comment0\r\n[SectionName]\r\n;comment1\r\nb=\r\n"
                 ";comment2\r\na=\r\nz=\r\ny=\r\n;x=\r\n")
          .OursAfter(";comment0\r\n[SectionName]\r\n;comment1\r\nb=\r\n"
                     ";comment2\r\na=\r\nz=\r\ny=\r\n"));
  add(Fact("EmptyKey", kSemicolon,
           "Given_AnIniFile_When_ACommentIsWrittenViaTheValueAndAnEmptyKey")
          .Write(kS, "", ";comment")
          .Refused()
          .After("[SectionName]\r\n=;comment\r\n")
          .Read(kS, "")
          .Gives(";comment")
          .Ours("")
          .OursAfter(kNoFile));
  for (const char *end : {"\r", "\n"}) {
    std::string e = end;
    bool cr = e == "\r";
    add(Fact(cr ? "CarriageReturnsAroundAValue" : "LineFeedsAroundAValue",
             kBlanks,
             "Given_AValueParameterWithWhitespaces_When_TheValueIsWritten")
            .WineDiffers()
            .Write(kS, kK, cr ? "\rvalue\r" : "\nvalue\n")
            .Refused()
            .After(Joined({"[SectionName]\r\nTestKey=", e, "value", e, "\r\n"}))
            .OursAfter(kNoFile));
    add(Fact(cr ? "CarriageReturnsAroundASection" : "LineFeedsAroundASection",
             kBlanks,
             "Given_ASectionParameterWithWhitespaces_When_TheSectionIsWritten")
            .WineDiffers()
            .Write(cr ? "\rsec\r" : "\nsec\n", kK, kV)
            .Refused()
            .After(Joined({"[", e, "sec", e, "]\r\nTestKey=TestValue\r\n"}))
            .OursAfter(kNoFile));
    add(Fact(cr ? "CarriageReturnsAroundAKey" : "LineFeedsAroundAKey", kBlanks,
             "Given_AKeyParameterWithWhitespaces_When_TheValueIsWritten")
            .WineDiffers()
            .Write(kS, cr ? "\rkey\r" : "\nkey\n", kV)
            .Refused()
            .After(Joined({"[SectionName]\r\n", e, "key", e, "=TestValue\r\n"}))
            .OursAfter(kNoFile));
  }
  add(Fact("SectionNameMakingASecondSection", kAbuse,
           "Given_ASectionNameWithNewlineAndAnotherSectionName_When_The"
           "ContentIsAccessed")
          .WineDiffers()
          .Write("sec]\r\n[sec2]", kK, kD)
          .Refused()
          .After("[sec]\r\n[sec2]]\r\nTestKey=defaultValue\r\n")
          .Read("sec2", kK)
          .Gives(kD)
          .Ours("")
          .Read("sec", kK)
          .Gives("")
          .OursAfter(kNoFile));
  add(Fact("SectionNameMakingAKey", kAbuse,
           "Given_ASectionNameMakingUpANewKeyValuePair_When_TheFakeKeyIs"
           "Accessed")
          .Write("sec]\r\nkey=value", kK, kD)
          .Refused()
          .Read("sec", "key")
          .Gives("value]")
          .Ours("")
          .OursAfter(kNoFile));
  add(Fact("SectionNameMakingAKeyLine", kAbuse,
           "Given_ASectionNameMakingUpANewKeyValuePair_When_TheFakeKeyIs"
           "Accessed")
          .Write("sec]\r\nkey=value\r\n", kK, kD)
          .Refused()
          .Read("sec", "key")
          .Gives("value")
          .Ours("")
          .OursAfter(kNoFile));
  return facts;
}

std::string FactName(const testing::TestParamInfo<Fact> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Reads, WindowsRecord, testing::ValuesIn(Reads()),
                         FactName);
INSTANTIATE_TEST_SUITE_P(KeyNames, WindowsRecord, testing::ValuesIn(Lists()),
                         FactName);
INSTANTIATE_TEST_SUITE_P(Writes, WindowsRecord,
                         testing::ValuesIn(WritesOnRecord()), FactName);
INSTANTIATE_TEST_SUITE_P(KeptRefusals, WindowsRecord,
                         testing::ValuesIn(Refusals()), FactName);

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
