// The profile document: a file's bytes and the index of its sections, read
// and edited as Windows' profile API reads and writes the file.
//
// Map of this file:
//   - Lines and names: where a line ends (a word at a time), what a header
//     and a key line are, and names compared without ASCII letter case.
//   - The index, made once from the bytes: the headers found by searching
//     for '[' rather than by splitting lines, and a table of the sections'
//     names whose every lookup is bounded, whatever names a file holds (a
//     probe limit in the hashed table, and beyond it an ordered overflow).
//   - Reads: a value, and a section's key names.
//   - Edits: each one splice of the bytes, where a key line is replaced or
//     inserted or a section added at the end, with the line endings the
//     file has; the index is moved along, not made again.
//   - The bytes the document was made from, put back together from its
//     edits' undo records, for the commit's check of the file on disk.
#include "profile_document.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace profile {
namespace {

constexpr std::size_t npos = std::string::npos;

// Sections an edit may add before the index is copied to grow.
constexpr std::size_t kSectionsAdded = 64;

// The buckets a name may look at in the table, from its own on. Names are
// hashed without a secret, so a file can be made whose names crowd one
// stretch of the table, and in a linearly probed table each of them would
// walk the whole crowd: quadratic in the file, 30 s for one read of a 9 MB
// file. A seed per process would bound only the expected time, and only
// with a keyed hash strong enough that no names collide for every seed;
// a limit bounds every input, costs a plain file nothing, and needs no
// random source that may fail. In a table at most half full a name needs
// a few buckets; by chance one in millions needs more than this.
constexpr std::size_t kProbeLimit = 64;

// A hint that the memory at address is wanted soon. Without the builtin a
// compiler goes without it.
#if defined(__GNUC__)
void Prefetch(const void *address) {
  __builtin_prefetch(address);
}
#else
void Prefetch(const void *) {}
#endif

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// FNV-1a of the name as folded, mixed so that its low bits, which pick the
// bucket, depend on every byte.
std::uint32_t FoldedHash(std::string_view name) {
  std::uint64_t hash = 14695981039346656037u;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(FoldCase(c));
    hash *= 1099511628211u;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  return std::uint32_t(hash);
}

// The name as the overflow orders it: ASCII letters folded, so that names
// alike without case are one key.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char &c : folded)
    c = FoldCase(c);
  return folded;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a == b)
    return true; // spelt alike, as a program that wrote the file spells it
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

// One line of the file: its text [begin, end) and where the next line
// starts, after a CRLF, LF or lone CR.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
  bool HasLineEnd() const { return next > end; }
};

Line LineEndingAt(const std::string &bytes, std::size_t begin,
                  std::size_t end) {
  if (end >= bytes.size())
    return {begin, bytes.size(), bytes.size()};
  std::size_t next = end + 1;
  if (bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n')
    ++next;
  return {begin, end, next};
}

// Whether one of the 8 bytes of word is byte ("haszero" of the
// bit-twiddling hacks, which never errs on whether there is one).
bool HasByte(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  std::uint64_t x = word ^ (kOnes * byte);
  return ((x - kOnes) & ~x & (kOnes * 0x80)) != 0;
}

// Lines are short: a loop over words beats a search call per line.
Line LineAt(const std::string &bytes, std::size_t begin) {
  const unsigned char *data =
      reinterpret_cast<const unsigned char *>(bytes.data());
  std::size_t size = bytes.size();
  std::size_t end = begin;
  for (std::uint64_t word; end + 8 <= size; end += 8) {
    std::memcpy(&word, data + end, 8);
    if (HasByte(word, '\r') || HasByte(word, '\n'))
      break;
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

std::string_view TextOf(const std::string &bytes, const Line &line) {
  return std::string_view(bytes).substr(line.begin, line.end - line.begin);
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
  return text.substr(begin, end - begin);
}

std::string_view TrimSpaces(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == npos)
    return {};
  return text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
}

ProfileDocument::ProfileDocument(std::string bytes)
    : bytes_(std::move(bytes)), overflow_(CountingLess{&probes_}) {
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

  // Room for every section at once, which a large file would otherwise
  // copy and rehash as it grows; but no more than an ordinary file could
  // hold, whatever a strange one has.
  std::size_t candidates = 0;
  std::size_t begin = 0;
  for (std::size_t pos = 0;
       (pos = NextHeaderCandidate(bytes_, 0, pos, &begin)) < bytes_.size();
       ++pos)
    ++candidates;
  candidates = std::min(candidates, bytes_.size() / 16);
  // A few more for the sections an edit adds, which would otherwise copy
  // the whole index.
  sections_.reserve(candidates + 1 + kSectionsAdded);
  std::size_t buckets = 64;
  while (buckets < 2 * candidates)
    buckets *= 2;
  table_.assign(buckets, Bucket());

  sections_.push_back({kNoHeader, 0, 0, 0, true});
  Index(0);
}

void ProfileDocument::Index(std::size_t from) {
  std::size_t first = sections_.size();
  const char *data = bytes_.data();
  std::size_t size = bytes_.size();
  std::size_t begin = 0;
  for (std::size_t pos = from;
       (pos = NextHeaderCandidate(bytes_, from, pos, &begin)) < size;) {
    // Every candidate is a header.
    Line line = LineAt(bytes_, begin);
    std::string_view name = *HeaderName(TextOf(bytes_, line));
    std::size_t nameOffset = std::size_t(name.data() - data) - line.begin;
    sections_.push_back({Offset(line.begin), Offset(line.next),
                         Offset(nameOffset), Offset(name.size()), false});
    pos = line.next;
  }
  AddNames(first);
}

std::string_view
ProfileDocument::NameOf(const ProfileDocument::Section &section) const {
  if (section.header == kNoHeader)
    return {};
  return std::string_view(bytes_).substr(section.header + section.nameOffset,
                                         section.nameLength);
}

void ProfileDocument::AddNames(std::size_t from) {
  // The buckets of a large table lie far apart in memory: those of a batch
  // are fetched together, before the first of them is looked at.
  constexpr std::size_t kBatch = 16;
  Offset hashes[kBatch];
  for (std::size_t at = from; at < sections_.size(); at += kBatch) {
    std::size_t count = std::min(kBatch, sections_.size() - at);
    while ((named_ + count) * 2 > table_.size())
      GrowTable();
    std::size_t mask = table_.size() - 1;
    for (std::size_t k = 0; k < count; ++k) {
      hashes[k] = FoldedHash(NameOf(sections_[at + k]));
      Prefetch(&table_[hashes[k] & mask]);
    }
    for (std::size_t k = 0; k < count; ++k)
      AddName(at + k, hashes[k]);
  }
}

ProfileDocument::Probe ProfileDocument::ProbeTable(std::string_view name,
                                                   Offset hash) const {
  std::size_t mask = table_.size() - 1;
  std::size_t i = hash & mask;
  for (std::size_t probe = 0; probe < kProbeLimit; ++probe) {
    ++probes_;
    const Bucket &bucket = table_[i];
    if (bucket.section == 0)
      return {npos, i};
    if (bucket.hash == hash &&
        SameName(NameOf(sections_[bucket.section]), name))
      return {bucket.section, npos};
    i = (i + 1) & mask;
  }
  return {npos, npos};
}

std::size_t ProfileDocument::FindInOverflow(std::string_view name) const {
  if (overflow_.empty())
    return npos;
  auto found = overflow_.find(Folded(name));
  return found == overflow_.end() ? npos : found->second;
}

void ProfileDocument::AddName(std::size_t section, Offset hash) {
  std::string_view name = NameOf(sections_[section]);
  Probe probe = ProbeTable(name, hash);
  if (probe.section != npos || FindInOverflow(name) != npos)
    return; // the first section of the name is in the table already
  if (probe.free != npos) {
    table_[probe.free] = {hash, Offset(section)};
    ++named_;
  } else {
    overflow_.emplace(Folded(name), Offset(section));
  }
  sections_[section].first = true;
}

void ProfileDocument::GrowTable() {
  std::vector<Bucket> old = std::move(table_);
  table_.assign(std::max<std::size_t>(64, old.size() * 2), Bucket());
  named_ = 0;
  std::size_t mask = table_.size() - 1;
  // Each name is in the table once: it needs only a free bucket.
  for (const Bucket &bucket : old) {
    if (bucket.section == 0)
      continue;
    std::size_t free = npos;
    for (std::size_t probe = 0, i = bucket.hash & mask;
         probe < kProbeLimit && free == npos; ++probe, i = (i + 1) & mask) {
      ++probes_;
      if (table_[i].section == 0)
        free = i;
    }
    if (free != npos) {
      table_[free] = bucket;
      ++named_;
    } else {
      overflow_.emplace(Folded(NameOf(sections_[bucket.section])),
                        bucket.section);
    }
  }
}

std::size_t ProfileDocument::FindSection(std::string_view name) const {
  name = TrimSpaces(name);
  std::size_t next = lastFound_ + 1;
  if (next < sections_.size() && sections_[next].first &&
      SameName(NameOf(sections_[next]), name)) {
    lastFound_ = next;
    return next;
  }
  std::size_t found = ProbeTable(name, FoldedHash(name)).section;
  if (found == npos)
    found = FindInOverflow(name);
  if (found != npos)
    lastFound_ = found;
  return found;
}

std::optional<std::string_view>
ProfileDocument::Value(std::string_view section, std::string_view key) const {
  std::size_t s = FindSection(section);
  if (s == npos)
    return std::nullopt;
  key = TrimSpaces(key);
  for (std::size_t pos = sections_[s].body, end = EndOf(s); pos < end;) {
    Line line = LineAt(bytes_, pos);
    auto keyLine = ParseKeyLine(TextOf(bytes_, line));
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
  for (std::size_t pos = sections_[s].body, end = EndOf(s); pos < end;) {
    Line line = LineAt(bytes_, pos);
    if (auto keyLine = ParseKeyLine(TextOf(bytes_, line))) {
      names.append(keyLine->name);
      names.push_back('\0');
    }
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

bool ProfileDocument::SectionsSpacedApart() const {
  for (const Section &section : sections_) {
    std::size_t header = section.header;
    if (header == kNoHeader || header == 0)
      continue;
    // The line before the header ends right before it.
    std::size_t end = header - 1;
    if (bytes_[end] == '\n' && end > 0 && bytes_[end - 1] == '\r')
      --end;
    if (BlankLineEndsAt(end))
      return true;
  }
  return false;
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
    if (!blankBefore && SectionsSpacedApart())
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
                           std::string_view value) const {
  // Every edit is one splice: `removed` bytes at `at` give way to `text`.
  Change change;
  std::size_t index = FindSection(section);
  if (index == npos) {
    NewSectionAtEnd(section, key, value, &change);
    return change;
  }
  change.section = index;
  // A section found has a header (the keys before any header are in none).
  // A new key goes after the section's last key line, or right after the
  // header when it has none.
  Line follows = LineAt(bytes_, sections_[index].header);
  change.at = follows.next;
  for (std::size_t pos = change.at, end = EndOf(index); pos < end;) {
    Line line = LineAt(bytes_, pos);
    if (auto keyLine = ParseKeyLine(TextOf(bytes_, line))) {
      if (SameName(keyLine->name, key)) {
        // Keep the line's own spelling and blanks up to the value (but for
        // a value that brings blanks of its own), and its line end; a last
        // line without one gets the file's, as Windows rewrites it.
        std::size_t valueAt = line.begin + keyLine->afterEquals;
        if (!value.empty() && !IsBlank(value.front()))
          while (valueAt < line.end && IsBlank(bytes_[valueAt]))
            ++valueAt;
        change.at = valueAt;
        change.removed = line.end - valueAt;
        change.text = value;
        if (!line.HasLineEnd())
          change.text.append(lineEnd_);
        if (keyLine->value == value ||
            bytes_.compare(change.at, change.removed, change.text) == 0)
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
    ending = LineEndAt(follows.end, follows.next);
  if (ending == "\r" && change.at < bytes_.size() && bytes_[change.at] == '\n')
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

void ProfileDocument::Adopt(const Change &change) {
  undo_.push_back({change.at, change.text.size(),
                   bytes_.substr(change.at, change.removed)});
  bytes_.replace(change.at, change.removed, change.text);
  if (change.newSection) {
    // A header that ended the file without a line break has one now.
    Section &last = sections_.back();
    if (last.header != kNoHeader)
      last.body = Offset(LineAt(bytes_, last.header).next);
    Index(change.at);
    return;
  }
  // Everything after the splice moves by the change in length; the edited
  // section keeps its header and start and grows or shrinks at its end,
  // which is the next one's header.
  if (change.text.size() == change.removed)
    return;
  Offset grown = Offset(change.text.size() - change.removed); // modulo 2^32
  for (std::size_t i = change.section + 1; i < sections_.size(); ++i) {
    sections_[i].header += grown;
    sections_[i].body += grown;
  }
}

} // namespace profile
