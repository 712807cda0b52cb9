#include "profile_document.h"

#include <algorithm>
#include <cstring>

namespace profile {
namespace {

constexpr std::size_t npos = std::string::npos;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string Folded(std::string_view name) {
  std::string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
  return folded;
}

bool SameName(std::string_view a, std::string_view b) {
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

Line LineAt(const std::string &bytes, std::size_t begin) {
  std::size_t end = bytes.find_first_of("\r\n", begin);
  if (end == npos)
    return {begin, bytes.size(), bytes.size()};
  std::size_t next = end + 1;
  if (bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n')
    ++next;
  return {begin, end, next};
}

std::string_view TextOf(const std::string &bytes, const Line &line) {
  return std::string_view(bytes).substr(line.begin, line.end - line.begin);
}

// A header runs from '[' to the last ']' of the line; what follows is
// ignored. A '[' without a ']' is not a header.
std::optional<std::string_view> HeaderName(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.front() != '[')
    return std::nullopt;
  std::size_t close = text.rfind(']');
  if (close == npos || close == 0)
    return std::nullopt;
  return TrimBlanks(text.substr(1, close - 1));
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
  std::string_view trimmed = TrimBlanks(text);
  if (trimmed.empty() || trimmed.front() == ';' || HeaderName(trimmed))
    return std::nullopt;
  std::size_t equals = text.find('=');
  if (equals == npos)
    return std::nullopt;
  std::string_view name = TrimBlanks(text.substr(0, equals));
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

bool IsKeyLine(std::string_view key, std::string_view value) {
  key = TrimBlanks(key);
  std::string line = std::string(key) + "=" + std::string(TrimBlanks(value));
  auto parsed = ParseKeyLine(line);
  return parsed && parsed->name == key;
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

ProfileDocument::ProfileDocument(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.compare(0, 3, "\xEF\xBB\xBF") == 0)
    start_ = 3;

  std::size_t firstEnd = bytes_.find_first_of("\r\n", start_);
  if (firstEnd == npos || bytes_.compare(firstEnd, 2, "\r\n") == 0)
    lineEnd_ = "\r\n";
  else if (bytes_[firstEnd] == '\n')
    lineEnd_ = "\n";
  else
    lineEnd_ = "\r";

  sections_.push_back({npos, start_, bytes_.size()});
  index_.emplace(std::string(), 0);
  Index(start_);
}

void ProfileDocument::Index(std::size_t from) {
  for (std::size_t pos = from; pos < bytes_.size();) {
    Line line = LineAt(bytes_, pos);
    if (auto name = HeaderName(TextOf(bytes_, line))) {
      sections_.back().end = line.begin;
      sections_.push_back({line.begin, line.next, bytes_.size()});
      index_.emplace(Folded(*name), sections_.size() - 1); // first one wins
    }
    pos = line.next;
  }
  sections_.back().end = bytes_.size();
}

bool ProfileDocument::IsUtf16() const {
  return bytes_.compare(0, 2, "\xFF\xFE") == 0 ||
         bytes_.compare(0, 2, "\xFE\xFF") == 0;
}

const ProfileDocument::Section *
ProfileDocument::FindSection(std::string_view name) const {
  auto found = index_.find(Folded(TrimBlanks(name)));
  return found == index_.end() ? nullptr : &sections_[found->second];
}

std::optional<std::string> ProfileDocument::Value(std::string_view section,
                                                  std::string_view key) const {
  const Section *s = FindSection(section);
  if (!s)
    return std::nullopt;
  key = TrimBlanks(key);
  for (std::size_t pos = s->body; pos < s->end;) {
    Line line = LineAt(bytes_, pos);
    auto keyLine = ParseKeyLine(TextOf(bytes_, line));
    if (keyLine && SameName(keyLine->name, key))
      return std::string(Unquoted(keyLine->value));
    pos = line.next;
  }
  return std::nullopt;
}

std::string ProfileDocument::KeyNames(std::string_view section) const {
  std::string names;
  const Section *s = FindSection(section);
  if (!s)
    return names;
  for (std::size_t pos = s->body; pos < s->end;) {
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
  std::size_t begin = bytes_.find_last_of("\r\n", end == 0 ? npos : end - 1);
  begin = (begin == npos || begin < start_) ? start_ : begin + 1;
  return begin <= end &&
         TrimBlanks(std::string_view(bytes_).substr(begin, end - begin))
             .empty();
}

bool ProfileDocument::SectionsSpacedApart() const {
  for (const Section &section : sections_) {
    std::size_t header = section.header;
    if (header == npos || header == start_)
      continue;
    // The line before the header ends right before it.
    std::size_t end = header - 1;
    if (bytes_[end] == '\n' && end > start_ && bytes_[end - 1] == '\r')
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
  bool empty = bytes_.size() == start_;
  if (!empty) {
    Line last = LineAt(
        bytes_, bytes_.find_last_of("\r\n") == npos ? start_ : LastLineStart());
    if (last.HasLineEnd())
      ending = LineEndAt(last.end, last.next);
    else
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
  if (end > start_ && bytes_[end - 1] == '\n')
    --end;
  if (end > start_ && bytes_[end - 1] == '\r')
    --end;
  std::size_t begin = bytes_.find_last_of("\r\n", end == 0 ? npos : end - 1);
  return (begin == npos || begin < start_ || end == start_) ? start_
                                                            : begin + 1;
}

std::optional<ProfileDocument::Change>
ProfileDocument::WithValue(std::string_view section, std::string_view key,
                           std::string_view value) const {
  // Every edit is one splice: `removed` bytes at `at` give way to `text`.
  Change change;
  const Section *s = FindSection(section);
  if (!s) {
    NewSectionAtEnd(section, key, value, &change);
    return change;
  }
  change.section = std::size_t(s - sections_.data());
  // A new key goes after the section's last key line, or right after the
  // header when it has none.
  std::optional<Line> follows;
  if (s->header != npos)
    follows = LineAt(bytes_, s->header);
  change.at = follows ? follows->next : s->body;
  for (std::size_t pos = change.at; pos < s->end;) {
    Line line = LineAt(bytes_, pos);
    if (auto keyLine = ParseKeyLine(TextOf(bytes_, line))) {
      if (SameName(keyLine->name, key)) {
        if (keyLine->value == value)
          return std::nullopt;
        // Keep the line's own spelling and blanks up to the value, and its
        // line end.
        std::size_t valueAt = line.begin + keyLine->afterEquals;
        if (!value.empty())
          while (valueAt < line.end && IsBlank(bytes_[valueAt]))
            ++valueAt;
        change.at = valueAt;
        change.removed = line.end - valueAt;
        change.text = value;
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
  if (follows && !follows->HasLineEnd())
    change.text.append(lineEnd_);
  else if (follows)
    ending = LineEndAt(follows->end, follows->next);
  if (ending == "\r" && change.at < bytes_.size() && bytes_[change.at] == '\n')
    ending = "\r\n";
  change.text.append(key).append("=").append(value).append(ending);
  return change;
}

bool ProfileDocument::AddsByteOrderMark(const Change &change) const {
  if (change.at != 0)
    return false;
  std::string head = change.text.substr(0, 3);
  head.append(bytes_, change.removed, 3);
  return head.compare(0, 2, "\xFF\xFE") == 0 ||
         head.compare(0, 2, "\xFE\xFF") == 0 ||
         head.compare(0, 3, "\xEF\xBB\xBF") == 0;
}

void ProfileDocument::Adopt(const Change &change) {
  bytes_.replace(change.at, change.removed, change.text);
  if (change.newSection) {
    // A header that ended the file without a line break has one now.
    Section &last = sections_.back();
    if (last.header != npos)
      last.body = LineAt(bytes_, last.header).next;
    Index(change.at);
    return;
  }
  // Everything after the splice moves by the change in length; the edited
  // section keeps its header and start and grows or shrinks at its end.
  auto shift = [&](std::size_t &offset) {
    offset = offset + change.text.size() - change.removed;
  };
  shift(sections_[change.section].end);
  for (std::size_t i = change.section + 1; i < sections_.size(); ++i) {
    shift(sections_[i].header);
    shift(sections_[i].body);
    shift(sections_[i].end);
  }
}

} // namespace profile
