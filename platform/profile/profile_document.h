// A profile file held in memory: its bytes as they are on disk and an index
// of its sections. Reads and edits follow the rules in operations.h. An edit
// is one splice of a section's text, which changes only the edited line or
// inserts whole lines; Adopt applies it, and the file on disk gets the bytes
// when they are committed. No read or edit costs more than linear time in
// what it looks at, whatever the file holds.
#ifndef INSTREG_PROFILE_DOCUMENT_H
#define INSTREG_PROFILE_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "name_table.h"
#include "table_allocator.h"

namespace profile {

// The key of the hash of section names. A process makes its own before its
// first document, so that the names of no file can be picked to crowd the
// table of a run that has not yet begun.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// A new key from the system's random source, or where it gives none from
// the clock and the addresses this run was loaded at.
HashKey NewHashKey();

// Every document made from now on hashes with key instead of the process's
// own: for tests, whose tables must be the same from run to run.
void UseHashKey(const HashKey &key);

// SipHash-2-4 under key of the name with its ASCII letters folded to lower
// case: the hash of section names, and of key names in a key index.
std::uint64_t SectionNameHash(const HashKey &key, std::string_view name);

class ProfileDocument {
public:
  // The most bytes a document holds: its index keeps offsets in 32 bits,
  // in less than half the memory of full-sized ones. No edit may take it
  // further.
  static constexpr std::size_t kMaxBytes = 0xFFFFFFF0u;

  // bytes holds at most kMaxBytes.
  explicit ProfileDocument(std::string bytes);
  // Its tables count into the document's own probes_.
  ProfileDocument(const ProfileDocument &) = delete;
  ProfileDocument &operator=(const ProfileDocument &) = delete;

  // The bytes with every edit in place: the sections edited since the last
  // call are put back into them first.
  const std::string &bytes();
  // Their number, without putting anything back.
  std::size_t size() const { return bytes_.size() + growth_; }

  // The bytes it was made from, as pieces of its bytes now and of the text
  // its edits took out, one after the other: valid until the next edit or
  // call of bytes(). They need no copy of the file made before it was
  // edited.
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

  // An edit of the file: `removed` bytes at `at` give way to `text`. In a
  // section found, `at` counts from the start of its header line; for a
  // new section, from the start of the file.
  struct Change {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string text;
    std::size_t section = 0; // the section edited, unless newSection
    bool newSection = false;
  };

  // The edit that sets key (spaces around it already dropped) to value, as
  // given, or nullopt when the key already reads as that value. One that
  // adds a section puts the sections edited back first.
  std::optional<Change> WithValue(std::string_view section,
                                  std::string_view key, std::string_view value);

  // Applies the change, without parsing the file again: an edit of a
  // section splices a copy of that section's text, which is put back into
  // the file's bytes once, when they are asked for (or a section is
  // added), with one move of what follows it.
  void Adopt(const Change &change);

  // The names of every header in file order, duplicates included, each
  // followed by a NUL byte; names that cannot be asked for (empty, or
  // holding a NUL byte) left out.
  std::string SectionNames() const;

  // A section as a whole, as it is removed or put back: from the blank
  // lines right before its header to the blank lines right before the next
  // header, or to the end of the file. The blocks of a file's sections
  // follow one another without a gap from its first header on.
  struct Block {
    std::size_t begin;
    std::size_t header; // where its header line starts
    std::size_t end;
  };
  // The block of the first section of that name; nullopt when there is
  // none (or the name is empty). The sections edited are put back first,
  // so that the block's offsets are those of bytes().
  std::optional<Block> BlockOf(std::string_view section);

  // The bytes the document was made from where the block now stands,
  // traced back through its edits (nothing where they put the whole block
  // in); *headerMade tells whether its header stood in them.
  std::string MadeAt(const Block &block, bool *headerMade) const;

  // Whether text may take the place of the section's block at `at`, with
  // `next` the byte that will follow it (nullopt: the end of the file): any
  // blank lines, then nothing more or a header of that very section and
  // lines that are no header, a line break at its end unless the file ends
  // there, and never a CR that the LF after it would join.
  bool IsBlockOf(std::string_view section, std::string_view text,
                 std::optional<char> next) const;

  // Whether the block starts with expected, which holds its header line
  // whole, and holds nothing after it but blank lines (those of a block
  // after it that was taken out since).
  bool BlockBeginsWith(const Block &block, std::string_view expected) const;

  // Puts text in the place of [at, at + removed) of bytes(), as one edit,
  // and indexes the file again.
  void Splice(std::size_t at, std::size_t removed, std::string_view text);

  // Whether a section of that name is there (spaces around it dropped).
  bool HasSection(std::string_view section) const {
    return FindSection(section) != npos_;
  }

  // Takes the block of the first section of that name out, as Splice of
  // BlockOf's would, without moving the bytes or indexing the file: the
  // blocks taken out one after the other go out of the bytes together, in
  // one pass, when they are asked for or another edit comes. Meanwhile
  // reads see the file without them.
  void Remove(std::string_view section);

  // The work done since the document was made, which inputs crafted to be
  // slow would make large: the buckets of the tables of names looked at
  // and the names compared in their overflows; the lines the reads and
  // edits looked at; and the bytes the edits moved (not the text they put
  // in, nor a section's copied once to be edited): what stood after a
  // splice, and what stands after the sections edited when they are put
  // back.
  // And the headers indexed, at its making and each time it is indexed
  // again.
  std::size_t Probes() const { return probes_; }
  std::size_t LinesLookedAt() const { return lines_; }
  std::size_t BytesMoved() const { return moved_; }
  std::size_t SectionsIndexed() const { return indexed_; }

private:
  using Offset = std::uint32_t;
  static constexpr Offset kNoHeader = 0xFFFFFFFFu;
  static constexpr std::size_t npos_ = std::string::npos;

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
    bool first;           // no section before it has that name
    bool removed = false; // its block taken out, not yet of the bytes
  };

  // The key lines of a section, read once: each of them in file order, and
  // the first of each name in a table (its entries are a line's place
  // here, plus one). Offsets count from the section's header, so that an
  // edit elsewhere leaves them true; an edit of the section drops it.
  struct KeyIndex {
    explicit KeyIndex(std::size_t *probes) : names(probes) {}
    struct Entry {
      Offset name;
      Offset nameLength;
      Offset value; // trimmed, quotes kept
      Offset valueLength;
    };
    std::vector<Entry> lines;
    NameTable names;
  };

  std::string_view NameOf(const Section &section) const;
  // The index of the first section of that name, spaces around it dropped;
  // npos when there is none. The keys before any header (section 0) are in
  // no section: no name finds them.
  std::size_t FindSection(std::string_view name) const;
  std::size_t EndOf(std::size_t section) const {
    return section + 1 < sections_.size() ? sections_[section + 1].header
                                          : bytes_.size();
  }
  // The text of a section found, from its header line to its end, edits
  // included; the start of the line after its header.
  std::string_view SectionText(std::size_t section) const;
  std::size_t BodyOf(std::size_t section, std::string_view text) const;
  // The section's key index, made now where a read is worth one: the
  // section is large, or the read before looked through it too. nullptr
  // where a read had better look through the section.
  const KeyIndex *IndexOf(std::size_t section, std::string_view text) const;
  const KeyIndex &MakeIndex(std::size_t section, std::string_view text) const;
  // Adds the sections from that one on to the table, each unless a section
  // of the same name is already there: the first one wins.
  void AddNames(std::size_t from);
  // Puts the sections edited, or the blocks taken out, back into the
  // file's bytes, in one pass; there are never both.
  void PutBack();
  void PutBackEdits();
  void PutBackRemovals();
  // Where the block of a section not taken out starts, with the blocks
  // taken out gone.
  std::size_t BlockStart(std::size_t section) const;
  // The first section of that one's name not taken out; npos when every
  // one is.
  std::size_t FirstKeptOfName(std::size_t first) const;
  std::string_view LineEndAt(std::size_t end, std::size_t next) const;
  // Whether the line that ends at offset end holds nothing but blanks.
  bool BlankLineEndsAt(std::size_t end) const;
  // Whether a blank line stands right before the header line starting at
  // offset header (not 0).
  bool BlankLineBefore(std::size_t header) const;
  std::size_t LastLineStart() const;
  void NewSectionAtEnd(std::string_view section, std::string_view key,
                       std::string_view value, Change *change) const;
  // Indexes the headers from offset on, extending the last section, and
  // adds their names.
  void Index(std::size_t from);
  // Whether a blank line stands before one of the headers it indexed.
  bool IndexHeaders(std::size_t from);
  // Indexes the file anew, every section and name.
  void IndexAll();
  // Where the blank lines right before the line starting at offset begin.
  std::size_t BlankLinesBefore(std::size_t offset) const;

  HashKey key_;
  std::string bytes_;
  std::string_view lineEnd_;
  // Whether a new line takes the ending of the line it follows; else
  // lineEnd_ (a file that starts FE FF).
  bool keepsLineEnds_ = true;
  // [0] holds the keys before any header.
  std::vector<Section, TableAllocator<Section>> sections_;
  mutable std::size_t probes_ = 0;
  mutable std::size_t lines_ = 0;
  std::size_t moved_ = 0;
  NameTable names_; // of the sections but section 0
  // The key indexes made, by section.
  mutable std::map<std::size_t, KeyIndex> keyIndexes_;
  // The section a read last looked through without a key index.
  mutable std::size_t lastLookedThrough_ = 0;
  // Every edit put into bytes_, in order: where it was, what it put there,
  // and what it took out.
  struct Undo {
    std::size_t at;
    std::size_t inserted;
    std::string removed;
  };
  std::vector<Undo> undo_;
  // The sections edited since their text was last put back into bytes_,
  // by section: each one's text now, and its edits, at offsets from its
  // header. bytes_ still holds what they held, so that every offset of the
  // index stays true until they are put back.
  struct Edited {
    std::string text;
    std::vector<Undo> edits;
  };
  std::map<std::size_t, Edited> edited_;
  std::size_t growth_ = 0; // what they add to bytes_, modulo 2^64
  // The section found last: a slot search asks for the sections in the
  // order they stand, so the next one is tried before the table.
  mutable std::size_t lastFound_ = 0;
  // Whether a blank line stands before some section's header.
  bool spacedApart_ = false;
  std::size_t indexed_ = 0;
  // The sections whose name a section before them has.
  std::size_t duplicates_ = 0;

  // The blocks taken out and not yet put back, all at offsets of bytes_,
  // which still holds them: the bytes they took, [begin, end), none two
  // touching; the sections, in runs [first, end); and where the block of a
  // section after such a run starts now, where it no longer starts where
  // bytes_ tells.
  std::map<std::size_t, std::size_t> gaps_;
  std::map<std::size_t, std::size_t> removedRuns_;
  std::map<std::size_t, std::size_t> blockStarts_;
  // The sections of each name after its first, in file order, made when
  // the first of a name with others is taken out; the first of them not
  // taken out is at next or after.
  struct Later {
    std::vector<std::size_t> sections;
    std::size_t next = 0;
  };
  mutable std::optional<std::map<std::size_t, Later>> later_;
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
