/*
 * Converts text between UTF-16 little endian, UTF-8 and the system's code page for the profile
 * document. AppendUtf8 and NextCodePoint are the shared core: every conversion goes through single
 * code points, and both let surrogates through as three-byte sequences. That is what lets a lone
 * surrogate pass from DecodeUtf16 to EncodeUtf16 and come out as the same unit. The code-page
 * functions go by way of a UTF-16 string, which the os functions convert from or to the code page.
 * The functions keep no state between calls.
 */
#include "text_encoding.h"

#include "platform.h"

namespace profile {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Any code point below 0x110000, lone surrogates included.
void AppendUtf8(std::uint32_t point, std::string *text) {
  if (point < 0x80) {
    text->push_back(char(point));
  } else if (point < 0x800) {
    text->push_back(char(0xC0 | (point >> 6)));
    text->push_back(char(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    text->push_back(char(0xE0 | (point >> 12)));
    text->push_back(char(0x80 | ((point >> 6) & 0x3F)));
    text->push_back(char(0x80 | (point & 0x3F)));
  } else {
    text->push_back(char(0xF0 | (point >> 18)));
    text->push_back(char(0x80 | ((point >> 12) & 0x3F)));
    text->push_back(char(0x80 | ((point >> 6) & 0x3F)));
    text->push_back(char(0x80 | (point & 0x3F)));
  }
}

// The code point that starts at text[*at], moving *at past it; a byte that
// starts no shortest-form sequence is one byte of U+FFFD.
std::uint32_t NextCodePoint(std::string_view text, std::size_t *at) {
  auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
  std::uint32_t lead = byte(*at);
  // Lead bytes 80 to BF are continuation bytes, C0 and C1 could only start overlong forms of
  // ASCII, and F5 upwards would pass 10FFFF; these get length 0.
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  if (length == 1) {
    ++*at;
    return lead;
  }
  // Only the lead byte is consumed on a failure, here and below, so the bytes after it are tried
  // again as starts of their own and at always advances.
  if (length == 0 || *at + length > text.size()) {
    ++*at;
    return kReplacement;
  }
  // Keeps the payload bits of the lead: the mask is 1F for length 2, 0F for 3 and 07 for 4.
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      ++*at;
      return kReplacement;
    }
    point = (point << 6) | (byte(*at + i) & 0x3F);
  }
  // The least code point each length may hold, indexed by length: E0 80 80 gives 0, below 0x800,
  // and is refused as overlong.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10FFFF) {
    ++*at;
    return kReplacement;
  }
  *at += length;
  return point;
}

void AppendUnit(std::uint32_t unit, std::string *bytes) {
  bytes->push_back(char(unit & 0xFF));
  bytes->push_back(char(unit >> 8));
}

constexpr std::string_view kMark = "\xFF\xFE";

} // namespace

Encoding EncodingOf(std::string_view bytes) {
  return bytes.substr(0, 2) == kMark ? Encoding::kUtf16 : Encoding::kCodePage;
}

DecodedText DecodeUtf16(std::string_view bytes) {
  DecodedText decoded;
  std::size_t units = bytes.size() / 2;
  if (bytes.size() % 2)
    decoded.oddByte = bytes.back();
  decoded.text.reserve(bytes.size());
  auto unitAt = [&](std::size_t i) {
    return std::uint32_t(std::uint8_t(bytes[2 * i])) |
           std::uint32_t(std::uint8_t(bytes[2 * i + 1])) << 8;
  };
  // Starts at unit 1, past the byte order mark, which is not checked here: the caller has to have
  // asked EncodingOf.
  for (std::size_t i = kMark.size() / 2; i < units; ++i) {
    std::uint32_t unit = unitAt(i);
    if (IsHighSurrogate(unit) && i + 1 < units &&
        IsLowSurrogate(unitAt(i + 1))) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00);
      ++i;
    }
    AppendUtf8(unit, &decoded.text);
  }
  return decoded;
}

std::string EncodeUtf16(std::string_view text, std::optional<char> oddByte) {
  std::string bytes(kMark);
  // Enough for any text: no sequence of n bytes yields more than 2n bytes of UTF-16, and the last
  // byte is for oddByte.
  bytes.reserve(kMark.size() + 2 * text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t point = NextCodePoint(text, &at);
    if (point >= 0x10000) {
      // The inverse of the decoding: 0x1F600 less 0x10000 is 0xF600, whose upper bits give 0x3D
      // and lower ten 0x200, so D83D DE00.
      AppendUnit(0xD800 + ((point - 0x10000) >> 10), &bytes);
      AppendUnit(0xDC00 + ((point - 0x10000) & 0x3FF), &bytes);
    } else {
      AppendUnit(point, &bytes);
    }
  }
  if (oddByte)
    bytes.push_back(*oddByte);
  return bytes;
}

// When the system's conversion fails, *utf8 is left as it was.
os::Error CodePageToUtf8(std::string_view text, std::string *utf8) {
  std::u16string wide;
  if (os::Error error = os::CodePageToUtf16(text, &wide))
    return error;
  // The system never makes lone surrogates of a code page's text.
  utf8->clear();
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t unit = wide[i];
    if (IsHighSurrogate(unit) && i + 1 < wide.size() &&
        IsLowSurrogate(wide[i + 1])) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
      ++i;
    }
    AppendUtf8(unit, utf8);
  }
  return ERROR_SUCCESS;
}

os::Error Utf8ToCodePage(std::string_view utf8, std::string *text,
                         bool exactly) {
  std::u16string wide;
  wide.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    std::uint32_t point = NextCodePoint(utf8, &at);
    if (point >= 0x10000) {
      wide.push_back(char16_t(0xD800 + ((point - 0x10000) >> 10)));
      wide.push_back(char16_t(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      // A lone surrogate, which only a UTF-16 file can hold, reads as the
      // system reads it there: as a character no code page has.
      wide.push_back(IsHighSurrogate(point) || IsLowSurrogate(point)
                         ? kReplacement
                         : char16_t(point));
    }
  }
  return os::Utf16ToCodePage(wide, text, exactly);
}

} // namespace profile
