// A table of names that finds each one in bounded time, whatever names it
// holds: the document's index of section names, and of a section's key
// names. Names compare without ASCII letter case; the caller hashes them
// (under a key of the process's, so that no file can pick names that crowd
// one stretch of the table) and says what name an entry has.
#ifndef INSTREG_NAME_TABLE_H
#define INSTREG_NAME_TABLE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "table_allocator.h"

namespace profile {

inline char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool SameName(std::string_view a, std::string_view b) {
  if (a == b)
    return true; // spelt alike, as a program that wrote the file spells it
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

// Open addressing that looks at no more than kProbeLimit buckets for a
// name, from its own on; a name that finds none free there goes into an
// ordered overflow. In a linearly probed table without the limit, names
// that crowd one stretch would each walk the whole crowd: quadratic in the
// file, 30 s for one read of a 9 MB file. The key of the hash bounds the
// expected time; the limit bounds every input, a key that leaked or a weak
// random source included, and costs a plain file nothing. In a table at
// most half full a name needs a few buckets; by chance one in millions
// needs more than this.
//
// Entries are the caller's numbers, never 0; nameOf(id) gives an entry's
// name. Every bucket looked at and every name compared in the overflow
// counts into *probes.
class NameTable {
public:
  using Id = std::uint32_t;
  static constexpr std::size_t kNone = std::size_t(-1);
  static constexpr std::size_t kProbeLimit = 64;

  explicit NameTable(std::size_t *probes)
      : probes_(probes), overflow_(CountingLess{probes}) {}
  // The overflow's order counts into probes, which copies would share.
  NameTable(const NameTable &) = delete;
  NameTable &operator=(const NameTable &) = delete;

  // The least power of two, and at least 64, that holds names at most half
  // full.
  static std::size_t BucketsFor(std::size_t names) {
    std::size_t buckets = 64;
    while (buckets < 2 * names)
      buckets *= 2;
    return buckets;
  }

  // Empties the table, to hold names names without growing.
  void Clear(std::size_t names) {
    table_.assign(BucketsFor(names), Bucket());
    overflow_.clear();
    named_ = 0;
  }

  // Room for count more names without growing while they are added.
  template <typename NameOf>
  void MakeRoom(std::size_t count, const NameOf &nameOf) {
    while ((named_ + count) * 2 > table_.size())
      Grow(nameOf);
  }

  // A hint that the bucket of hash is looked at soon: the buckets of a
  // large table lie far apart in memory, and a batch of them is fetched
  // together before the first is looked at. Without the builtin a compiler
  // goes without it.
  void Prefetch(Id hash) const {
#if defined(__GNUC__)
    __builtin_prefetch(&table_[hash & (table_.size() - 1)]);
#else
    (void)hash;
#endif
  }

  // The entry of that name, or kNone.
  template <typename NameOf>
  std::size_t Find(std::string_view name, Id hash, const NameOf &nameOf) const {
    std::size_t found = ProbeFor(name, hash, nameOf).id;
    return found == kNone ? FindInOverflow(name) : found;
  }

  // Adds entry id under its name, unless an entry of a name alike is there
  // already (the first one wins); whether it was added.
  template <typename NameOf> bool Add(Id id, Id hash, const NameOf &nameOf) {
    std::string_view name = nameOf(id);
    Probe probe = ProbeFor(name, hash, nameOf);
    if (probe.id != kNone || FindInOverflow(name) != kNone)
      return false;
    if (probe.free != kNone) {
      table_[probe.free] = {hash, id};
      ++named_;
    } else {
      overflow_.emplace(Folded(name), id);
    }
    return true;
  }

private:
  // 0 marks an empty bucket.
  struct Bucket {
    Id hash = 0;
    Id id = 0;
  };
  // Where the table holds that name, within the probe limit of its own
  // bucket: the entry, or else the free bucket the name would take (kNone
  // for none within the limit).
  struct Probe {
    std::size_t id;
    std::size_t free;
  };

  template <typename NameOf>
  Probe ProbeFor(std::string_view name, Id hash, const NameOf &nameOf) const {
    std::size_t mask = table_.size() - 1;
    std::size_t i = hash & mask;
    for (std::size_t probe = 0; probe < kProbeLimit; ++probe) {
      ++*probes_;
      const Bucket &bucket = table_[i];
      if (bucket.id == 0)
        return {kNone, i};
      if (bucket.hash == hash && SameName(nameOf(bucket.id), name))
        return {bucket.id, kNone};
      i = (i + 1) & mask;
    }
    return {kNone, kNone};
  }

  std::size_t FindInOverflow(std::string_view name) const {
    if (overflow_.empty())
      return kNone;
    auto found = overflow_.find(Folded(name));
    return found == overflow_.end() ? kNone : found->second;
  }

  template <typename NameOf> void Grow(const NameOf &nameOf) {
    Buckets old = std::move(table_);
    table_.assign(std::max<std::size_t>(64, old.size() * 2), Bucket());
    named_ = 0;
    std::size_t mask = table_.size() - 1;
    // Each name is in the table once: it needs only a free bucket.
    for (const Bucket &bucket : old) {
      if (bucket.id == 0)
        continue;
      std::size_t free = kNone;
      for (std::size_t probe = 0, i = bucket.hash & mask;
           probe < kProbeLimit && free == kNone; ++probe, i = (i + 1) & mask) {
        ++*probes_;
        if (table_[i].id == 0)
          free = i;
      }
      if (free != kNone) {
        table_[free] = bucket;
        ++named_;
      } else {
        overflow_.emplace(Folded(nameOf(bucket.id)), bucket.id);
      }
    }
  }

  // The name as the overflow orders it: ASCII letters folded, so that
  // names alike without case are one key.
  static std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char &c : folded)
      c = FoldCase(c);
    return folded;
  }

  struct CountingLess {
    std::size_t *count;
    bool operator()(const std::string &a, const std::string &b) const {
      ++*count;
      return a < b;
    }
  };

  std::size_t *probes_;
  // A power of two in size, at most half full.
  using Buckets = std::vector<Bucket, TableAllocator<Bucket>>;
  Buckets table_;
  std::size_t named_ = 0; // buckets in use
  // The first entries of the names that found no free bucket within the
  // probe limit, by their names with ASCII letters folded: a lookup there
  // costs a logarithm of their number in comparisons, whatever the names.
  std::map<std::string, Id, CountingLess> overflow_;
};

} // namespace profile

#endif
