// The system's ANSI code page, converted by the system as its own profile
// API converts: a character the code page lacks becomes its best fit, or
// the code page's default character.
#include <climits>
#include <string>

#include "errors.h"
#include "system_calls.h"

namespace os {

Error CodePageToUtf16(std::string_view text, std::u16string *wide) {
  wide->clear();
  if (text.empty())
    return ERROR_SUCCESS;
  if (text.size() > std::size_t(INT_MAX))
    return ERROR_NOT_ENOUGH_MEMORY;
  int size = int(text.size());
  int needed =
      win::sys.MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (needed <= 0)
    return win::LastError();
  wide->resize(std::size_t(needed));
  int made = win::sys.MultiByteToWideChar(
      CP_ACP, 0, text.data(), size, reinterpret_cast<LPWSTR>(wide->data()),
      needed);
  if (made <= 0)
    return win::LastError();
  wide->resize(std::size_t(made));
  return ERROR_SUCCESS;
}

Error Utf16ToCodePage(std::u16string_view wide, std::string *text,
                      bool exactly) {
  text->clear();
  if (wide.empty())
    return ERROR_SUCCESS;
  if (wide.size() > std::size_t(INT_MAX))
    return ERROR_NOT_ENOUGH_MEMORY;
  auto units = reinterpret_cast<LPCWCH>(wide.data());
  int size = int(wide.size());
  int needed = win::sys.WideCharToMultiByte(CP_ACP, 0, units, size, nullptr, 0,
                                            nullptr, nullptr);
  if (needed <= 0)
    return win::LastError();
  text->resize(std::size_t(needed));
  int made = win::sys.WideCharToMultiByte(CP_ACP, 0, units, size, text->data(),
                                          needed, nullptr, nullptr);
  if (made <= 0)
    return win::LastError();
  text->resize(std::size_t(made));
  if (!exactly)
    return ERROR_SUCCESS;
  // What the code page spells reads back as itself; a best fit, the default
  // character or a lone surrogate does not. (WC_NO_BEST_FIT_CHARS and the
  // default character's flag are refused where the ANSI code page is UTF-8.)
  std::u16string back;
  if (Error error = CodePageToUtf16(*text, &back))
    return error;
  return back == wide ? ERROR_SUCCESS : ERROR_NO_UNICODE_TRANSLATION;
}

} // namespace os
