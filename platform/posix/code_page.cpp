// The code page of the Linux build: Windows-1252, the ANSI code page of
// Western European Windows. It is ISO 8859-1 but for 0x80 to 0x9F, where it
// has typographic characters; the five bytes it leaves undefined there map
// to the control characters of the same number, as Windows maps them.
#include <array>

#include "os.h"
#include "platform.h"

namespace {

constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t FromByte(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80]
                                      : char16_t(byte);
}

char ToByte(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
    return char(unit);
  for (std::size_t i = 0; i < kHighControls.size(); ++i)
    if (kHighControls[i] == unit)
      return char(0x80 + i);
  return '?';
}

} // namespace

os::Error os::CodePageToUtf16(std::string_view text, std::u16string *wide) {
  wide->resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    (*wide)[i] = FromByte(static_cast<unsigned char>(text[i]));
  return ERROR_SUCCESS;
}

os::Error os::Utf16ToCodePage(std::u16string_view wide, std::string *text,
                              bool exactly) {
  text->resize(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    (*text)[i] = ToByte(wide[i]);
    if (exactly && (*text)[i] == '?' && wide[i] != u'?')
      return ERROR_NO_UNICODE_TRANSLATION;
  }
  return ERROR_SUCCESS;
}
