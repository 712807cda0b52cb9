// The profile document in-process: the work its indexes of section and key
// names, its reads and its edits do, which no crafted file may make large,
// and what they find. Counted, not timed: the buckets looked at and the
// names compared (ProfileDocument::Probes), the lines looked at and the
// bytes moved. The names are hashed under a key the test sets, so that
// every run builds the same tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "profile_document.h"
#include "support/crowded_names.h"

namespace {

using profile::HashKey;
using profile::ProfileDocument;
using profile::SectionNameHash;
using testing_support::BucketsFor;
using testing_support::CrowdingNames;

constexpr std::size_t kSections = 20000;

constexpr HashKey kTestKey{0x5eed0f7e57c0ffeeu, 0x0123456789abcdefu};

class SectionNames : public testing::Test {
protected:
  void SetUp() override { profile::UseHashKey(kTestKey); }
};

// Names that crowd the table under the test's own key, as names crafted by
// one who knew a run's key would.
std::vector<std::string> CrowdingUnderTestKey(std::size_t count,
                                              std::size_t buckets) {
  return CrowdingNames(count, buckets, [](const std::string &name) {
    return std::uint32_t(SectionNameHash(kTestKey, name));
  });
}

std::string Upper(std::string name) {
  for (char &c : name)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
  return name;
}

// A section for each name, its key k holding its place; then the first
// hundred names again, spelt in upper case, whose k says "later": the
// first section of a name is the one read.
std::string FileOf(const std::vector<std::string> &names) {
  std::string file;
  for (std::size_t i = 0; i < names.size(); ++i)
    file += "[" + names[i] + "]\r\nk=" + std::to_string(i) + "\r\n";
  for (std::size_t i = 0; i < 100; ++i)
    file += "[" + Upper(names[i]) + "]\r\nk=later\r\n";
  return file;
}

// Every name read, from the last to the first (so that none is the
// section after the one found before), and a name the file lacks: the
// probes the document made, its index's included.
std::size_t ProbesOfReading(const std::vector<std::string> &names) {
  ProfileDocument document(FileOf(names));
  for (std::size_t i = names.size(); i-- > 0;) {
    auto value = document.Value(names[i], "k");
    EXPECT_EQ(value.value_or("<none>"), std::to_string(i)) << names[i];
  }
  EXPECT_EQ(document.Value("Missing", "k"), std::nullopt);
  return document.Probes();
}

std::vector<std::string> PlainNames() {
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < kSections; ++i)
    plain.push_back("S" + std::to_string(i));
  return plain;
}

// Each section is added once and read once.
constexpr std::size_t kOperations = 2 * (kSections + 100) + 1;

// The hash of section names is SipHash-2-4 (checked against the vectors of
// its authors: the key 00 01 .. 0F, the message 00 01 ..), of the name with
// its ASCII letters, and nothing else, folded to lower case.
TEST_F(SectionNames, AreHashedWithSipHashOfTheFoldedName) {
  const HashKey key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
  std::string message;
  for (char c = 0; c < 15; ++c)
    message += c;
  EXPECT_EQ(SectionNameHash(key, ""), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(SectionNameHash(key, message.substr(0, 1)), 0x74f839c593dc67fdu);
  EXPECT_EQ(SectionNameHash(key, message), 0xa129ca6149be45e5u);

  // Every byte in every place of a name of two words and a part, beside
  // the byte 32 above it: alike for the letters A to Z only.
  for (int c = 0; c + 32 < 256; ++c) {
    bool letter = c >= 'A' && c <= 'Z';
    for (std::size_t at : {0, 7, 8, 15, 16}) {
      std::string name = "instr-settings-of", other = name;
      name[at] = char(c);
      other[at] = char(c + 32);
      if (letter)
        EXPECT_EQ(SectionNameHash(kTestKey, name),
                  SectionNameHash(kTestKey, other))
            << c << " at " << at;
      else
        EXPECT_NE(SectionNameHash(kTestKey, name),
                  SectionNameHash(kTestKey, other))
            << c << " at " << at;
    }
  }
}

// Names crowding one eighth of the table as it was hashed before its hash
// had a key, which one who reads the code can compute: under a key they
// are names like any others.
TEST_F(SectionNames, NamesCraftedWithoutTheKeyCostNoMoreThanPlainOnes) {
  std::size_t plainProbes = ProbesOfReading(PlainNames());
  std::size_t craftedProbes =
      ProbesOfReading(CrowdingNames(kSections, BucketsFor(kSections + 100)));
  std::printf("probes: %zu on a plain file, %zu on a crafted one\n",
              plainProbes, craftedProbes);
  EXPECT_LE(plainProbes, 2 * kOperations);
  EXPECT_LE(craftedProbes, plainProbes);
}

// Names crowding one eighth of the table under the key in use, as one who
// learnt a run's key could pick them: linear probing without a limit walked
// the crowd for each of them, about 10,000 buckets a name here; the limit
// holds every lookup to 64 buckets and a logarithm's comparisons. Under
// another key the same names crowd nothing.
TEST_F(SectionNames, CrowdedNamesCostABoundedNumberOfProbesEach) {
  std::vector<std::string> plain = PlainNames();
  // The table holds the hundred sections spelt again too.
  std::vector<std::string> crowded =
      CrowdingUnderTestKey(kSections, BucketsFor(kSections + 100));

  std::size_t plainProbes = ProbesOfReading(plain);
  std::size_t crowdedProbes = ProbesOfReading(crowded);
  profile::UseHashKey({kTestKey.k0 + 1, kTestKey.k1});
  std::size_t otherKeyProbes = ProbesOfReading(crowded);
  std::printf("probes: %zu on a plain file, %zu on a crowded one, %zu on it "
              "under another key\n",
              plainProbes, crowdedProbes, otherKeyProbes);
  EXPECT_LE(plainProbes, 2 * kOperations);
  // The probe limit (64) and a logarithm's comparisons in the overflow.
  EXPECT_LE(crowdedProbes, 128 * kOperations);
  EXPECT_GT(crowdedProbes, 10 * plainProbes) << "the names did not crowd";
  EXPECT_LE(otherKeyProbes, 2 * kOperations);
}

// Sections added one by one by edits, whose names crowd the table as it
// grows: those that find no bucket near their own are still found, and a
// second section of a name never stands for the first.
TEST_F(SectionNames, SectionsAddedByEditsAreFoundAsTheTableGrows) {
  std::vector<std::string> names = CrowdingUnderTestKey(400, 1024);
  ProfileDocument document("");
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto change = document.WithValue(names[i], "k", std::to_string(i));
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->newSection) << names[i];
    document.Adopt(*change);
  }
  auto again = document.WithValue(Upper(names[0]), "k", "0");
  EXPECT_FALSE(again) << "the first section already holds that value";
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(document.Value(Upper(names[i]), "k").value_or("<none>"),
              std::to_string(i))
        << names[i];
  EXPECT_LE(document.Probes(), names.size() * 3 * 128);
}

// The keys before the first header (the index's section 0) are in no
// section: "" names "[]", which the table finds like any name, also once
// edits have added it, as a transaction's writes do.
TEST_F(SectionNames, TheKeysBeforeAnyHeaderAreInNone) {
  ProfileDocument document("k=1\r\n[S]\r\nj=2\r\n");
  EXPECT_EQ(document.Value("", "k"), std::nullopt);
  EXPECT_EQ(document.KeyNames(""), "");
  for (const char *key : {"k", "n"}) {
    auto change = document.WithValue("", key, "3");
    ASSERT_TRUE(change);
    document.Adopt(*change);
  }
  EXPECT_EQ(document.bytes(), "k=1\r\n[S]\r\nj=2\r\n[]\r\nk=3\r\nn=3\r\n");
  EXPECT_EQ(document.Value("", "k").value_or("<none>"), "3");
  EXPECT_EQ(document.KeyNames(""), std::string("k\0n\0", 4));
  EXPECT_EQ(document.Value("S", "j").value_or("<none>"), "2");
}

// A description's section as a long history of its changes leaves it:
// comment lines around its keys.
std::string CommentLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i)
    lines +=
        "; change " + std::to_string(i) + " of the model's description\r\n";
  return lines;
}

std::string DescriptionKeys(std::size_t count) {
  std::string keys = "ModelCode=NEWMODEL\r\n";
  for (std::size_t k = 1; k < count; ++k)
    keys +=
        "K" + std::to_string(k) + "=attribute " + std::to_string(k) + "\r\n";
  return keys;
}

// Reads the description as the tool does: its model code, its key names,
// then every key listed; each read checked.
void ReadAsTheToolDoes(const ProfileDocument &document, std::size_t keys) {
  EXPECT_EQ(document.Value("INSTR", "ModelCode").value_or("<none>"),
            "NEWMODEL");
  std::string names = document.KeyNames("INSTR");
  std::size_t listed = 0;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    std::string name = names.substr(at, names.find('\0', at) - at);
    auto value = document.Value("INSTR", name);
    ASSERT_TRUE(value) << name;
    EXPECT_EQ(*value, listed == 0 ? std::string("NEWMODEL")
                                  : "attribute " + std::to_string(listed))
        << name;
    ++listed;
  }
  EXPECT_EQ(listed, keys);
  EXPECT_EQ(document.Value("INSTR", "Missing"), std::nullopt);
}

struct DescriptionCase {
  const char *name;
  std::size_t commentsBefore;
  std::size_t keys;
  std::size_t commentsAfter;
  std::size_t linesLookedAt; // in all, by the reads of ReadAsTheToolDoes
};

class Description : public SectionNames,
                    public testing::WithParamInterface<DescriptionCase> {};

// Each line of the section is looked at once, however many keys are read
// from it and wherever its keys stand: a section of 2 MB of comments
// before 300 keys, looked through once a key, looked at 6 million lines.
// A small one is looked through without an index at the first read (the
// model code, its first line), and indexed at the second.
TEST_P(Description, HasEachLineLookedAtOnce) {
  const DescriptionCase &c = GetParam();
  ProfileDocument document(
      "[INSTR]\r\n" + CommentLines(c.commentsBefore) + DescriptionKeys(c.keys) +
      CommentLines(c.commentsAfter) + "[INSTR2]\r\nModelCode=OTHER\r\n");
  ReadAsTheToolDoes(document, c.keys);
  EXPECT_EQ(document.LinesLookedAt(), c.linesLookedAt);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, Description,
    testing::Values(DescriptionCase{"CommentsFirst", 50000, 300, 0, 50300},
                    DescriptionCase{"KeysFirst", 0, 300, 50000, 50300},
                    DescriptionCase{"KeysAmidComments", 20000, 300, 20000,
                                    40300},
                    DescriptionCase{"Small", 0, 6, 2, 1 + 8}),
    [](const testing::TestParamInfo<DescriptionCase> &info) {
      return std::string(info.param.name);
    });

// What a section's key lines read as, whether a read looks through the
// section or through its key index: the file's first line of a name, its
// value trimmed and unquoted, and no comment, header-like or nameless line
// as a key.
TEST_F(SectionNames, ReadTheSameThroughAKeyIndex) {
  static const char kLines[] = "; Key=comment\r\n"
                               "Key = \"quoted value\" \r\n"
                               "KEY=second\r\n"
                               "\t Spaced\t=\t v \r\n"
                               "=nameless\r\n"
                               "no equals sign\r\n"
                               "Empty=\r\n"
                               "Nul=a\0b\r\n";
  const std::string lines(kLines, sizeof kLines - 1);
  const struct {
    const char *key;
    const char *value; // nullptr: missing
  } kReads[] = {{"key", "quoted value"},
                {" KEY ", "quoted value"},
                {"Spaced", "v"},
                {"Empty", ""},
                {"Nul", "a"},
                {"; Key", nullptr},
                {"", nullptr},
                {"no equals sign", nullptr}};
  const std::string kNames = std::string("Key\0KEY\0Spaced\0Empty\0Nul\0", 25);
  // Each read of the small section is a first one, which looks through it;
  // the large one, 8 KiB of comments after the lines, is read through its
  // index from the first read on.
  std::string small = "[S]\r\n" + lines;
  std::string large = "[S]\r\n" + lines + CommentLines(200);
  for (const std::string *file : {&small, &large}) {
    const char *which = file == &small ? "small" : "large";
    for (const auto &read : kReads) {
      ProfileDocument document(*file);
      auto value = document.Value("S", read.key);
      EXPECT_EQ(value.value_or("<none>"), read.value ? read.value : "<none>")
          << which << " " << read.key;
    }
    ProfileDocument document(*file);
    EXPECT_EQ(document.KeyNames("S"), kNames) << which;
    EXPECT_EQ(document.Value("S", "key").value_or("<none>"), "quoted value")
        << which;
    std::size_t looked = document.LinesLookedAt();
    EXPECT_EQ(document.KeyNames("S"), kNames) << which;
    EXPECT_EQ(document.LinesLookedAt(), looked) << which << ": no index";
  }
}

// A key index is of the section as it is: after an edit of the section,
// reads find what the edit wrote, and a list holds the key it added.
TEST_F(SectionNames, AKeyIndexFollowsTheEditsOfItsSection) {
  ProfileDocument document("[S]\r\n" + CommentLines(200) +
                           "a=1\r\nb=2\r\n[T]\r\nc=3\r\n");
  EXPECT_EQ(document.Value("S", "a").value_or("<none>"), "1");
  for (auto [key, value] : {std::pair{"a", "10"}, std::pair{"n", "new"}}) {
    auto change = document.WithValue("S", key, value);
    ASSERT_TRUE(change);
    document.Adopt(*change);
    EXPECT_EQ(document.Value("S", key).value_or("<none>"), value);
    EXPECT_EQ(document.KeyNames("S").substr(0, 4), std::string("a\0b\0", 4));
  }
  EXPECT_EQ(document.KeyNames("S"), std::string("a\0b\0n\0", 6));
  EXPECT_EQ(document.Value("S", "b").value_or("<none>"), "2");
  EXPECT_EQ(document.Value("T", "c").value_or("<none>"), "3");
  EXPECT_EQ(document.bytes(), "[S]\r\n" + CommentLines(200) +
                                  "a=10\r\nb=2\r\nn=new\r\n[T]\r\nc=3\r\n");
  EXPECT_EQ(document.Value("S", "n").value_or("<none>"), "new");
}

// Key names picked to crowd the key index's table under the key in use cost
// a bounded number of probes each, as section names do; plain ones about
// one.
TEST_F(SectionNames, CrowdedKeyNamesCostABoundedNumberOfProbesEach) {
  constexpr std::size_t kKeys = 20000;
  auto probesOfReading = [](const std::vector<std::string> &keys) {
    std::string file = "[S]\r\n";
    for (std::size_t i = 0; i < keys.size(); ++i)
      file += keys[i] + "=" + std::to_string(i) + "\r\n";
    ProfileDocument document(file);
    for (std::size_t i = keys.size(); i-- > 0;)
      EXPECT_EQ(document.Value("S", keys[i]).value_or("<none>"),
                std::to_string(i));
    EXPECT_EQ(document.Value("S", "Missing"), std::nullopt);
    return document.Probes();
  };
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < kKeys; ++i)
    plain.push_back("K" + std::to_string(i));
  std::size_t plainProbes = probesOfReading(plain);
  std::size_t crowdedProbes =
      probesOfReading(CrowdingUnderTestKey(kKeys, BucketsFor(kKeys)));
  std::printf("probes: %zu for plain key names, %zu for crowded ones\n",
              plainProbes, crowdedProbes);
  // Each key is added once and read once, and one is missing; the section
  // is found once through the table of section names.
  constexpr std::size_t kKeyOperations = 2 * kKeys + 1;
  EXPECT_LE(plainProbes, 2 * kKeyOperations);
  EXPECT_LE(crowdedProbes, 128 * kKeyOperations);
  EXPECT_GT(crowdedProbes, 10 * plainProbes) << "the names did not crowd";
}

// A configuration of 20,000 slots, about 2.6 MB.
std::string Slots(std::size_t count, std::size_t emptied) {
  std::string text =
      "[DEFINES]\r\nNumOfInstr=" + std::to_string(count) + "\r\n";
  for (std::size_t n = 1; n <= count; ++n) {
    text += "[INSTR" + std::to_string(n) + "]\r\n";
    if (n != emptied)
      text += "ModelCode=KV" + std::to_string(n) +
              "\r\nDescription=Korveld model " + std::to_string(n) +
              "\r\nManufacturer=Korveld\r\nDriver=kv" + std::to_string(n) +
              "_64.dll\r\nInterface=GPIB\r\n";
  }
  return text;
}

std::string Joined(const std::vector<std::string_view> &pieces) {
  std::string joined;
  for (std::string_view piece : pieces)
    joined += piece;
  return joined;
}

// The 300 keys of a description written into an early slot move the rest
// of the file once, when the bytes are asked for, not once a key: the bytes
// the edits move stay within the file's size (moving the file's tail for
// each key moved 300 times that). The bytes come out as the edits made
// them, and the bytes it was made from as they were.
TEST_F(SectionNames, TheEditsOfASlotMoveTheFileOnce) {
  constexpr std::size_t kSlots = 20000;
  const std::string original = Slots(kSlots, 2);
  ProfileDocument document(original);
  std::string keys;
  for (std::size_t k = 0; k < 300; ++k) {
    std::string key = "K" + std::to_string(k);
    std::string value = "attribute " + std::to_string(k);
    keys.append(key).append("=").append(value).append("\r\n");
    auto change = document.WithValue("INSTR2", key, value);
    ASSERT_TRUE(change);
    document.Adopt(*change);
  }
  auto count = document.WithValue("DEFINES", "NumOfInstr", "2");
  ASSERT_TRUE(count);
  document.Adopt(*count);
  EXPECT_EQ(document.Value("INSTR2", "K299").value_or("<none>"),
            "attribute 299");
  EXPECT_EQ(document.Value("INSTR3", "ModelCode").value_or("<none>"), "KV3");
  EXPECT_EQ(Joined(document.AsMade()), original);
  EXPECT_EQ(document.size(), original.size() - 4 + keys.size());

  std::string expected = original;
  expected.replace(expected.find("[INSTR3]"), 0, keys);
  expected.replace(expected.find("=20000"), 6, "=2");
  EXPECT_EQ(document.bytes(), expected);
  EXPECT_EQ(Joined(document.AsMade()), original);
  std::printf("bytes moved: %zu for a file of %zu\n", document.BytesMoved(),
              original.size());
  EXPECT_LE(document.BytesMoved(), original.size());
  EXPECT_EQ(document.Value("INSTR20000", "Interface").value_or("<none>"),
            "GPIB");
}

// Writes to several sections, growing and shrinking them, more than the
// sections between them hold, with sections added between the writes,
// which puts the edited ones back: the bytes come out as written down, and
// the bytes the document was made from as they were, before they are put
// back and after.
struct EditsCase {
  const char *name;
  const char *file;
  std::vector<std::array<const char *, 3>> writes; // section, key, value
  const char *expected;
};

class SeveralSections : public SectionNames,
                        public testing::WithParamInterface<EditsCase> {};

TEST_P(SeveralSections, ComeOutAsWritten) {
  const EditsCase &c = GetParam();
  ProfileDocument document(c.file);
  for (const auto &write : c.writes) {
    auto change = document.WithValue(write[0], write[1], write[2]);
    ASSERT_TRUE(change) << write[0] << " " << write[1];
    document.Adopt(*change);
    EXPECT_EQ(document.Value(write[0], write[1]).value_or("<none>"), write[2]);
  }
  EXPECT_EQ(Joined(document.AsMade()), c.file);
  EXPECT_EQ(document.size(), std::string(c.expected).size());
  EXPECT_EQ(document.bytes(), c.expected);
  EXPECT_EQ(Joined(document.AsMade()), c.file);
  // Read again from the bytes put back, through a new index of them too.
  ProfileDocument again(c.expected);
  for (const auto &write : c.writes) {
    EXPECT_EQ(document.Value(write[0], write[1]).value_or("<none>"),
              again.Value(write[0], write[1]).value_or("<none>"));
    EXPECT_EQ(document.KeyNames(write[0]), again.KeyNames(write[0]));
  }
}

const EditsCase kEdits[] = {
    {"GrowFirstShrinkLater",
     "[A]\r\nk=1\r\n[B]\r\nk=22222\r\n[C]\r\nk=3\r\n",
     {{"A", "k", "1111"}, {"B", "k", "2"}, {"C", "n", "x"}},
     "[A]\r\nk=1111\r\n[B]\r\nk=2\r\n[C]\r\nk=3\r\nn=x\r\n"},
    {"ShrinkFirstGrowLater",
     "[A]\r\nk=11111\r\n[B]\r\nk=2\r\n[C]\r\nk=33333\r\n",
     {{"C", "k", "3"}, {"A", "k", "1"}, {"B", "k", "22222"}},
     "[A]\r\nk=1\r\n[B]\r\nk=22222\r\n[C]\r\nk=3\r\n"},
    {"GrowingAroundOthers",
     "[A]\r\nk=1\r\n[X]\r\nx=0\r\n[B]\r\n[Y]\r\ny=0\r\n"
     "[C]\r\nk=33333333\r\n[Z]\r\nz=0\r\n",
     {{"A", "k", "1 and a long value"}, {"B", "k", "2"}, {"C", "k", "3"}},
     "[A]\r\nk=1 and a long value\r\n[X]\r\nx=0\r\n[B]\r\nk=2\r\n"
     "[Y]\r\ny=0\r\n[C]\r\nk=3\r\n[Z]\r\nz=0\r\n"},
    {"ShrinkingAroundOthers",
     "[A]\r\nk=111111111111111111111\r\n[X]\r\nx=0\r\n[B]\r\n[Y]\r\ny=0\r\n",
     {{"B", "k", "2"}, {"A", "k", "1"}},
     "[A]\r\nk=1\r\n[X]\r\nx=0\r\n[B]\r\nk=2\r\n[Y]\r\ny=0\r\n"},
    {"SameLengths",
     "[A]\r\nk=1\r\n[B]\r\nk=2\r\n",
     {{"B", "k", "3"}, {"A", "k", "4"}},
     "[A]\r\nk=4\r\n[B]\r\nk=3\r\n"},
    {"SectionsAddedBetween",
     "[A]\n\n[B]\nk=2\n",
     {{"A", "k", "1"},
      {"N", "k", "new"},
      {"A", "j", "0"},
      {"B", "k", ""},
      {"M", "k", "m"},
      {"N", "j", "n"}},
     "[A]\nk=1\nj=0\n\n[B]\nk=\n\n[N]\nk=new\nj=n\n\n[M]\nk=m\n"},
    {"LastHeaderWithoutLineEnd",
     "[A]\r\nk=1\r\n[B]",
     {{"B", "k", "2"}, {"A", "k", "0"}, {"B", "j", "3"}},
     "[A]\r\nk=0\r\n[B]\r\nk=2\r\nj=3\r\n"},
    // A section added after a blank line spaces the file's sections apart:
    // the next one added follows a blank line of its own.
    {"SpacedApartBySectionsAdded",
     "[A]\r\nk=1\r\n\r\n",
     {{"B", "k", "2"}, {"C", "k", "3"}, {"B", "j", "4"}},
     "[A]\r\nk=1\r\n\r\n[B]\r\nk=2\r\nj=4\r\n\r\n[C]\r\nk=3\r\n"},
    {"LastLineWithoutLineEnd",
     "[A]\rk=1\r[B]\rk=2",
     {{"B", "k", "22"}, {"A", "j", "1"}, {"B", "j", "3"}},
     "[A]\rk=1\rj=1\r[B]\rk=22\rj=3\r"},
};

INSTANTIATE_TEST_SUITE_P(Edits, SeveralSections, testing::ValuesIn(kEdits),
                         [](const testing::TestParamInfo<EditsCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

namespace {

// Blocks taken out one after the other, reads between them, and what the
// bytes come out as: as if each block had been spliced out in turn. A CR
// that ends the line before a block and an LF after it become one line
// break, which moves where the next block starts; another section of the
// name comes up when the first is taken out; an edit after them sees the
// lines they joined.
struct RemovalsCase {
  const char *name;
  std::string file;
  std::vector<const char *> removed;
  // After the removals: section, key, value (nullptr: missing).
  std::vector<std::array<const char *, 3>> reads;
  const char *names; // SectionNames, NULs as '|'
  std::string expected;
};

void PrintTo(const RemovalsCase &c, std::ostream *os) {
  *os << c.name;
}

class Removals : public SectionNames,
                 public testing::WithParamInterface<RemovalsCase> {};

TEST_P(Removals, ComeOutAsSplicedOneAfterTheOther) {
  const RemovalsCase &c = GetParam();
  ProfileDocument document(c.file);
  for (const char *section : c.removed)
    document.Remove(section);
  for (const auto &read : c.reads)
    EXPECT_EQ(document.Value(read[0], read[1]).value_or("<none>"),
              read[2] ? read[2] : "<none>")
        << read[0] << " " << read[1];
  std::string names = document.SectionNames();
  std::replace(names.begin(), names.end(), '\0', '|');
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(document.size(), c.expected.size());
  EXPECT_EQ(Joined(document.AsMade()), c.file);
  EXPECT_EQ(document.bytes(), c.expected);
  EXPECT_EQ(Joined(document.AsMade()), c.file);
  // Read again from the bytes put back, and from a new index of them.
  ProfileDocument again(c.expected);
  for (const auto &read : c.reads)
    EXPECT_EQ(document.Value(read[0], read[1]).value_or("<none>"),
              again.Value(read[0], read[1]).value_or("<none>"))
        << read[0] << " " << read[1];
}

const RemovalsCase kRemovals[] = {
    {"CrThenLfJoinedMovesTheNextBlock",
     "[A]\rk=1\r[S]\nk=2\n\n[T]\nt=3\n",
     {"S", "A"},
     {{"A", "k", nullptr}, {"S", "k", nullptr}, {"T", "t", "3"}},
     "T|",
     "[T]\nt=3\n"},
    {"CrThenLfJoinedKeepsTheSectionBefore",
     "[A]\rk=1\r[S]\nk=2\n\n[T]\nt=3\n",
     {"S"},
     {{"A", "k", "1"}, {"S", "k", nullptr}, {"T", "t", "3"}},
     "A|T|",
     "[A]\rk=1\r\n[T]\nt=3\n"},
    {"LaterOfTheNameComesUp",
     "[S]\r\nk=1\r\n[A]\r\na=1\r\n[s]\r\nk=2\r\n[S]\r\nk=3\r\n",
     {"S"},
     {{"S", "k", "2"}, {"A", "a", "1"}},
     "A|s|S|",
     "[A]\r\na=1\r\n[s]\r\nk=2\r\n[S]\r\nk=3\r\n"},
    {"EveryOneOfTheName",
     "[S]\r\nk=1\r\n[A]\r\na=1\r\n[s]\r\nk=2\r\n[S]\r\nk=3\r\n",
     {"S", " s ", "S", "S"},
     {{"S", "k", nullptr}, {"A", "a", "1"}},
     "A|",
     "[A]\r\na=1\r\n"},
    {"OnwardWithBlankLines",
     "[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n\r\n[C]\r\nc=3\r\n \r\n[D]\r\nd=4\r\n",
     {"B", "C"},
     {{"A", "a", "1"}, {"B", "b", nullptr}, {"D", "d", "4"}},
     "A|D|",
     "[A]\r\na=1\r\n \r\n[D]\r\nd=4\r\n"},
    {"BackwardFromTheLast",
     "[A]\r\na=1\r\n[B]\r\nb=2\r\n\r\n[C]\r\nc=3",
     {"C", "B"},
     {{"A", "a", "1"}, {"B", "b", nullptr}, {"C", "c", nullptr}},
     "A|",
     "[A]\r\na=1\r\n"},
    {"AllButTheKeysBeforeAnyHeader",
     "k=0\r\n\r\n[S]\r\ns=1\r\n[T]\r\n",
     {"T", "S", "", "Missing"},
     {{"S", "s", nullptr}},
     "",
     "k=0\r\n"},
    {"ApartAndAgain",
     "[A]\n[B]\nb\n\n[C]\n\n[D]\n[E]\ne=5\n\n",
     {"B", "D", "Missing", "C", "E"},
     {{"A", "b", nullptr}, {"E", "e", nullptr}},
     "A|",
     "[A]\n"},
};

INSTANTIATE_TEST_SUITE_P(Sections, Removals, testing::ValuesIn(kRemovals),
                         [](const testing::TestParamInfo<RemovalsCase> &info) {
                           return std::string(info.param.name);
                         });

// An edit after blocks were taken out is made on the file without them: a
// line whose CR now stands before an LF ends with both, and so does the
// key written after it.
TEST_F(SectionNames, AnEditAfterRemovalsSeesTheLinesTheyJoined) {
  ProfileDocument document("[A]\rk=1\r[S]\nk=2\n\n[T]\n");
  document.Remove("S");
  auto change = document.WithValue("A", "j", "2");
  ASSERT_TRUE(change);
  document.Adopt(*change);
  document.Remove("T");
  EXPECT_EQ(document.bytes(), "[A]\rk=1\r\nj=2\r\n");
  EXPECT_EQ(Joined(document.AsMade()), "[A]\rk=1\r[S]\nk=2\n\n[T]\n");
}

// An unregistration's removals, the model's slots at the top of 20,000 and
// slots from the second on, each slot read before and after, cost the file
// once: the bytes move once, the headers are indexed again once. Spliced
// out one at a time, each removal indexed the file again (half a billion
// headers here) and moved what followed it.
TEST_F(SectionNames, RemovalsOneAfterTheOtherCostTheFileOnce) {
  constexpr std::size_t kSlots = 20000;
  const std::string original = Slots(kSlots, 0);
  ProfileDocument document(original);
  std::size_t headers = document.SectionsIndexed();
  EXPECT_EQ(headers, kSlots + 1);
  auto remove = [&](std::size_t slot) {
    std::string section = "INSTR" + std::to_string(slot);
    ASSERT_EQ(document.Value(section, "ModelCode").value_or("<none>"),
              "KV" + std::to_string(slot));
    document.Remove(section);
    EXPECT_EQ(document.Value(section, "ModelCode"), std::nullopt);
  };
  for (std::size_t slot = kSlots; slot > kSlots - 5000; --slot)
    remove(slot);
  for (std::size_t slot = 2; slot < 5002; ++slot)
    remove(slot);
  EXPECT_EQ(document.Value("INSTR1", "Driver").value_or("<none>"),
            "kv1_64.dll");
  EXPECT_EQ(document.Value("INSTR5002", "ModelCode").value_or("<none>"),
            "KV5002");

  std::size_t second = original.find("[INSTR2]\r\n");
  std::size_t kept = original.find("[INSTR5002]\r\n");
  std::size_t top = original.find("[INSTR15001]\r\n");
  std::string expected =
      original.substr(0, second) + original.substr(kept, top - kept);
  EXPECT_EQ(document.bytes(), expected);
  EXPECT_EQ(Joined(document.AsMade()), original);
  std::printf("bytes moved: %zu, headers indexed: %zu, for a file of %zu "
              "bytes and %zu headers\n",
              document.BytesMoved(), document.SectionsIndexed(),
              original.size(), headers);
  EXPECT_LE(document.BytesMoved(), original.size());
  EXPECT_EQ(document.SectionsIndexed(), headers + kSlots + 1 - 10000);
}

} // namespace
