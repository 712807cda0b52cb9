// The whole content of an open file, for both backends: read in place into
// the string, with room for a few edits, so that they need not move the
// whole file; or compared, a piece of memory at a time, with bytes already
// held, which then need not be read into fresh memory again.
//
// read(buffer, size, &count) reads on from where the file stands, and
// returns 0 or the failure's error; a count of 0 is the end.
#ifndef INSTREG_READ_WHOLE_H
#define INSTREG_READ_WHOLE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os.h"

namespace os {

// Reads until the end into *bytes, after the bytes already there (read
// from the file before). The file was expected to hold `expected` bytes in
// all, and one more is asked for, for the read that finds the end. More
// than limit bytes, also where the file grew while it was read, give
// tooLarge.
template <typename Read>
Error ReadWhole(std::uint64_t expected, std::uint64_t limit, Error tooLarge,
                std::string *bytes, Read read) {
  std::size_t used = bytes->size();
  if (expected > limit || used > limit)
    return tooLarge;
  std::size_t size = std::max(std::size_t(expected), used);
  bytes->reserve(size + 4096);
  PreferLargePages(bytes->data(), bytes->capacity());
  bytes->resize(size + 1);
  for (;;) {
    if (used == bytes->size()) // it grew while being read
      bytes->resize(std::size_t(
          std::min<std::uint64_t>(limit + 1, std::uint64_t(used) * 2)));
    std::size_t count = 0;
    if (Error error = read(bytes->data() + used, bytes->size() - used, &count))
      return error;
    if (count == 0)
      break;
    used += count;
    if (used > limit)
      return tooLarge;
  }
  bytes->resize(used);
  return 0;
}

// Reads on to the end, or to the first difference from the bytes of
// pieces, one after the other; *same tells whether the file held exactly
// those bytes. Where it did not and readSoFar is given, *readSoFar holds
// every byte read, for ReadWhole to go on from: at the end of a file
// shorter than the pieces, there it finds nothing more.
// The file is read chunk bytes at a time, into memory of that size: not a
// second copy of a large file, which would cost more in first touches of
// its memory than the reading itself.
template <typename Read>
Error CompareWhole(const Pieces &pieces, std::size_t chunkSize, Read read,
                   bool *same, std::string *readSoFar = nullptr) {
  // No more than the pieces and the read that finds the end: a read asks
  // the system to take the whole buffer it is given.
  std::uint64_t total = 0;
  for (std::string_view piece : pieces)
    total += piece.size();
  chunkSize = std::size_t(std::min<std::uint64_t>(chunkSize, total + 1));
  std::unique_ptr<char[]> chunk(new char[chunkSize]);
  std::size_t piece = 0;
  std::size_t offset = 0; // in pieces[piece]
  std::uint64_t matched = 0;
  auto skipEnded = [&] {
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
  };
  // The bytes the file was found to differ after: those of the pieces it
  // matched, and then count more of the chunk.
  auto keepRead = [&](std::size_t count) {
    if (!readSoFar)
      return;
    readSoFar->clear();
    for (std::size_t i = 0; readSoFar->size() < matched; ++i)
      readSoFar->append(
          pieces[i].substr(0, std::size_t(matched) - readSoFar->size()));
    readSoFar->append(chunk.get(), count);
  };
  *same = false;
  for (;;) {
    std::size_t count = 0;
    if (Error error = read(chunk.get(), chunkSize, &count))
      return error;
    if (count == 0) {
      skipEnded();
      *same = piece == pieces.size();
      if (!*same)
        keepRead(0);
      return 0;
    }
    // Compares the chunk with the pieces from where the last one ended.
    std::size_t at = 0;
    while (at < count) {
      skipEnded();
      if (piece == pieces.size())
        break;
      std::size_t n = std::min(count - at, pieces[piece].size() - offset);
      if (std::memcmp(chunk.get() + at, pieces[piece].data() + offset, n) != 0)
        break;
      at += n;
      offset += n;
    }
    if (at < count) {
      keepRead(count);
      return 0;
    }
    matched += count;
  }
}

// Reads the file just opened as version whole, from its start, into
// *bytes; unless it is provably the version known, by its times where they
// tell (known is not racy), or else by holding knownBytes, the bytes that
// version had (compared chunkSize bytes at a time): then *bytes is left
// empty.
template <typename Read>
Error ReadUnlessKnown(const Version &version, const Version *known,
                      const std::string *knownBytes, std::uint64_t limit,
                      Error tooLarge, std::size_t chunkSize, Read read,
                      std::optional<std::string> *bytes) {
  bytes->reset();
  if (known && !known->racy && *known == version)
    return 0;
  bytes->emplace();
  if (knownBytes && knownBytes->size() == version.size) {
    bool same = false;
    if (Error error =
            CompareWhole({*knownBytes}, chunkSize, read, &same, &**bytes))
      return error;
    if (same) {
      bytes->reset();
      return 0;
    }
  }
  return ReadWhole(version.size, limit, tooLarge, &**bytes, read);
}

} // namespace os

#endif
