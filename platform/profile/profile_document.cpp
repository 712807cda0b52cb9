// The profile document: a file's bytes and the index of its sections, read
// and edited as Windows' profile API reads and writes the file.
//
// Map of this file:
//   - Lines and names: where a line ends (a word at a time), what a header
//     and a key line are, and the keyed hash of names.
//   - The index, made once from the bytes: the headers found by searching
//     for '[' rather than by splitting lines, and a table of the sections'
//     names whose every lookup is bounded, whatever names a file holds
//     (name_table.h).
//   - Reads: a value, and a section's key names, from a key index of the
//     section where one is worth making, so that a section is looked
//     through once however many keys are read from it.
//   - Edits: each one splice of the section's text, where a key line is
//     replaced or inserted, or of the bytes, where a section is added at the
//     end, with the line endings the file has. A section edited is put back
//     into the bytes once, with one move of the rest of the file, and the
//     index is moved along, not made again.
//   - The bytes the document was made from, put back together from its
//     edits' undo records, for the commit's check of the file on disk.
#include "profile_document.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "os.h"

namespace profile {
namespace {

constexpr std::size_t npos = std::string::npos;

// Sections an edit may add before the index is copied to grow.
constexpr std::size_t kSectionsAdded = 64;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The bytes of a word whose ASCII letters are upper case, in lower case: a
// byte's low seven bits plus 0x3F carry into its high bit from 'A' on, plus
// 0x25 from past 'Z' on, and never into the next byte; a byte with its
// high bit set is no letter.
std::uint64_t FoldWord(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  std::uint64_t low = word & ~kHigh;
  std::uint64_t fromA = low + kOnes * (0x80 - 'A');
  std::uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
  std::uint64_t upper = fromA & ~pastZ & ~word & kHigh;
  return word | upper >> 2;
}

std::uint64_t Rotated(std::uint64_t x, int bits) {
  return x << bits | x >> (64 - bits);
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotated(v1, 13);
    v1 ^= v0;
    v0 = Rotated(v0, 32);
    v2 += v3;
    v3 = Rotated(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotated(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotated(v1, 17);
    v1 ^= v2;
    v2 = Rotated(v2, 32);
  }
  void Compress(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

// Words are read least significant byte first, on every machine; written
// out, the whole word's shifts become one load.
std::uint64_t LittleEndianWord(const char *bytes) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes);
  return std::uint64_t(b[0]) | std::uint64_t(b[1]) << 8 |
         std::uint64_t(b[2]) << 16 | std::uint64_t(b[3]) << 24 |
         std::uint64_t(b[4]) << 32 | std::uint64_t(b[5]) << 40 |
         std::uint64_t(b[6]) << 48 | std::uint64_t(b[7]) << 56;
}

// The last bytes of a name, fewer than eight.
std::uint64_t LittleEndianTail(const char *bytes, std::size_t size) {
  std::uint64_t word = 0;
  for (std::size_t i = size; i-- > 0;)
    word = word << 8 | static_cast<unsigned char>(bytes[i]);
  return word;
}

std::optional<HashKey> keyInUse;

HashKey ProcessKey() {
  static const HashKey key = NewHashKey();
  return key;
}

std::uint64_t SplitMix(std::uint64_t *state) {
  std::uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// One line of the file: its text [begin, end) and where the next line
// starts, after a CRLF, LF or lone CR.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
  bool HasLineEnd() const { return next > end; }
};

Line LineEndingAt(std::string_view bytes, std::size_t begin, std::size_t end) {
  if (end >= bytes.size())
    return {begin, bytes.size(), bytes.size()};
  std::size_t next = end + 1;
  if (bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n')
    ++next;
  return {begin, end, next};
}

// The bytes of word that are byte, each as its high bit ("haszero" of the
// bit-twiddling hacks): the lowest one flagged is always such a byte, and
// none is flagged below it (a borrow may flag one above).
std::uint64_t BytesOf(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & (kOnes * 0x80);
}

// Which byte of a word read least significant byte first the lowest flag
// of flags (not 0) stands in.
std::size_t LowestFlagged(std::uint64_t flags) {
#if defined(__GNUC__)
  return std::size_t(__builtin_ctzll(flags)) / 8;
#else
  std::size_t byte = 0;
  while (!(flags & 0x80))
    flags >>= 8, ++byte;
  return byte;
#endif
}

// Lines are short: a loop over words beats a search call per line.
Line LineAt(std::string_view bytes, std::size_t begin) {
  const char *data = bytes.data();
  std::size_t size = bytes.size();
  std::size_t end = begin;
  for (; end + 8 <= size; end += 8) {
    std::uint64_t word = LittleEndianWord(data + end);
    if (std::uint64_t flags = BytesOf(word, '\r') | BytesOf(word, '\n'))
      return LineEndingAt(bytes, begin, end + LowestFlagged(flags));
  }
  while (end < size && data[end] != '\r' && data[end] != '\n')
    ++end;
  return LineEndingAt(bytes, begin, end);
}

// A header's first non-blank is '[', which hardly any other line holds: the
// file is searched for that byte rather than split into lines. Returns the
// offset of the next '[' from pos on that only blanks precede on its line,
// with that line's start in *begin; the end of the file when there is none.
// from, where the search started, starts a line, as every line break does.
std::size_t NextHeaderCandidate(const std::string &bytes, std::size_t from,
                                std::size_t pos, std::size_t *begin) {
  const char *data = bytes.data();
  std::size_t size = bytes.size();
  while (pos < size) {
    const void *found = std::memchr(data + pos, '[', size - pos);
    if (!found)
      break;
    std::size_t bracket = std::size_t(static_cast<const char *>(found) - data);
    std::size_t start = bracket;
    while (start > from && IsBlank(data[start - 1]))
      --start;
    if (start == from || data[start - 1] == '\r' || data[start - 1] == '\n') {
      *begin = start;
      return bracket;
    }
    pos = bracket + 1;
  }
  return size;
}

std::string_view TextOf(std::string_view bytes, const Line &line) {
  return bytes.substr(line.begin, line.end - line.begin);
}

// A line whose first non-blank is '[' is a header, as Windows reads one:
// its name runs to the first ']', or to the end of the line where there is
// none, and what follows a ']' is ignored.
std::optional<std::string_view> HeaderName(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.front() != '[')
    return std::nullopt;
  return TrimBlanks(text.substr(1, text.find(']', 1) - 1));
}

struct KeyLine {
  std::string_view name;
  std::size_t afterEquals; // offset in the line's text
  std::string_view value;  // trimmed, quotes kept
};

// A key line is any line that is neither a comment nor a header and holds
// an '=' with a name before it. An empty name or one holding a NUL byte
// cannot be asked for, so such a line is not a key.
std::optional<KeyLine> ParseKeyLine(std::string_view text) {
  // Every line of a large file passes here: it is looked at once from the
  // left, and a header is tried only where one may start.
  std::size_t first = 0;
  while (first < text.size() && IsBlank(text[first]))
    ++first;
  if (first == text.size() || text[first] == ';' || text[first] == '[')
    return std::nullopt;
  std::size_t equals = text.find('=', first);
  if (equals == npos)
    return std::nullopt;
  std::size_t last = equals;
  while (last > first && IsBlank(text[last - 1]))
    --last;
  std::string_view name = text.substr(first, last - first);
  if (name.empty() || name.find('\0') != npos)
    return std::nullopt;
  return KeyLine{name, equals + 1, TrimBlanks(text.substr(equals + 1))};
}

std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value.substr(0, value.find('\0'));
}

} // namespace

HashKey NewHashKey() {
  HashKey key;
  if (os::RandomBits(&key.k0) && os::RandomBits(&key.k1))
    return key;
  // Where the system gives no random bits: what differs from run to run,
  // spread over the key.
  std::uint64_t state = std::uint64_t(
      std::chrono::steady_clock::now().time_since_epoch().count());
  state ^= std::uint64_t(reinterpret_cast<std::uintptr_t>(&key)) << 1;
  state ^= std::uint64_t(reinterpret_cast<std::uintptr_t>(&NewHashKey)) << 7;
  key.k0 = SplitMix(&state);
  key.k1 = SplitMix(&state);
  return key;
}

void UseHashKey(const HashKey &key) {
  keyInUse = key;
}

std::uint64_t SectionNameHash(const HashKey &key, std::string_view name) {
  SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du,
             key.k0 ^ 0x6c7967656e657261u, key.k1 ^ 0x7465646279746573u};
  const char *data = name.data();
  std::size_t size = name.size();
  std::size_t whole = size & ~std::size_t(7);
  for (std::size_t at = 0; at < whole; at += 8)
    s.Compress(FoldWord(LittleEndianWord(data + at)));
  s.Compress(FoldWord(LittleEndianTail(data + whole, size - whole)) |
             std::uint64_t(size) << 56);
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool IsKeyName(std::string_view key) {
  key = TrimBlanks(key);
  return !key.empty() && key.front() != ';' && key.front() != '[' &&
         key.find('=') == npos;
}

std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin]))
    ++begin;
  while (end > begin && IsBlank(text[end - 1]))
    --end;
  return std::string_view(text.data() + begin, end - begin);
}

std::string_view TrimSpaces(std::string_view text) {
  if (!text.empty() && text.front() != ' ' && text.back() != ' ')
    return text; // as names are mostly given
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == npos)
    return {};
  return text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
}

ProfileDocument::ProfileDocument(std::string bytes)
    : key_(keyInUse ? *keyInUse : ProcessKey()), bytes_(std::move(bytes)),
      names_(&probes_) {
  Line first = LineAt(bytes_, 0);
  // What Wine writes as UTF-16 big endian is bytes of the code page to
  // Windows, whose CR and LF are halves of characters: they tell no style
  // of the file's, and Windows ends the lines it adds there with CRLF.
  keepsLineEnds_ = bytes_.compare(0, 2, "\xFE\xFF") != 0;
  if (first.end == bytes_.size() || !keepsLineEnds_ ||
      bytes_.compare(first.end, 2, "\r\n") == 0)
    lineEnd_ = "\r\n";
  else if (bytes_[first.end] == '\n')
    lineEnd_ = "\n";
  else
    lineEnd_ = "\r";

  IndexAll();
}

void ProfileDocument::IndexAll() {
  // Room for the sections of an ordinary file at once, which a large file
  // would otherwise copy as it grows: memory reserved and not yet used
  // costs nothing. A file of smaller sections copies the index a few times.
  sections_.clear();
  sections_.reserve(bytes_.size() / 64 + 1 + kSectionsAdded);
  sections_.push_back({kNoHeader, 0, 0, 0, true});
  spacedApart_ = IndexHeaders(0);
  // A few more for the sections an edit adds, which would otherwise copy
  // the whole index; and the table of names, sized once.
  if (sections_.capacity() - sections_.size() < kSectionsAdded)
    sections_.reserve(sections_.size() + kSectionsAdded);
  names_.Clear(sections_.size() - 1);
  duplicates_ = 0;
  AddNames(1);
  lastFound_ = 0;
  keyIndexes_.clear();
  lastLookedThrough_ = 0;
  later_.reset();
}

void ProfileDocument::Index(std::size_t from) {
  std::size_t first = sections_.size();
  // No edit but a section added changes the blank lines before headers.
  if (IndexHeaders(from))
    spacedApart_ = true;
  AddNames(first);
  later_.reset();
}

bool ProfileDocument::IndexHeaders(std::size_t from) {
  const char *data = bytes_.data();
  std::size_t size = bytes_.size();
  std::size_t begin = 0;
  bool spaced = false;
  for (std::size_t pos = from;
       (pos = NextHeaderCandidate(bytes_, from, pos, &begin)) < size;) {
    // Every candidate is a header. What stands before it is looked at
    // while it is at hand: later, a large file's headers are long out of
    // the processor's caches.
    if (!spaced && begin > 0)
      spaced = BlankLineBefore(begin);
    Line line = LineAt(bytes_, begin);
    std::string_view name = *HeaderName(TextOf(bytes_, line));
    std::size_t nameOffset = std::size_t(name.data() - data) - line.begin;
    sections_.push_back({Offset(line.begin), Offset(line.next),
                         Offset(nameOffset), Offset(name.size()), false});
    ++indexed_;
    pos = line.next;
  }
  return spaced;
}

std::string_view
ProfileDocument::NameOf(const ProfileDocument::Section &section) const {
  if (section.header == kNoHeader)
    return {};
  return std::string_view(bytes_).substr(section.header + section.nameOffset,
                                         section.nameLength);
}

void ProfileDocument::AddNames(std::size_t from) {
  auto nameOf = [this](NameTable::Id id) { return NameOf(sections_[id]); };
  // The buckets of a large table lie far apart in memory: those of a batch
  // are fetched together, before the first of them is looked at.
  constexpr std::size_t kBatch = 16;
  Offset hashes[kBatch];
  for (std::size_t at = from; at < sections_.size(); at += kBatch) {
    std::size_t count = std::min(kBatch, sections_.size() - at);
    names_.MakeRoom(count, nameOf);
    for (std::size_t k = 0; k < count; ++k) {
      hashes[k] = Offset(SectionNameHash(key_, NameOf(sections_[at + k])));
      names_.Prefetch(hashes[k]);
    }
    for (std::size_t k = 0; k < count; ++k)
      if (names_.Add(NameTable::Id(at + k), hashes[k], nameOf))
        sections_[at + k].first = true;
      else
        ++duplicates_;
  }
}

std::size_t ProfileDocument::FindSection(std::string_view name) const {
  name = TrimSpaces(name);
  std::size_t next = lastFound_ + 1;
  if (next < sections_.size() && sections_[next].first &&
      !sections_[next].removed && SameName(NameOf(sections_[next]), name)) {
    lastFound_ = next;
    return next;
  }
  std::size_t found =
      names_.Find(name, Offset(SectionNameHash(key_, name)),
                  [this](NameTable::Id id) { return NameOf(sections_[id]); });
  if (found == NameTable::kNone)
    return npos;
  if (sections_[found].removed && (found = FirstKeptOfName(found)) == npos)
    return npos;
  lastFound_ = found;
  return found;
}

std::size_t ProfileDocument::FirstKeptOfName(std::size_t first) const {
  if (duplicates_ == 0)
    return npos;
  if (!later_) {
    // Each section after the first of its name, under that first one.
    later_.emplace();
    auto nameOf = [this](NameTable::Id id) { return NameOf(sections_[id]); };
    for (std::size_t s = 1; s < sections_.size(); ++s) {
      if (sections_[s].first)
        continue;
      std::string_view name = NameOf(sections_[s]);
      std::size_t of =
          names_.Find(name, Offset(SectionNameHash(key_, name)), nameOf);
      (*later_)[of].sections.push_back(s);
    }
  }
  auto later = later_->find(first);
  if (later == later_->end())
    return npos;
  // The blocks of a name go first to last: none is looked at twice.
  Later &sections = later->second;
  while (sections.next < sections.sections.size() &&
         sections_[sections.sections[sections.next]].removed)
    ++sections.next;
  return sections.next < sections.sections.size()
             ? sections.sections[sections.next]
             : npos;
}

std::string_view ProfileDocument::SectionText(std::size_t section) const {
  auto edited = edited_.empty() ? edited_.end() : edited_.find(section);
  if (edited != edited_.end())
    return edited->second.text;
  std::size_t header = sections_[section].header;
  return std::string_view(bytes_).substr(header, EndOf(section) - header);
}

std::size_t ProfileDocument::BodyOf(std::size_t section,
                                    std::string_view text) const {
  // An edit may have ended a header that ended the file.
  if (!edited_.empty() && edited_.count(section))
    return LineAt(text, 0).next;
  return sections_[section].body - sections_[section].header;
}

const ProfileDocument::KeyIndex *
ProfileDocument::IndexOf(std::size_t section, std::string_view text) const {
  // A read without an index looks through the whole section, one with one
  // at a few entries: worth the index's making where a read looks through
  // a large section, or through the same section a second time, as a
  // description's key names and then its keys are read. No read looks
  // through more than this without one.
  // A small section read once, as each of a slot search's, is looked
  // through without a look for an index.
  constexpr std::size_t kIndexFrom = 4096;
  if (text.size() < kIndexFrom && lastLookedThrough_ != section) {
    lastLookedThrough_ = section;
    return nullptr;
  }
  auto made = keyIndexes_.find(section);
  if (made != keyIndexes_.end())
    return &made->second;
  return &MakeIndex(section, text);
}

const ProfileDocument::KeyIndex &
ProfileDocument::MakeIndex(std::size_t section, std::string_view text) const {
  KeyIndex &index = keyIndexes_.emplace(section, &probes_).first->second;
  for (std::size_t pos = BodyOf(section, text); pos < text.size();) {
    ++lines_;
    Line line = LineAt(text, pos);
    if (auto keyLine = ParseKeyLine(TextOf(text, line))) {
      std::size_t name = std::size_t(keyLine->name.data() - text.data());
      std::size_t value = std::size_t(keyLine->value.data() - text.data());
      index.lines.push_back({Offset(name), Offset(keyLine->name.size()),
                             Offset(value), Offset(keyLine->value.size())});
    }
    pos = line.next;
  }
  index.names.Clear(index.lines.size());
  auto nameOf = [&](NameTable::Id id) {
    const KeyIndex::Entry &line = index.lines[id - 1];
    return text.substr(line.name, line.nameLength);
  };
  for (std::size_t i = 0; i < index.lines.size(); ++i)
    index.names.Add(NameTable::Id(i + 1),
                    Offset(SectionNameHash(key_, nameOf(NameTable::Id(i + 1)))),
                    nameOf);
  return index;
}

std::optional<std::string_view>
ProfileDocument::Value(std::string_view section, std::string_view key) const {
  std::size_t s = FindSection(section);
  if (s == npos)
    return std::nullopt;
  key = TrimSpaces(key);
  std::string_view text = SectionText(s);
  if (const KeyIndex *index = IndexOf(s, text)) {
    std::size_t found = index->names.Find(
        key, Offset(SectionNameHash(key_, key)), [&](NameTable::Id id) {
          const KeyIndex::Entry &line = index->lines[id - 1];
          return text.substr(line.name, line.nameLength);
        });
    if (found == NameTable::kNone)
      return std::nullopt;
    const KeyIndex::Entry &line = index->lines[found - 1];
    return Unquoted(text.substr(line.value, line.valueLength));
  }
  for (std::size_t pos = BodyOf(s, text); pos < text.size();) {
    ++lines_;
    Line line = LineAt(text, pos);
    auto keyLine = ParseKeyLine(TextOf(text, line));
    if (keyLine && SameName(keyLine->name, key))
      return Unquoted(keyLine->value);
    pos = line.next;
  }
  return std::nullopt;
}

std::string ProfileDocument::KeyNames(std::string_view section) const {
  std::string names;
  std::size_t s = FindSection(section);
  if (s == npos)
    return names;
  std::string_view text = SectionText(s);
  if (const KeyIndex *index = IndexOf(s, text)) {
    for (const KeyIndex::Entry &line : index->lines)
      names.append(text.substr(line.name, line.nameLength)).push_back('\0');
    return names;
  }
  for (std::size_t pos = BodyOf(s, text); pos < text.size();) {
    ++lines_;
    Line line = LineAt(text, pos);
    if (auto keyLine = ParseKeyLine(TextOf(text, line)))
      names.append(keyLine->name).push_back('\0');
    pos = line.next;
  }
  return names;
}

std::string_view ProfileDocument::LineEndAt(std::size_t end,
                                            std::size_t next) const {
  return std::string_view(bytes_).substr(end, next - end);
}

bool ProfileDocument::BlankLineEndsAt(std::size_t end) const {
  // Back over the blanks: the line is blank when they reach its start.
  std::size_t begin = end;
  while (begin > 0 && IsBlank(bytes_[begin - 1]))
    --begin;
  return begin == 0 || bytes_[begin - 1] == '\r' || bytes_[begin - 1] == '\n';
}

bool ProfileDocument::BlankLineBefore(std::size_t header) const {
  // The line before the header ends right before it.
  std::size_t end = header - 1;
  if (bytes_[end] == '\n' && end > 0 && bytes_[end - 1] == '\r')
    --end;
  return BlankLineEndsAt(end);
}

void ProfileDocument::NewSectionAtEnd(std::string_view section,
                                      std::string_view key,
                                      std::string_view value,
                                      Change *change) const {
  // New lines take the ending of the file's last line; after a last line
  // without one, the file's own ending goes in first.
  std::string &text = change->text;
  change->at = bytes_.size();
  change->newSection = true;
  std::string_view ending = lineEnd_;
  if (!bytes_.empty()) {
    Line last = LineAt(bytes_, LastLineStart());
    if (last.HasLineEnd() && keepsLineEnds_)
      ending = LineEndAt(last.end, last.next);
    else if (!last.HasLineEnd())
      text.append(lineEnd_);
    // Where sections are kept apart by blank lines, so is this one.
    bool blankBefore = last.HasLineEnd() && BlankLineEndsAt(last.end);
    if (!blankBefore && spacedApart_)
      text.append(ending);
  }
  text.append("[").append(section).append("]").append(ending);
  text.append(key).append("=").append(value).append(ending);
}

std::size_t ProfileDocument::LastLineStart() const {
  // The line ending that ends the file, if any, belongs to the last line.
  std::size_t end = bytes_.size();
  if (end > 0 && bytes_[end - 1] == '\n')
    --end;
  if (end > 0 && bytes_[end - 1] == '\r')
    --end;
  if (end == 0)
    return 0;
  std::size_t begin = bytes_.find_last_of("\r\n", end - 1);
  return begin == npos ? 0 : begin + 1;
}

std::optional<ProfileDocument::Change>
ProfileDocument::WithValue(std::string_view section, std::string_view key,
                           std::string_view value) {
  // Every edit is one splice: `removed` bytes at `at` give way to `text`.
  Change change;
  // An edit sees the lines a removal joined.
  if (!gaps_.empty())
    PutBack();
  std::size_t index = FindSection(section);
  if (index == npos) {
    // A new section goes after the file's last line, which may be one
    // edited.
    PutBack();
    NewSectionAtEnd(section, key, value, &change);
    return change;
  }
  change.section = index;
  // A section found has a header (the keys before any header are in none).
  // A new key goes after the section's last key line, or right after the
  // header when it has none. The section's text ends where the file does
  // or before a header, which no line break joins.
  std::string_view text = SectionText(index);
  Line follows = LineAt(text, 0);
  change.at = follows.next;
  for (std::size_t pos = change.at; pos < text.size();) {
    ++lines_;
    Line line = LineAt(text, pos);
    if (auto keyLine = ParseKeyLine(TextOf(text, line))) {
      if (SameName(keyLine->name, key)) {
        // Keep the line's own spelling and blanks up to the value (but for
        // a value that brings blanks of its own), and its line end; a last
        // line without one gets the file's, as Windows rewrites it.
        std::size_t valueAt = line.begin + keyLine->afterEquals;
        if (!value.empty() && !IsBlank(value.front()))
          while (valueAt < line.end && IsBlank(text[valueAt]))
            ++valueAt;
        change.at = valueAt;
        change.removed = line.end - valueAt;
        change.text = value;
        if (!line.HasLineEnd())
          change.text.append(lineEnd_);
        if (keyLine->value == value ||
            text.substr(change.at, change.removed) == change.text)
          return std::nullopt; // it reads as that value already
        return change;
      }
      follows = line;
      change.at = line.next;
    }
    pos = line.next;
  }

  // A new line is a line of its own, with the ending of the line it
  // follows; never a lone CR right before an LF, which would read as one
  // line ending with it.
  std::string_view ending = lineEnd_;
  if (!follows.HasLineEnd())
    change.text.append(lineEnd_);
  else if (keepsLineEnds_)
    ending = text.substr(follows.end, follows.next - follows.end);
  if (ending == "\r" && change.at < text.size() && text[change.at] == '\n')
    ending = "\r\n";
  change.text.append(key).append("=").append(value).append(ending);
  return change;
}

namespace {

// Makes a piece start at offset into what pieces hold, splitting the one
// it falls in; returns that piece's index (pieces.size() at the end).
std::size_t SplitAt(std::vector<std::string_view> &pieces, std::size_t offset) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (offset == 0)
      return i;
    if (offset < pieces[i].size()) {
      std::string_view piece = pieces[i];
      pieces[i] = piece.substr(0, offset);
      pieces.insert(pieces.begin() + std::ptrdiff_t(i) + 1,
                    piece.substr(offset));
      return i + 1;
    }
    offset -= pieces[i].size();
  }
  return pieces.size();
}

} // namespace

std::vector<std::string_view> ProfileDocument::AsMade() const {
  std::vector<std::string_view> pieces{std::string_view(bytes_)};
  for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
    std::size_t first = SplitAt(pieces, undo->at);
    std::size_t last = SplitAt(pieces, undo->at + undo->inserted);
    pieces.erase(pieces.begin() + std::ptrdiff_t(first),
                 pieces.begin() + std::ptrdiff_t(last));
    if (!undo->removed.empty())
      pieces.insert(pieces.begin() + std::ptrdiff_t(first), undo->removed);
  }
  return pieces;
}

const std::string &ProfileDocument::bytes() {
  PutBack();
  return bytes_;
}

void ProfileDocument::Adopt(const Change &change) {
  if (change.newSection) {
    PutBack(); // WithValue did, unless another edit came between
    undo_.push_back({change.at, change.text.size(),
                     bytes_.substr(change.at, change.removed)});
    moved_ += bytes_.size() - change.at - change.removed;
    bytes_.replace(change.at, change.removed, change.text);
    // A header that ended the file without a line break has one now.
    Section &last = sections_.back();
    if (last.header != kNoHeader)
      last.body = Offset(LineAt(bytes_, last.header).next);
    Index(change.at);
    return;
  }
  // The section's text is edited apart from the file's bytes, whose every
  // offset stays true meanwhile: a key written into an early section moves
  // the rest of the file once, when it is put back, not once a key.
  std::size_t section = change.section;
  auto [edited, copied] = edited_.try_emplace(section);
  std::string &text = edited->second.text;
  if (copied) {
    std::size_t header = sections_[section].header;
    text.assign(bytes_, header, EndOf(section) - header);
  }
  edited->second.edits.push_back(
      {change.at, change.text.size(), text.substr(change.at, change.removed)});
  moved_ += text.size() - change.at - change.removed;
  text.replace(change.at, change.removed, change.text);
  growth_ += change.text.size() - change.removed;
  keyIndexes_.erase(section);
}

void ProfileDocument::PutBack() {
  if (!edited_.empty())
    PutBackEdits();
  else if (!gaps_.empty())
    PutBackRemovals();
}

void ProfileDocument::PutBackEdits() {
  // Each section edited: where it stands in bytes_, its text now, and the
  // growth of the sections edited before it and up to it, which the bytes
  // after them move by.
  struct Piece {
    std::size_t section;
    std::size_t header;
    std::size_t end;
    std::string_view text;
    std::ptrdiff_t before;
    std::ptrdiff_t after;
  };
  std::vector<Piece> pieces;
  pieces.reserve(edited_.size());
  std::ptrdiff_t growth = 0;
  for (const auto &[section, edited] : edited_) {
    std::size_t header = sections_[section].header;
    std::size_t end = EndOf(section);
    std::ptrdiff_t before = growth;
    growth += std::ptrdiff_t(edited.text.size()) - std::ptrdiff_t(end - header);
    pieces.push_back({section, header, end, edited.text, before, growth});
  }
  // Their edits, as if made a section at a time from the last to the
  // first: then each one's offset is that of the bytes as they stood.
  for (auto edited = edited_.rbegin(); edited != edited_.rend(); ++edited) {
    std::size_t header = sections_[edited->first].header;
    for (Undo &edit : edited->second.edits)
      undo_.push_back(
          {header + edit.at, edit.inserted, std::move(edit.removed)});
  }

  // The stretch after each section edited moves once: those moving toward
  // the start first, in file order, then the others from the end, so that
  // none is written over before it has moved; then the sections' texts go
  // into the gaps.
  std::size_t size = bytes_.size();
  if (growth > 0)
    bytes_.resize(size + std::size_t(growth));
  char *data = bytes_.data();
  auto move = [&](const Piece &piece, std::size_t to) {
    std::memmove(data + std::ptrdiff_t(piece.end) + piece.after,
                 data + piece.end, to - piece.end);
    moved_ += to - piece.end;
  };
  for (std::size_t k = 0; k < pieces.size(); ++k)
    if (pieces[k].after < 0)
      move(pieces[k], k + 1 < pieces.size() ? pieces[k + 1].header : size);
  for (std::size_t k = pieces.size(); k-- > 0;)
    if (pieces[k].after > 0)
      move(pieces[k], k + 1 < pieces.size() ? pieces[k + 1].header : size);
  for (const Piece &piece : pieces)
    std::copy(piece.text.begin(), piece.text.end(),
              data + std::ptrdiff_t(piece.header) + piece.before);
  if (growth < 0)
    bytes_.resize(size - std::size_t(-growth));

  // And so do the sections' offsets, in one pass (modulo 2^32).
  auto piece = pieces.begin();
  for (std::size_t i = piece->section; i < sections_.size(); ++i) {
    Section &moved = sections_[i];
    if (piece != pieces.end() && piece->section == i) {
      moved.header += Offset(piece->before);
      moved.body = Offset(moved.header + LineAt(piece->text, 0).next);
      ++piece;
    } else {
      Offset by = Offset((piece - 1)->after);
      moved.header += by;
      moved.body += by;
    }
  }
  edited_.clear();
  growth_ = 0;
}

// Whole sections: their names, their blocks, and a block put back or taken
// out, which indexes the file anew: an unregistration and an undo edit a
// few sections once, where a registration's many edits must not.

std::string ProfileDocument::SectionNames() const {
  std::string names;
  for (std::size_t s = 1; s < sections_.size(); ++s) {
    std::string_view name = NameOf(sections_[s]);
    if (name.empty() || name.find('\0') != npos || sections_[s].removed)
      continue;
    names.append(name);
    names.push_back('\0');
  }
  return names;
}

std::size_t ProfileDocument::BlankLinesBefore(std::size_t offset) const {
  std::size_t begin = offset;
  while (begin > 0) {
    // The line that ends right before begin, and its line break.
    std::size_t end = begin - 1;
    if (bytes_[end] == '\n' && end > 0 && bytes_[end - 1] == '\r')
      --end;
    // It is blank when only blanks stand between its start and its end: a
    // line of text is looked at no further than its last blanks.
    std::size_t start = end;
    while (start > 0 && IsBlank(bytes_[start - 1]))
      --start;
    if (start > 0 && bytes_[start - 1] != '\r' && bytes_[start - 1] != '\n')
      return begin;
    begin = start;
  }
  return begin;
}

std::optional<ProfileDocument::Block>
ProfileDocument::BlockOf(std::string_view section) {
  PutBack();
  std::size_t s = FindSection(section);
  if (s == npos || s == 0)
    return std::nullopt;
  std::size_t end = s + 1 < sections_.size()
                        ? BlankLinesBefore(sections_[s + 1].header)
                        : bytes_.size();
  return Block{BlankLinesBefore(sections_[s].header), sections_[s].header, end};
}

std::string ProfileDocument::MadeAt(const Block &block,
                                    bool *headerMade) const {
  // Back through the edits, the last first: an offset in what an edit put
  // in maps to where the edit was (the edits that put in a block's start
  // or end, a new section's, took nothing out).
  std::size_t begin = block.begin, end = block.end, header = block.header;
  bool made = true;
  for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
    std::size_t at = undo->at, inserted = undo->inserted;
    std::size_t removed = undo->removed.size();
    auto back = [&](std::size_t offset) {
      if (offset <= at)
        return offset;
      return offset >= at + inserted ? offset - inserted + removed : at;
    };
    if (made && header >= at && header < at + inserted)
      made = false;
    header = back(header);
    begin = back(begin);
    end = back(end);
  }
  *headerMade = made;
  std::string text;
  std::size_t offset = 0;
  for (std::string_view piece : AsMade()) {
    std::size_t from = std::max(begin, offset);
    std::size_t to = std::min(end, offset + piece.size());
    if (from < to)
      text.append(piece.substr(from - offset, to - from));
    offset += piece.size();
  }
  return text;
}

bool ProfileDocument::IsBlockOf(std::string_view section, std::string_view text,
                                std::optional<char> next) const {
  std::string lines(text);
  bool headerSeen = false;
  for (std::size_t pos = 0; pos < lines.size();) {
    Line line = LineAt(lines, pos);
    std::string_view content = TextOf(lines, line);
    std::optional<std::string_view> name = HeaderName(content);
    if (name) {
      if (headerSeen || !SameName(*name, TrimBlanks(section)))
        return false;
      headerSeen = true;
    } else if (!headerSeen && !TrimBlanks(content).empty()) {
      return false; // a line of the section before this one
    }
    if (!line.HasLineEnd() && next)
      return false; // it would run into the next line
    pos = line.next;
  }
  return !(next && *next == '\n' && !text.empty() && text.back() == '\r');
}

bool ProfileDocument::BlockBeginsWith(const Block &block,
                                      std::string_view expected) const {
  std::size_t after = block.begin + expected.size();
  if (after > block.end ||
      std::string_view(bytes_).substr(block.begin, expected.size()) !=
          expected ||
      after < LineAt(bytes_, block.header).next)
    return false;
  for (std::size_t pos = after; pos < block.end;) {
    Line line = LineAt(bytes_, pos);
    if (!TrimBlanks(TextOf(bytes_, line)).empty())
      return false;
    pos = line.next;
  }
  return true;
}

void ProfileDocument::Splice(std::size_t at, std::size_t removed,
                             std::string_view text) {
  PutBack();
  undo_.push_back({at, text.size(), bytes_.substr(at, removed)});
  moved_ += bytes_.size() - at - removed;
  bytes_.replace(at, removed, text);
  IndexAll();
}

// A run of blocks taken out, as an unregistration takes a model's slots,
// costs the file once: each block is a gap in bytes_ until they are put
// back together, and the index stands meanwhile. A block's start depends
// only on the blank lines before its header and the line above them, so
// taking one out moves only the start of the block after it: to the gap's
// end, or past an LF there that now ends the line a CR ended before the
// gap. The reads of a section that stays see the same key lines: a block
// takes whole lines, and what a gap leaves of the section before it loses
// or gains blank lines only.

std::size_t ProfileDocument::BlockStart(std::size_t section) const {
  auto moved = blockStarts_.find(section);
  return moved != blockStarts_.end()
             ? moved->second
             : BlankLinesBefore(sections_[section].header);
}

void ProfileDocument::Remove(std::string_view name) {
  if (!edited_.empty())
    PutBack();
  std::size_t section = FindSection(name);
  if (section == npos || section == 0)
    return;
  std::size_t begin = BlockStart(section);
  // The section joins the runs taken out; the first one after them stays.
  std::size_t first = section, last = section + 1;
  auto run = removedRuns_.lower_bound(section);
  if (run != removedRuns_.end() && run->first == last) {
    last = run->second;
    run = removedRuns_.erase(run);
  }
  if (run != removedRuns_.begin() && std::prev(run)->second == section) {
    first = std::prev(run)->first;
    removedRuns_.erase(std::prev(run));
  }
  removedRuns_.emplace(first, last);
  std::size_t kept = last < sections_.size() ? last : npos;
  std::size_t end = kept != npos ? BlockStart(kept) : bytes_.size();
  sections_[section].removed = true;
  blockStarts_.erase(section);

  // Its bytes join the gaps, those within it and one that ends where it
  // starts.
  std::size_t gone = end - begin;
  auto gap = gaps_.lower_bound(begin);
  while (gap != gaps_.end() && gap->first < end) {
    gone -= gap->second - gap->first;
    gap = gaps_.erase(gap);
  }
  if (gap != gaps_.begin() && std::prev(gap)->second == begin) {
    begin = std::prev(gap)->first;
    gaps_.erase(std::prev(gap));
  }
  gaps_.emplace(begin, end);
  growth_ -= gone;
  if (kept != npos)
    blockStarts_[kept] =
        begin > 0 && bytes_[begin - 1] == '\r' && bytes_[end] == '\n' ? end + 1
                                                                      : end;
}

void ProfileDocument::PutBackRemovals() {
  // As if taken out from the last to the first, each at its offset then.
  for (auto gap = gaps_.rbegin(); gap != gaps_.rend(); ++gap)
    undo_.push_back(
        {gap->first, 0, bytes_.substr(gap->first, gap->second - gap->first)});
  char *data = bytes_.data();
  std::size_t to = gaps_.begin()->first;
  for (auto gap = gaps_.begin(); gap != gaps_.end(); ++gap) {
    auto next = std::next(gap);
    std::size_t stop = next != gaps_.end() ? next->first : bytes_.size();
    std::memmove(data + to, data + gap->second, stop - gap->second);
    moved_ += stop - gap->second;
    to += stop - gap->second;
  }
  bytes_.resize(to);
  gaps_.clear();
  removedRuns_.clear();
  blockStarts_.clear();
  later_.reset();
  growth_ = 0;
  IndexAll();
}

} // namespace profile
