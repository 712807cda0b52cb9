# cmake -DPAGE=<instreg.1> [-DTEXT=<instreg.txt>] -P CheckWindowsManual.cmake
#
# The Windows manual, the page and the zip's text rendered from it, is
# written for Windows alone: it names no Linux path, call, account or shell
# of Linux, and tells what a Windows user types and meets there (the
# program's own directory, C:\ paths, the lock, %ERRORLEVEL%, /?). TEXT is
# left out where the build had no groff to render it.
set(linux_words "/proc" "flock" "$?" "/opt/" "superuser" "Linux" "POSIX"
                "$VXIPNPPATH" "echo $" "man(1)")
# As groff renders them: a name of the synopsis and the paths whole.
set(windows_words "instreg.exe --help | /? | --version"
                  "C:\\VXIPNP\\WINNT\\KORVELD\\durivor.ini" "C:\\tools\\instr.ini"
                  "program's own directory" "LockFileEx" "%ERRORLEVEL%")
set(files "${PAGE}")
if(DEFINED TEXT)
  list(APPEND files "${TEXT}")
endif()
set(failed FALSE)
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "missing: ${file}")
  endif()
  file(READ "${file}" content)
  foreach(word IN LISTS linux_words)
    string(FIND "${content}" "${word}" at)
    if(NOT at EQUAL -1)
      message(SEND_ERROR "${file} names ${word}")
      set(failed TRUE)
    endif()
  endforeach()
  if(content MATCHES "@[A-Za-z_]+@")
    message(SEND_ERROR "${file} holds a template's ${CMAKE_MATCH_0}")
    set(failed TRUE)
  endif()
endforeach()
if(DEFINED TEXT)
  file(READ "${TEXT}" content)
  string(REPLACE "\r\n" "\n" content "${content}")
  foreach(word IN LISTS windows_words)
    string(FIND "${content}" "${word}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${TEXT} does not say ${word}")
      set(failed TRUE)
    endif()
  endforeach()
endif()
if(failed)
  message(FATAL_ERROR "the Windows manual is not Windows' alone")
endif()
