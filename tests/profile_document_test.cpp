// The profile document in-process: the work its index of section names
// does, which no crafted file may make large, and what it names. Counted, not
// timed: the buckets looked at and the names compared
// (ProfileDocument::Probes).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "profile_document.h"
#include "support/crowded_names.h"

namespace {

using profile::ProfileDocument;
using testing_support::BucketsFor;
using testing_support::CrowdingNames;

constexpr std::size_t kSections = 20000;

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

// Names crowding one eighth of the table: linear probing without a limit
// walked the crowd for each of them, about 10,000 buckets a name here.
TEST(SectionNames, CrowdedNamesCostABoundedNumberOfProbesEach) {
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < kSections; ++i)
    plain.push_back("S" + std::to_string(i));
  // The table holds the hundred sections spelt again too.
  std::vector<std::string> crowded =
      CrowdingNames(kSections, BucketsFor(kSections + 100));

  std::size_t plainProbes = ProbesOfReading(plain);
  std::size_t crowdedProbes = ProbesOfReading(crowded);
  std::printf("probes: %zu on a plain file, %zu on a crowded one\n",
              plainProbes, crowdedProbes);
  // Each section is added once and read once.
  constexpr std::size_t kOperations = 2 * (kSections + 100) + 1;
  EXPECT_LE(plainProbes, 4 * kOperations);
  // The probe limit (64) and a logarithm's comparisons in the overflow.
  EXPECT_LE(crowdedProbes, 128 * kOperations);
  EXPECT_GT(crowdedProbes, plainProbes) << "the names did not crowd";
}

// Sections added one by one by edits, whose names crowd the table as it
// grows: those that find no bucket near their own are still found, and a
// second section of a name never stands for the first.
TEST(SectionNames, SectionsAddedByEditsAreFoundAsTheTableGrows) {
  std::vector<std::string> names = CrowdingNames(400, 1024);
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
TEST(SectionNames, TheKeysBeforeAnyHeaderAreInNone) {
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
