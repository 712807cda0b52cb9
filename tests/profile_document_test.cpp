// The profile document in-process: the work its index of section names
// The profile document in-process: the work its index of section names
// does, which no crafted file may make large, and what it names. Counted, not
// timed: the buckets looked at and the names compared
// (ProfileDocument::Probes). The names are hashed under a key the test sets,
// so that every run builds the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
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

} // namespace
