// Section names that crowd the table of section names as it was hashed
// before its hash had a key, or as a given hash fills it: the input of the
// in-process test of the table and of the benchmark's crowded
// configurations. They are fixed: "C0", "C1", "C2", ... in turn, each kept
// when the hash (by default the one the index used then: FNV-1a of the
// name with ASCII letters folded, then the 64-bit mixing step below, its
// low 32 bits) puts it into the lowest eighth of a table of the given
// size; about one name in eight qualifies. A linearly probed table would
// walk that crowd for every name.
#ifndef INSTREG_TESTS_CROWDED_NAMES_H
#define INSTREG_TESTS_CROWDED_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The buckets the index makes for a file of that many headers: the least
// power of two, and at least 64, that holds them at most half full.
inline std::size_t BucketsFor(std::size_t sections) {
  std::size_t buckets = 64;
  while (buckets < 2 * sections)
    buckets *= 2;
  return buckets;
}

inline std::uint32_t CrowdedHash(const std::string &name) {
  std::uint64_t hash = 14695981039346656037u;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  return std::uint32_t(hash);
}

// count names of the lowest eighth of a table of buckets buckets.
template <typename Hash>
std::vector<std::string> CrowdingNames(std::size_t count, std::size_t buckets,
                                       Hash hash) {
  std::vector<std::string> names;
  for (unsigned long n = 0; names.size() < count; ++n) {
    std::string name = "C" + std::to_string(n);
    if ((hash(name) & (buckets - 1)) < buckets / 8)
      names.push_back(name);
  }
  return names;
}

inline std::vector<std::string> CrowdingNames(std::size_t count,
                                              std::size_t buckets) {
  return CrowdingNames(count, buckets, CrowdedHash);
}

} // namespace testing_support

#endif
