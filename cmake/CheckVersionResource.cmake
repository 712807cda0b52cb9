# cmake -DEXE=<instreg.exe> -DVERSION=<major.minor.patch> -P CheckVersionResource.cmake
#
# Checks the version block that Windows shows in the file's properties: the
# numeric file and product versions, and each string as its UTF-16 key
# followed by its value.
file(READ "${EXE}" image HEX)

function(utf16 text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(entry
    "FileVersion|${VERSION}"
    "ProductVersion|${VERSION}"
    "ProductName|instreg"
    "FileDescription|Registers an instrument model in durivor.ini"
    "OriginalFilename|instreg.exe")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 key)
  list(GET entry 1 value)
  utf16("${key}" key_hex)
  utf16("${value}" value_hex)
  # The key's terminating zero, padding to 32 bits, the value and its zero.
  if(NOT image MATCHES "${key_hex}0000(0000)?${value_hex}0000")
    string(APPEND failures "\n  ${key} is not \"${value}\"")
  endif()
endforeach()

# VS_FIXEDFILEINFO: its signature and structure version, then the file and
# product versions, each as major,minor and patch,build in 16-bit halves,
# little-endian.
string(REPLACE "." ";" numbers "${VERSION}")
list(GET numbers 0 major)
list(GET numbers 1 minor)
list(GET numbers 2 patch)
set(halves "")
foreach(number ${minor} ${major} 0 ${patch})
  math(EXPR low "${number} % 256" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR high "${number} / 256" OUTPUT_FORMAT HEXADECIMAL)
  foreach(byte low high)
    string(SUBSTRING "${${byte}}" 2 -1 digits)
    string(LENGTH "${digits}" length)
    if(length EQUAL 1)
      set(digits "0${digits}")
    endif()
    string(APPEND halves "${digits}")
  endforeach()
endforeach()
if(NOT image MATCHES "bd04effe00000100${halves}${halves}")
  string(APPEND failures "\n  the numeric versions are not ${VERSION}")
endif()

if(failures)
  message(FATAL_ERROR "${EXE}: version resource:${failures}")
endif()
message(STATUS "${EXE}: version ${VERSION}")
