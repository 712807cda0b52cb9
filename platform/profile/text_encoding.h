// The encodings a profile file may be in, as Windows' profile API tells them
// apart: a file that starts with FF FE, the byte order mark of UTF-16 little
// endian, is UTF-16 (a file of just those two bytes too); any other file is
// in the system's code page, byte for byte. Neither the UTF-8 mark (EF BB
// BF) nor the big-endian one (FE FF) makes a file anything else: their
// bytes are text of the first line, as Windows 10 and 11 read them. (Wine 8
// converts a file with the UTF-8 mark and reads FE FF as UTF-16 big endian;
// the framework's programs run on Windows.)
//
// The profile document works on one byte-oriented form: a code-page file as
// it is, a UTF-16 file decoded to UTF-8. The decoding keeps what UTF-16 can
// hold and UTF-8 cannot (lone surrogates, encoded as UTF-8 encodes any other
// code point, and a last odd byte, kept aside), so that encoding the
// decoded text again gives back every byte of the file.
#ifndef INSTREG_TEXT_ENCODING_H
#define INSTREG_TEXT_ENCODING_H

#include <optional>
#include <string>
#include <string_view>

#include "os.h"

namespace profile {

enum class Encoding { kCodePage, kUtf16 };

Encoding EncodingOf(std::string_view bytes);

// The text of a UTF-16 file, after its byte order mark, as UTF-8.
struct DecodedText {
  std::string text;
  std::optional<char> oddByte; // a last byte that makes no code unit
};
DecodedText DecodeUtf16(std::string_view bytes);

// The bytes of the UTF-16 file that holds text (as DecodeUtf16 gives it):
// the byte order mark, the text, and oddByte, if any, last.
std::string EncodeUtf16(std::string_view text, std::optional<char> oddByte);

// Text of the system's code page as UTF-8 and back, through the system's
// conversion to and from UTF-16 (os::CodePageToUtf16, os::Utf16ToCodePage);
// the system's error when it fails to convert. What the code page cannot
// hold comes out as the system makes it (on Windows a best fit, or '?'),
// or, asked for exactly, fails with ERROR_NO_UNICODE_TRANSLATION; a lone
// surrogate, or bytes that are not UTF-8, as U+FFFD would.
os::Error CodePageToUtf8(std::string_view text, std::string *utf8);
os::Error Utf8ToCodePage(std::string_view utf8, std::string *text,
                         bool exactly = false);

} // namespace profile

#endif
