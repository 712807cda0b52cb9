# cmake -DREADME=<README-windows.txt> -DEXAMPLES=<examples/installers>
#       -P CheckInstallerSnippets.cmake
#
# The README's installer snippets are the examples' own lines: each
# indented line of its "From an installer" section is found, as a whole
# line, in instreg.nsi or instreg.wxs, so that what the README shows is
# what the tests build and install. Semicolons are spelled out first, as
# CMake's lists would split at them.
function(read_lines file out)
  file(READ "${file}" text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(examples "\n")
foreach(source instreg.nsi instreg.wxs)
  read_lines("${EXAMPLES}/${source}" example)
  string(APPEND examples "${example}\n")
endforeach()
string(REGEX REPLACE "\n[ \t]+" "\n" examples "${examples}")
string(REGEX REPLACE "[ \t]+\n" "\n" examples "${examples}")

read_lines("${README}" readme)
string(REGEX MATCH "\nFrom an installer\n-+\n(.*)" section "${readme}")
string(REGEX REPLACE "\n[^\n]+\n---.*" "" section "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\n    [^\n]*" snippets "\n${section}")
if(NOT snippets)
  message(FATAL_ERROR "${README}: no installer snippet under \"From an installer\"")
endif()
set(missing "")
foreach(snippet IN LISTS snippets)
  string(STRIP "${snippet}" snippet)
  string(FIND "${examples}" "\n${snippet}\n" found)
  if(found EQUAL -1)
    string(APPEND missing "  ${snippet}\n")
  endif()
endforeach()
if(missing)
  string(REPLACE "<semicolon>" ";" missing "${missing}")
  message(FATAL_ERROR "the README's installer snippets have lines the examples lack:\n${missing}")
endif()
