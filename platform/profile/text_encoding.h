// The encodings a profile file may be in, as the system's profile API tells
// them apart: a file that starts with a UTF-16 byte order mark (either byte
// order) is UTF-16; any other file is in the system's code page, byte for
// byte. A UTF-8 byte order mark does not make a file UTF-8: its bytes pass
// through as the code page's, as on Windows.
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

enum class Encoding { kCodePage, kUtf16LittleEndian, kUtf16BigEndian };

Encoding EncodingOf(std::string_view bytes);

// A UTF-16 file's bytes as UTF-8, the byte order mark too (as EF BB BF).
struct DecodedText {
  std::string text;
  std::optional<char> oddByte; // a last byte that makes no code unit
};
DecodedText DecodeUtf16(std::string_view bytes, Encoding encoding);

// The bytes of the file that holds text (as DecodeUtf16 gives it) in that
// encoding; oddByte, if any, goes last.
std::string EncodeUtf16(std::string_view text, Encoding encoding,
                        std::optional<char> oddByte);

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
