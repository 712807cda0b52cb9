// A profile file held in memory: its bytes as they are on disk and an index
// of its sections. Reads and edits follow the rules in operations.h. An edit
// is one splice of the bytes, which changes only the edited line or inserts
// whole lines; Adopt applies it, and the file on disk gets the bytes when
// they are committed.
#ifndef INSTREG_PROFILE_DOCUMENT_H
#define INSTREG_PROFILE_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

class ProfileDocument {
public:
  // The most bytes a document holds: its index keeps offsets in 32 bits,
  // in less than half the memory of full-sized ones. No edit may take it
  // further.
  static constexpr std::size_t kMaxBytes = 0xFFFFFFF0u;

  // bytes holds at most kMaxBytes.
  explicit ProfileDocument(std::string bytes);
  // Its overflow counts into the document's own probes_.
  ProfileDocument(const ProfileDocument &) = delete;
  ProfileDocument &operator=(const ProfileDocument &) = delete;

  const std::string &bytes() const { return bytes_; }

  // The bytes it was made from, as pieces of its bytes now and of the text
  // its edits took out, one after the other: valid until the next edit.
  // They need no copy of the file made before it was edited.
  std::vector<std::string_view> AsMade() const;

  // The value of the first key of that name in the first section of that
  // name (spaces around the names dropped), trimmed, outer quotes removed,
  // cut at a NUL byte; nullopt when the section or the key is missing. It
  // stands in the document's bytes, valid until the next edit.
  std::optional<std::string_view> Value(std::string_view section,
                                        std::string_view key) const;

  // The names of every key of the section in file order, each followed by
  // a NUL byte; empty when the section is missing.
  std::string KeyNames(std::string_view section) const;

  // An edit of the file: `removed` bytes at `at` give way to `text`.
  struct Change {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string text;
    std::size_t section = 0; // the section edited, unless newSection
    bool newSection = false;
  };

  // The edit that sets key (spaces around it already dropped) to value, as
  // given, or nullopt when the key already reads as that value.
  std::optional<Change> WithValue(std::string_view section,
                                  std::string_view key,
                                  std::string_view value) const;

  // Applies the change, without parsing the file again.
  void Adopt(const Change &change);

  // The buckets of the table of section names looked at, and the names
  // compared in its overflow, since the document was made: the work that
  // names crafted against the hash would make large.
  std::size_t Probes() const { return probes_; }

private:
  using Offset = std::uint32_t;
  static constexpr Offset kNoHeader = 0xFFFFFFFFu;

  // A section ends where the next one's header starts, or at the end of the
  // file.
  struct Section {
    Offset header; // start of the header line; kNoHeader for the keys that
                   // stand before any header
    Offset body;   // start of the line after the header
    // The name, as offset from the header and length: no edit changes a
    // header line, so it moves with the header.
    Offset nameOffset;
    Offset nameLength;
    bool first; // no section before it has that name
  };

  // A bucket of the open-addressing table of section names; section 0 is
  // never in the table, so 0 marks an empty bucket.
  struct Bucket {
    Offset hash = 0;
    Offset section = 0;
  };

  std::string_view NameOf(const Section &section) const;
  // Where the table holds that name, within the probe limit of its own
  // bucket: the section, or else the free bucket the name would take (npos
  // for none within the limit).
  struct Probe {
    std::size_t section;
    std::size_t free;
  };
  Probe ProbeTable(std::string_view name, Offset hash) const;
  std::size_t FindInOverflow(std::string_view name) const;
  // The index of the first section of that name, spaces around it dropped;
  // npos when there is none. The keys before any header (section 0) are in
  // no section: no name finds them.
  std::size_t FindSection(std::string_view name) const;
  std::size_t EndOf(std::size_t section) const {
    return section + 1 < sections_.size() ? sections_[section + 1].header
                                          : bytes_.size();
  }
  // Adds the sections from that one on to the table, each unless a section
  // of the same name is already there: the first one wins.
  void AddNames(std::size_t from);
  void AddName(std::size_t section, Offset hash);
  void GrowTable();
  std::string_view LineEndAt(std::size_t end, std::size_t next) const;
  // Whether the line that ends at offset end holds nothing but blanks.
  bool BlankLineEndsAt(std::size_t end) const;
  // Whether a blank line stands before some section's header.
  bool SectionsSpacedApart() const;
  std::size_t LastLineStart() const;
  void NewSectionAtEnd(std::string_view section, std::string_view key,
                       std::string_view value, Change *change) const;
  // Indexes the headers from offset on, extending the last section.
  void Index(std::size_t from);

  std::string bytes_;
  std::string_view lineEnd_;
  // Whether a new line takes the ending of the line it follows; else
  // lineEnd_ (a file that starts FE FF).
  bool keepsLineEnds_ = true;
  std::vector<Section> sections_; // [0] holds the keys before any header
  std::vector<Bucket> table_;     // a power of two in size, at most half full
  // The first sections of the names that found no free bucket within the
  // probe limit, by their names with ASCII letters folded: a lookup there
  // costs a logarithm of their number in comparisons, whatever the names.
  struct CountingLess {
    std::size_t *count;
    bool operator()(const std::string &a, const std::string &b) const {
      ++*count;
      return a < b;
    }
  };
  std::map<std::string, Offset, CountingLess> overflow_;
  mutable std::size_t probes_ = 0;
  // Every edit adopted, in order: where it was, what it put there, and what
  // it took out.
  struct Undo {
    std::size_t at;
    std::size_t inserted;
    std::string removed;
  };
  std::vector<Undo> undo_;
  std::size_t named_ = 0; // buckets in use
  // The section found last: a slot search asks for the sections in the
  // order they stand, so the next one is tried before the table.
  mutable std::size_t lastFound_ = 0;
};

// True when a line key=... is a key line: the name, blanks around it
// dropped as a reader drops them, is not empty and holds no '=', and the
// line starts neither a comment (';') nor a header ('[').
bool IsKeyName(std::string_view key);

// Blanks as profile files know them: space, tab, vertical tab, form feed.
std::string_view TrimBlanks(std::string_view text);

// A name given to a call loses the spaces around it, and nothing else.
std::string_view TrimSpaces(std::string_view text);

} // namespace profile

#endif
